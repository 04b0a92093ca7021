// The control panel of the actions page; see webpanel.h.
#include "server/web/webpanel.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/html.h"
#include "lib/sendlog.h"
#include "lib/strings.h"
#include "server/settings/settings.h"

namespace {

enum tPanelAction {
    PANEL_NONE,
    PANEL_RENUMBER,
    PANEL_ZOMBIE,
    PANEL_SHUTDOWN,
    PANEL_RESTART,
    PANEL_RETRIEVED,
    PANEL_HIDDEN,
    PANEL_ALL,
    PANEL_BINARY,
    PANEL_DISABLED,
    PANEL_ALL_ABOVE,
    PANEL_BINARY_ABOVE,
    PANEL_CHECK,
    PANEL_DELETE_OLD,
};

struct tPanelQuery {
    const char *prefix;
    tPanelAction action;
};

const tPanelQuery PANEL_QUERIES[] = {
    {"renumber=", PANEL_RENUMBER},   {"zombie=", PANEL_ZOMBIE},       {"shutdown=", PANEL_SHUTDOWN},
    {"restart=", PANEL_RESTART},     {"retrievd=", PANEL_RETRIEVED},  {"hidden=", PANEL_HIDDEN},
    {"all=", PANEL_ALL},             {"binary=", PANEL_BINARY},       {"disabled=", PANEL_DISABLED},
    {"allabove=", PANEL_ALL_ABOVE},  {"binaryabove=", PANEL_BINARY_ABOVE}, {"check=", PANEL_CHECK},
    {"deleteold=", PANEL_DELETE_OLD},
};

// The action query asks for; *value is the text after its "=" and
// *threshold the number of a "threshold=N&" before it (0 without one).
tPanelAction Parse(const char *query, const char **value, long *threshold) {
    *threshold = 0;
    while (strncasecmp(query, "threshold=", 10) == 0) {
        *threshold = atol(query + 10);
        const char *next = strchr(query, '&');
        if (!next) return PANEL_NONE;
        query = next + 1;
    }
    for (const tPanelQuery &entry : PANEL_QUERIES) {
        size_t length = strlen(entry.prefix);
        if (strncasecmp(query, entry.prefix, length) == 0) {
            *value = query + length;
            return entry.action;
        }
    }
    return PANEL_NONE;
}

tDiag Say(tSession *session, const tAdminOut &out, const char *text) {
    return SendAndLog(out.output, text, &session->log) < 0 ? E_CLIENT_DISCONNECTED : E_OK;
}

}  // namespace

bool WebPanelQueryActs(const char *query) {
    const char *value;
    long threshold;
    return Parse(query, &value, &threshold) != PANEL_NONE;
}

tDiag WebPanelAct(tSession *session, const tAdminOut &out, const char *query) {
    const char *value = "";
    long threshold = 0;
    long rc = E_OK;
    switch (Parse(query, &value, &threshold)) {
    case PANEL_NONE: return E_OK;
    case PANEL_RENUMBER: AdminSetRenumber(atoi(value)); break;
    case PANEL_ZOMBIE: AdminSetZombieDays(atoi(value)); break;
    case PANEL_SHUTDOWN: (void)AdminShutdown(session, out, false, ADMIN_FROM_WEB); break;
    case PANEL_RESTART: (void)AdminShutdown(session, out, true, ADMIN_FROM_WEB); break;
    case PANEL_RETRIEVED: rc = AdminApplyList(session, out, false); break;
    case PANEL_HIDDEN: rc = AdminApplyList(session, out, true); break;
    case PANEL_ALL: AdminSetLineTrigger(-1); break;
    case PANEL_BINARY: AdminSetLineTrigger(1); break;
    case PANEL_DISABLED: AdminSetLineTrigger(0); break;
    case PANEL_ALL_ABOVE: AdminSetLineTrigger((int)-threshold); break;
    case PANEL_BINARY_ABOVE: AdminSetLineTrigger((int)threshold); break;
    case PANEL_CHECK: rc = AdminCheckGroups(session, out, atoi(value)); break;
    case PANEL_DELETE_OLD: rc = AdminDeleteOld(session, out, atoi(value)); break;
    }
    if (rc == E_CLIENT_DISCONNECTED) return E_CLIENT_DISCONNECTED;
    return Say(session, out, "<p>\r\n");
}

tDiag WebPanelWrite(tSession *session, const tAdminOut &out) {
    const char *key = HtmlKeyField();
    std::string page = "<table border=1 cellspacing=0 cellpadding=5>\r\n";
    auto form = [&](const char *title) {
        page += std::string("<tr><td><b>") + title + "</b></td><td><form action=actions.htm method=GET>" + key;
    };
    auto end = [&]() { page += "</form></td></tr>\r\n"; };
    char text[512];

    form("Renumbering");
    static const char *const levels[] = {"None", "Numbers only", "Numbers and Message-IDs", "Disconnect"};
    for (int level = 0; level < 4; level++) {
        (void)FormatBounded(text, sizeof text, "<input type=radio name=renumber value=%d%s>%s<br>\r\n", level,
                            renumber == level ? " checked" : "", levels[level]);
        page += text;
    }
    page += "<input type=submit value=Set>";
    end();

    form("Zombie days");
    page += "<select name=zombie>";
    for (int days = 1; days <= 7; days++) {
        (void)FormatBounded(text, sizeof text, "<option value=%d%s>%d</option>", days,
                            zombieDays == days ? " selected" : "", days);
        page += text;
    }
    page += "</select> <input type=submit value=Set>";
    end();

    form("Shutdown");
    page += "<input type=submit name=shutdown value=Shutdown>";
    end();

    form("Marking lists");
    page += "<input type=submit name=retrievd value=\"Apply retrieved list\"> <input type=submit name=hidden "
            "value=\"Apply hidden list\">";
    end();

    form("Check database");
    page += "<select name=check>";
    static const char *const modes[] = {"Check only, silent mode", "Check only, verbose mode",
                                        "Check &amp; fix error, silent mode", "Check &amp; fix error, verbose mode"};
    for (int mode = 0; mode < 4; mode++) {
        (void)FormatBounded(text, sizeof text, "<option value=%d>%s</option>", mode, modes[mode]);
        page += text;
    }
    page += "</select> <input type=submit value=Start>";
    end();

    form("Asynchronous downloads");
    int lines = lineTrigger;
    int absolute = lines < 0 ? -lines : lines;
    page += "Currently: ";
    if (lines == 0) {
        page += "Disabled\r\n";
    } else {
        (void)FormatBounded(text, sizeof text, "For %s articles above %d lines\r\n", lines < 0 ? "all" : "binary",
                            absolute);
        page += text;
    }
    (void)FormatBounded(text, sizeof text,
                        "<br><input type=submit name=disabled value=Disabled> <input type=submit name=all "
                        "value=\"All articles\"> <input type=submit name=binary value=\"Binary articles\"><br>\r\n"
                        "Threshold: <input type=text name=threshold size=17 value=%d> <input type=submit "
                        "name=allabove value=\"All articles above threshold\"> <input type=submit name=binaryabove "
                        "value=\"Binary articles above threshold\">",
                        absolute < 2 ? 130 : absolute);
    page += text;
    end();

    form("Delete old articles");
    page += "<select name=deleteold>";
    static const int ages[] = {7, 14, 30, 60, 90, 120, 180};
    for (int days : ages) {
        (void)FormatBounded(text, sizeof text, "<option value=%d%s>%d</option>", days, days == 90 ? " selected" : "",
                            days);
        page += text;
    }
    page += "</select> <input type=submit value=Delete>";
    end();

    form("Restart");
    page += "<input type=submit name=restart value=Restart>";
    end();

    page += "</table>\r\n";
    return Say(session, out, page.c_str());
}
