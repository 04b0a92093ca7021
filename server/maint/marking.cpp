#include "server/maint/marking.h"

#include "lib/dirwalk.h"
#include "lib/html.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "server/store/articles.h"
#include "server/store/db.h"
#include "server/store/grouplist.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The progress line of a group must fit this buffer.
constexpr int MARK_PROGRESS_MAX = 356;

const char *ListName(const tMarkContext *c) { return c->hidden ? "hidden" : "retrieved"; }

// Writes a piece of a message to the output and the log; a piece that ends a
// line gets "<br>\r\n" after it on an HTML output.
// shown (or null: text) is what the output gets instead, for HTML.
void Write(tMarkContext *c, const char *text, const char *shown = nullptr) {
    LogMessage(c->log, "%s", text);
    if (c->output < 0) return;
    int sent = SendAndLog(c->output, shown ? shown : text, nullptr);
    size_t length = strlen(text);
    if (sent >= 0 && c->html && length >= 1 && text[length - 1] == '\n') sent = SendAndLog(c->output, "<br>\r\n", nullptr);
    c->lastWrite = sent < 0 ? sent : 0;
}

void WriteF(tMarkContext *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void WriteF(tMarkContext *c, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || n >= (int)sizeof text) return;
    Write(c, text);
}

int MarkOneIndex(const char *path, void *context) {
    return MarkGroup(path, static_cast<tMarkContext *>(context)) == E_SHUTDOWN ? -1 : 0;
}

}  // namespace

tDiag MarkGroup(const char *path, tMarkContext *c) {
    const char *slash = strrchr(path, '/');
    const char *group = slash ? slash + 1 : path;
    if (group[0] == ' ') return E_OK;
    if (ShutdownRequested()) {
        WriteF(c, "Shutdown when starting to mark articles as %s.\r\n", ListName(c));
        return E_SHUTDOWN;
    }
    char progress[MARK_PROGRESS_MAX];
    int n = snprintf(progress, sizeof progress, "%s ... ", group);
    if (n < 0 || n >= (int)sizeof progress) {
        Write(c, "Group name too long.\r\n");
        return E_OK;
    }
    if (c->html) {
        // A file name may hold anything: "<" is escaped for the page.
        char shown[MARK_PROGRESS_MAX * 4];
        (void)HtmlText(shown, (int)sizeof shown, progress, 0, 0);
        Write(c, progress, shown);
    } else {
        Write(c, progress);
    }
    c->groups++;

    tArticles *articles = nullptr;
    if (ArticlesOpen(c->indices, group, c->log, false, &articles, -1) != E_OK) {
        c->notProcessed++;
        Write(c, "Could not access group\r\n");
        return E_OK;
    }
    const int flag = c->hidden ? ART_HIDDEN : ART_RETRIEVED;
    long marked = 0, already = 0;
    bool shutdown = false;
    long from = 0;       // the walk goes on at this number
    long number = 0;     // the article being looked up
    std::string msgId;
    int found = -1;      // the lookup's result; -1: nothing looked up
    for (;;) {
        tArticlesLocked locked(articles);
        if (found >= 0) {
            // The lookup done without the lock: mark the article if it is still there.
            if (found == 1) {
                c->marked++;
                marked++;
                tArticleFull again{};
                again.articles = articles;
                if (ArticlesFindByNumberAndMsgId(&again, number, msgId.c_str()) == E_OK) {
                    again.a->flags |= flag | ART_DIRTY;
                    (void)ArticlesSaveArticle(articles, again.a);
                }
                ArticleFullFree(&again);
            } else {
                c->notMarked++;
            }
            found = -1;
        }
        tArticleFull full{};
        tDiag diag = ArticlesIterStart(&full, articles, from, 1, nullptr);
        bool lookUp = false;
        while (diag == E_OK) {
            if (ShutdownRequested()) {
                shutdown = true;
                break;
            }
            if (full.a->flags & flag) {
                c->alreadyMarked++;
                already++;
                diag = ArticlesIterNext(&full);
                continue;
            }
            number = full.a->number;
            msgId = full.a->msgId;
            lookUp = true;
            break;
        }
        ArticlesIterEnd(&full);
        ArticleFullFree(&full);
        if (!lookUp) break;
        locked.Release();
        found = MilFind(c->list, msgId.c_str()) == 1 ? 1 : 0;
        from = number + 1;
    }
    IndicesRelease(articles, 2);
    if (shutdown) Write(c, "Shutdown required... ");
    WriteF(c, "%ld marked, %ld were already\r\n", marked, already);
    return shutdown || ShutdownRequested() ? E_SHUTDOWN : E_OK;
}

int MarkFromList(tIndices *indices, tLog *log, int output, bool html, bool hidden, tMil *list) {
    tMarkContext c;
    c.indices = indices;
    c.log = log;
    c.output = output;
    c.html = html;
    c.hidden = hidden;
    c.list = list;
    long entries = MilCount(list);
    if (entries < 0) {
        WriteF(&c, "Could not read the %s list: %s.\r\n", ListName(&c), DiagText((tDiag)entries));
        return c.lastWrite;
    }
    if (entries == 0) {
        WriteF(&c, "No entries in %s list.\r\n", ListName(&c));
        return c.lastWrite;
    }
    (void)DirWalk(GROUP_INDEX_DIRECTORY, dbDatasetPatterns, DW_UNLISTABLE_OK, MarkOneIndex, &c);
    WriteF(&c, "%d groups, %ld articles already marked, %ld were marked, %ld were not %s.\r\n", c.groups,
           c.alreadyMarked, c.marked, c.notMarked, ListName(&c));
    if (c.notProcessed)
        WriteF(&c, "%d groups could not be processed. You will need to repeat the operation later.\r\n",
               c.notProcessed);
    return c.lastWrite;
}
