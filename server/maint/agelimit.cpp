#include "server/maint/agelimit.h"

#include "lib/dirwalk.h"
#include "lib/shutdown.h"
#include "server/store/db.h"
#include "server/store/grouplist.h"

#include <cstdio>
#include <cstring>

tDiag ArticlesDeleteOlder(tArticles *articles, long limitSecs, long *processed, long *deleted, long *kept) {
    tArticlesLocked locked(articles);
    *processed = articles->count;
    *deleted = 0;
    *kept = articles->count;
    char sql[128];
    snprintf(sql, sizeof sql, "DELETE FROM articles WHERE dateSecs < %ld AND dateSecs > 0;", limitSecs);
    tDiag diag = ArticlesExec(articles, sql);
    tRange range{1, 0};
    long count = 0;
    tDiag reread = ArticlesReadRange(&articles->db, &range, &count, false);
    if (reread == E_OK) {
        articles->range = range;
        articles->count = count;
        *deleted = *processed - count;
        *kept = count;
    }
    return diag != E_OK ? diag : reread;
}

tDiag AgeLimitGroup(const char *path, tAgeLimit *c) {
    const char *group = DirWalkName(path);
    if (!group || group[0] == ' ') return E_OK;
    if (ShutdownRequested()) {
        MaintSay(&c->out, "Shutdown when about to age limit a group.\n");
        return E_SHUTDOWN;
    }
    tArticles *articles = nullptr;
    tDiag diag = ArticlesOpen(c->indices, group, c->out.log, false, &articles, -1);
    if (diag != E_OK) {
        c->groupErrors++;
        return MaintSayF(&c->out, "Could not access group %s: %s.\n", group, DiagText(diag));
    }
    if (MaintSayF(&c->out, "Processing %s\r\n", group) != E_OK) {
        IndicesRelease(articles, 0);
        return c->out.failed;
    }
    time_t now = c->now ? c->now : time(nullptr);
    long processed = 0, deleted = 0, kept = 0;
    (void)ArticlesDeleteOlder(articles, (long)now - (long)c->days * 86400L, &processed, &deleted, &kept);
    IndicesRelease(articles, 2);
    c->processed += processed;
    c->deleted += deleted;
    c->kept += kept;
    return E_OK;
}

tDiag AgeLimitReport(tAgeLimit *c) {
    char text[512];
    snprintf(text, sizeof text,
             "Results: %ld processed, %ld deleted, %ld kept, %ld unrecognized, %ld group access errors, %ld missing "
             "article data.",
             c->processed, c->deleted, c->kept, c->unrecognized, c->groupErrors, c->missing);
    LogMessage(c->out.log, "%s\n", text);
    std::string line = c->out.html ? "<b>" + HtmlEscape(text) + "</b><br>\r\n" : std::string(text) + "\r\n";
    return MaintRaw(&c->out, line.c_str());
}

namespace {

int AgeOneIndex(const char *path, void *context) {
    tDiag diag = AgeLimitGroup(path, static_cast<tAgeLimit *>(context));
    return diag == E_SHUTDOWN || diag == E_CLIENT_DISCONNECTED ? -1 : 0;
}

}  // namespace

tDiag AgeLimitAll(tAgeLimit *c) {
    if (!c->now) c->now = time(nullptr);
    (void)DirWalk(GROUP_INDEX_DIRECTORY, dbDatasetPatterns, DW_UNLISTABLE_OK, AgeOneIndex, c);
    if (c->out.failed) return c->out.failed;
    tDiag diag = AgeLimitReport(c);
    if (diag != E_OK) return diag;
    return ShutdownRequested() ? E_SHUTDOWN : E_OK;
}
