#include "server/maint/stats.h"

#include "lib/dirwalk.h"
#include "lib/shutdown.h"
#include "server/store/db.h"
#include "server/store/grouplist.h"
#include "server/store/serv_refs.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <string>

tDiag GroupStatsCollect(tGroupStats *stats, tArticles *articles) {
    tArticlesLocked locked(articles);
    sqlite3_stmt *statement = nullptr;
    tDiag diag = DbPrepare(&articles->db, "SELECT servRefs FROM articles;", &statement);
    if (diag != E_OK) return diag;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const char *text = (const char *)sqlite3_column_text(statement, 0);
        tServRefs refs;
        const char *end = nullptr;
        if (ServRefsParse(&refs, text ? text : "", &end) != E_OK) continue;
        int n = refs.server == -1 ? 0 : ServRefsCount(&refs);
        for (int i = 0; i < n; i++) {
            long server = ServRefsAt(&refs, i).server;
            if (server < 0 || server >= STATS_SERVERS) continue;
            stats->refs[server]++;
            if (n == 1) stats->unique[server]++;
        }
        if (n > 0) stats->availability[refs.server == 0 ? 0 : (n < 5 ? n : 5)]++;
        ServRefsClear(&refs);
    }
    stats->total += articles->count;
    (void)DbFinalize(&articles->db, statement);
    return rc == SQLITE_DONE ? E_OK : DbFailure(rc);
}

namespace {

tDiag Raw(tGroupStats *s, const char *text) { return MaintRaw(&s->out, text, !s->out.html); }

tDiag RawF(tGroupStats *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
tDiag RawF(tGroupStats *s, const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || n >= (int)sizeof text) return s->out.failed;
    return Raw(s, text);
}

long Percent(long part, long whole) { return whole > 0 ? part * 100 / whole : 0; }

void Row(tGroupStats *s, int id, const char *name) {
    long refs = s->refs[id], unique = s->unique[id];
    if (s->out.html)
        RawF(s, "<tr><td>%d</td><td>%ld</td><td>%ld</td><td>%ld</td><td>%ld</td><td>%s</td></tr>\r\n", id, refs,
             unique, Percent(unique, refs), Percent(unique, s->total), HtmlEscape(name).c_str());
    else
        RawF(s, "%-3d %6ld %6ld %4ld%% %4ld%%  %s\r\n", id, refs, unique, Percent(unique, refs),
             Percent(unique, s->total), name);
}

}  // namespace

tDiag GroupStatsPrint(tGroupStats *s, const char *name, tServers *servers) {
    if (s->out.html) {
        std::string shown = HtmlEscape(name);
        RawF(s,
             "<form><table border=1 cellspacing=0><tr><th colspan=6>Statistics for %s &nbsp; <input type=submit "
             "value=Update name=%s></th></tr>\r\n</form>\r\n<tr><th>ServerId</th><th>Articles</th><th>Unique</th>"
             "<th>%%Unique</th><th>%%Global</th><th>Name</th></tr>\r\n",
             shown.c_str(), shown.c_str());
    } else {
        RawF(s, "200 Stats for %s\r\nID    ARTS   UNIQ  %%UNI  %%GLO  NAME\r\n", name);
    }
    if (s->refs[0] > 0) Row(s, 0, "(zombies)");
    for (tServer *server = servers ? ServersFirst(servers, 0) : nullptr; server;
         server = ServersNext(servers, server, 0)) {
        if (server->id > 0 && server->id < STATS_SERVERS && s->refs[server->id] > 0)
            Row(s, server->id, server->displayName);
    }
    if (s->out.html) Raw(s, "</table>\r\n");
    if (s->total > 0) {
        if (s->out.html) {
            RawF(s,
                 "<p><form><table border=1 cellspacing=0><tr><th colspan=3>Availability of articles &nbsp; <input "
                 "type=submit value=Update name=%s></th></tr>\r\n</form>\r\n<tr><th># of refs</th><th># of "
                 "articles</th><th>Percentage</th></tr>\r\n",
                 HtmlEscape(name).c_str());
            for (int i = 0; i < 6; i++)
                RawF(s, "<tr><td>%d</td><td>%ld</td><td>%ld</td></tr>\r\n", i, s->availability[i],
                     Percent(s->availability[i], s->total));
            Raw(s, "</table>\r\n");
        } else {
            std::string line;
            char piece[96];
            for (int i = 0; i < 6; i++) {
                snprintf(piece, sizeof piece, "%d:%ld (%ld%%) ", i, s->availability[i],
                         Percent(s->availability[i], s->total));
                line += piece;
            }
            line += "\r\n";
            Raw(s, line.c_str());
        }
    }
    return s->out.failed;
}

tDiag GroupStatsForGroup(const char *path, tGroupStats *totals) {
    const char *group = DirWalkName(path);
    if (!group || group[0] == ' ') return E_OK;
    if (ShutdownRequested()) {
        MaintSay(&totals->out, "Shutdown when computing provider starts for group.\n");
        return E_SHUTDOWN;
    }
    tArticles *articles = nullptr;
    if (ArticlesOpen(totals->indices, group, totals->out.log, false, &articles, -1) != E_OK) return E_OK;
    tGroupStats stats;
    stats.out = totals->out;
    tDiag diag = GroupStatsCollect(&stats, articles);
    IndicesRelease(articles, 2);
    if (diag != E_OK) return E_OK;
    tDiag printed = GroupStatsPrint(&stats, group, totals->servers);
    totals->out.failed = stats.out.failed;
    if (printed != E_OK) return printed;
    for (int i = 0; i < STATS_SERVERS; i++) {
        totals->refs[i] += stats.refs[i];
        totals->unique[i] += stats.unique[i];
    }
    for (int i = 0; i < 6; i++) totals->availability[i] += stats.availability[i];
    totals->total += stats.total;
    return E_OK;
}

namespace {

int StatsOneIndex(const char *path, void *context) {
    tDiag diag = GroupStatsForGroup(path, static_cast<tGroupStats *>(context));
    return diag == E_SHUTDOWN || diag == E_CLIENT_DISCONNECTED ? -1 : 0;
}

}  // namespace

tDiag GroupStatsAll(tGroupStats *totals) {
    (void)DirWalk(GROUP_INDEX_DIRECTORY, dbDatasetPatterns, DW_UNLISTABLE_OK, StatsOneIndex, totals);
    if (totals->out.failed) return totals->out.failed;
    if (ShutdownRequested()) return E_SHUTDOWN;
    return GroupStatsPrint(totals, "all groups", totals->servers);
}
