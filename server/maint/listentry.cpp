#include "server/maint/listentry.h"

#include "lib/html.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/strings.h"
#include "lib/url.h"
#include "server/maint/maintout.h"
#include "server/settings/settings.h"

#include <cstdio>
#include <string>

namespace {

// Room for one entry (the web forms are the longest).
constexpr int ENTRY_SIZE = 4096;

tDiag SendEntry(tListContext *c, const char *text, bool active) {
    tLog *log = c->log;
    bool textListing = c->mode == LIST_ENTRY_ACTIVE || c->mode == LIST_ENTRY_NAMES;
    if (!textListing) {
        log = nullptr;
    } else if (!active && !verbose) {
        if (!c->inactiveNoted) {
            LogMessage(c->log, "(Logging only active groups.)\r\n");
            c->inactiveNoted = true;
        }
        log = nullptr;
    }
    if (SendAndLog(c->output, text, log) < 0) {
        LogMessage(c->log, "Client closed connection.\n");
        return E_CLIENT_DISCONNECTED;
    }
    c->count++;
    return E_OK;
}

}  // namespace

tDiag ListEntry(const char *name, int active, tListContext *c) {
    if (ShutdownRequested()) {
        LogMessage(c->log, "Shutdown when producing LIST entry for a group.\n");
        return E_SHUTDOWN;
    }
    char entry[ENTRY_SIZE];
    int n;
    if (c->mode == LIST_ENTRY_NAMES) {
        n = FormatBounded(entry, sizeof entry, "%s\t?\r\n", name);
    } else {
        long low = 1, high = 1000, count = 1000;
        if (active && IndicesReadRange(c->indices, name, &low, &high, &count, true, c->output) != E_OK) {
            LogMessage(c->log, "Could not get first/last for %s\n", name);
            return E_OK;
        }
        char escaped[800];
        if (c->mode != LIST_ENTRY_ACTIVE && UrlEscape(escaped, sizeof escaped, name, URL_QUERY_ESCAPES) < 0)
            snprintf(escaped, 267, "%s", name);
        // Names may hold "&": shown as text they are escaped for the page.
        std::string shown = HtmlEscape(name);
        std::string link = HtmlEscape(escaped);
        const char *s = shown.c_str(), *l = link.c_str();
        // Opening a group's statistics or articles activates it: those links
        // carry the key, as does the form of its actions.
        const char *k = HtmlKeyQuery(), *field = HtmlKeyField();
        if (c->mode == LIST_ENTRY_ACTIVE) {
            n = FormatBounded(entry, sizeof entry, "%s %ld %ld y\r\n", name, high, low);
        } else if (c->mode == LIST_ENTRY_WEB_TABLE) {
            n = FormatBounded(entry, sizeof entry,
                              "<tr><td><a href=\"/stats.htm?%s%s\">Stats</a></td><td><a href=\"/articles.htm?%s%s\">"
                              "Articles</a></td><td align=right>%ld</td><td align=right>%ld</td><td "
                              "align=right>%ld</td><td><a href=\"news:%s\">%s</a></td><form>%s<td><input "
                              "type=submit name=%s value=Refresh></td><td><input type=submit name=%s "
                              "value=Rewrite></td><td><input type=submit name=%s value=Filter></td><td><input "
                              "type=submit name=%s value=Deactivate></td></form>\r\n</tr>\r\n",
                              l, k, l, k, count, low, high, l, s, field, s, s, s, s);
        } else if (active) {
            n = FormatBounded(entry, sizeof entry,
                              "<a href=\"/stats.htm?%s%s\">Stats</a> <a href=\"/articles.htm?%s%s\">Articles</a> "
                              "%ld (%ld-%ld) <b>%s</b><br>\r\n",
                              l, k, l, k, count, low, high, s);
        } else {
            n = FormatBounded(entry, sizeof entry, "<a href=\"/articles.htm?%s%s\">Activate</a> %s<br>\r\n", l, k, s);
        }
    }
    if (n < 0) {
        LogMessage(c->log, "Entry too long for %.200s\n", name);
        return E_OK;
    }
    return SendEntry(c, entry, active != 0);
}
