#include "server/maint/reports.h"

#include "lib/dates.h"
#include "lib/html.h"
#include "lib/sendlog.h"
#include "lib/url.h"
#include "server/maint/maintout.h"
#include "server/store/db.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct tReportOut {
    int output;
    tLog *log;
    bool html;
};

int WriteText(void *context, const char *text) {
    auto *r = static_cast<tReportOut *>(context);
    if (!r->html) LogMessage(r->log, "%s", text);
    if (r->output < 0) return 0;
    return SendAndLog(r->output, text, nullptr) < 0 ? -1 : 0;
}

int WriteEscaped(void *context, const char *text) { return WriteText(context, HtmlEscape(text).c_str()); }

}  // namespace

tDiag TasksReport(tScheduler *scheduler, int output, tLog *log, bool html) {
    tTaskListing listing;
    TasksList(scheduler, &listing);
    tReportOut out{output, log, html};
    tDiag diag = TasksReportWrite(&listing, html ? 1 : 0, WriteText, WriteEscaped, &out);
    if (diag == E_CLIENT_DISCONNECTED) LogMessage(log, "Client closed connection.\n");
    return diag;
}

namespace {

std::string Thousands(long value) {
    char text[32];
    if (value < 0 || value > (long)UINT32_MAX || ThousandsText(text, sizeof text, (uint32_t)value) < 0)
        snprintf(text, sizeof text, "%ld", value);
    return text;
}

std::string Days(time_t now, long secs) {
    if (secs <= 0) return "&nbsp;";
    return std::to_string((now - secs) / 86400);
}

}  // namespace

tDiag PopularityPage(tGroupList *fullList, int output, tLog *log, time_t now) {
    if (!now) now = time(nullptr);
    tMaintOut out{log, output, true, 0};
    MaintRaw(&out,
             "<form><table border=1 cellspacing=0><tr><th colspan=7>News-group popularity &nbsp; <input "
             "type=submit value=Update></th></tr>\r\n</form>\r\n<tr><th>Articles</th><th>Kilo-bytes</th><th>Last "
             "GROUP</th><th>Last retrieval</th><th>Days</th><th>Name</th><th>Deactivate</th></tr>\r\n");
    if (out.failed) return out.failed;
    (void)DbCheckpoint(&fullList->db);
    char sql[256];
    snprintf(sql, sizeof sql,
             "SELECT groupName,articlesGot,kiloBytesGot,lastGotSecs,lastGroupSecs,flags FROM fgl WHERE NOT (flags & "
             "%d) AND (flags & %d OR articlesGot>0 OR kiloBytesGot>0 OR lastGotSecs>0 OR lastGroupSecs>0);",
             GF_UNWANTED, GF_ACTIVE);
    sqlite3_stmt *statement = nullptr;
    tDiag diag = DbPrepare(&fullList->db, sql, &statement);
    if (diag != E_OK) {
        LogMessage(log, "Cannot scan the full group list: %s\n", DiagText(diag));
        return diag;
    }
    int rc;
    while (!out.failed && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const char *name = (const char *)sqlite3_column_text(statement, 0);
        if (!name) continue;
        long articles = (long)sqlite3_column_int64(statement, 1);
        long kiloBytes = (long)sqlite3_column_int64(statement, 2);
        long lastGot = (long)sqlite3_column_int64(statement, 3);
        long lastGroup = (long)sqlite3_column_int64(statement, 4);
        bool active = sqlite3_column_int64(statement, 5) & GF_ACTIVE;
        std::string dateText = "&nbsp;";
        if (lastGot > 0) {
            time_t t = (time_t)lastGot;
            char buffer[64];
            if (ctime_r(&t, buffer)) {
                dateText = buffer;
                if (!dateText.empty() && dateText.back() == '\n') dateText.pop_back();
            }
        }
        char escaped[800];
        if (UrlEscape(escaped, sizeof escaped, name, URL_QUERY_ESCAPES) < 0) snprintf(escaped, 267, "%s", name);
        std::string shown = HtmlEscape(name);
        std::string row = std::string("<tr") +
                          (!active ? " bgcolor=#E0E0E0" : lastGot > 0 ? " bgcolor=lightgreen" : " bgcolor= cyan") +
                          "><td align=right>" + Thousands(articles) + "</td><td align=right>" + Thousands(kiloBytes) +
                          "</td><td align=right>" + Days(now, lastGroup) + "</td><td>" + dateText +
                          "</td><td align=right>" + Days(now, lastGot) + "</td><td><a href=\"news:" +
                          HtmlEscape(escaped) + "\">" + shown + "</a></td>" +
                          (active ? std::string("<form>") + HtmlKeyField() + "<td><input type=submit name=" + shown +
                                        " value=Deactivate></td></form>\r\n</tr>\r\n"
                                  : std::string("<td>&nbsp;</td></tr>\r\n"));
        if (row.size() >= 1024) continue;  // a row that does not fit the page's row buffer is left out
        MaintRaw(&out, row.c_str());
    }
    (void)DbFinalize(&fullList->db, statement);
    if (out.failed) return out.failed;
    return MaintRaw(&out, "</table>\r\n");
}
