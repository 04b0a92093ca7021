#include "server/retrieve/async.h"

#include "lib/command.h"
#include "lib/files.h"
#include "lib/html.h"
#include "lib/panic.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/strings.h"
#include "lib/tasks.h"
#include "server/main/exitcodes.h"
#include "server/retrieve/direct.h"
#include "server/settings/settings.h"
#include "server/store/articles.h"
#include "server/upstream/pool.h"
#include "server/upstream/servers.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <optional>

const char *const asyncStateNames[AG_COUNT_] = {"New", "Run", "Dfr", "Don", "NoG", "NoA",
                                                "Fil", "Del", "Shu", "Zom", "Can"};
tAsyncDelays asyncDelays;

namespace {

const char *const FILE_KINDS[] = {"tmp", "ok", "del", "bad", "log"};

std::string AsyncFile(long handle, const char *kind) {
    char name[64];
    snprintf(name, sizeof name, "async/%lx.%s", handle, kind);
    return name;
}

bool AnyFileOf(long handle) {
    for (const char *kind : FILE_KINDS)
        if (FileExists(AsyncFile(handle, kind).c_str())) return true;
    return false;
}

void Details(tLog *log, const tAsyncGet *e) {
    LogMessage(log,
               "Handle: %lx\nSubject: %s\nNewsgroup: %s\nArticle: %ld\nMessage-ID: %s\nBytes: %ld\nState: %s\n",
               e->handle, e->subject.c_str(), e->groupName.empty() ? "none" : e->groupName.c_str(), e->number,
               e->msgId.c_str(), e->bytes, asyncStateNames[e->state]);
}

const char *Reason(int state) {
    switch (state) {
    case AG_NOG: return "group does not exist anymore";
    case AG_NOA: return "it does not exist anymore";
    case AG_DEL: return "it has been deleted from all servers";
    default: return "the download has been cancelled";
    }
}

// The explanatory article of an entry that ended without its article. It is
// written under another name and renamed when complete, so that a reader of
// the pseudo-group never meets half of it.
void WriteExplanation(const tAsyncGet *e) {
    std::string path = AsyncFile(e->handle, "del");
    std::string partial = path + ".new";
    FILE *f = FileOpen(partial.c_str(), "wb");
    if (!f) {
        LogMessage(e->queue->journal, "Could not write %s.\n", path.c_str());
        return;
    }
    int written = fprintf(f,
                          "Newsgroups: %s\r\nMessage-ID: %s\r\nSubject: %s\r\nFrom: localhost\r\nLines: 2\r\n\r\n"
                          "Article %ld (handle %lx), could not be retrieved asynchronously\r\nbecause %s.\r\n",
                          e->groupName.empty() ? "none" : e->groupName.c_str(), e->msgId.c_str(),
                          e->subject.c_str(), e->number, e->handle, Reason(e->state));
    if (fclose(f) != 0 || written < 0 || FileRename(partial.c_str(), path.c_str()) != 0) {
        (void)FileRemove(partial.c_str());
        LogMessage(e->queue->journal, "Could not write %s.\n", path.c_str());
    }
}

// Setting "Run" on a running entry is a panic: the program restarts.
// REQUIRES: queue lock held. Returns false after a panic.
bool SetStateLocked(tAsyncGet *e, int state) {
    if (state == AG_RUN && e->state == AG_RUN) {
        tLog *journal = e->queue->journal;
        LogMessage(journal, "Panic: async article retrieval already running!\n");
        LogMessage(journal, " agTaskHandle %d isZombie %d isCancelled %d\n", e->task, e->isZombie, e->cancelled);
        Details(journal, e);
        LogMessage(journal, "Restarting Mergator internally.\n");
        RequestShutdown(EXIT_PANIC_RESTART);
        return false;
    }
    e->state = state;
    return true;
}

void SetState(tAsyncGet *e, int state) {
    std::lock_guard<std::mutex> guard(e->queue->lock);
    (void)SetStateLocked(e, state);
}

// An end state: the entry leaves the store and the queue and is freed.
void End(tAsyncGet *e, int state) {
    tAsyncQueue *q = e->queue;
    std::lock_guard<std::mutex> guard(q->lock);
    e->state = state;
    if (AsyncStoreDelete(&q->store, e->handle) != E_OK) {
        LogMessage(q->journal, "Async get done.\n");
        Details(q->journal, e);
    }
    if (state != AG_DON) WriteExplanation(e);
    q->entries.erase(std::remove(q->entries.begin(), q->entries.end(), e), q->entries.end());
    delete e;
}

// The scheduler's clock (tests move it).
tScheduler *clockOf = nullptr;
time_t Now() { return clockOf && clockOf->now ? clockOf->now() : time(nullptr); }
time_t Later(int seconds) { return Now() + seconds; }

time_t AsyncTaskBody(void *queue, void *entry);

// Schedules the entry's "async" task. REQUIRES: queue lock held.
tDiag ScheduleLocked(tAsyncGet *e, time_t due) {
    tAsyncQueue *q = e->queue;
    int task = TaskSchedule(q->scheduler, AsyncTaskBody, q, e, due, &taskCategories[TC_ASYNC], e->subject.c_str(), 0);
    if (task < 1) {
        LogMessage(q->journal, "Async retrieval task could not be created.\n");
        RequestShutdown(EXIT_ASYNC_TASK);
        return E_ASYNC_SCHEDULE;
    }
    e->task = task;
    return E_OK;
}

time_t AsyncTaskBody(void *, void *entry) {
    tAsyncGet *e = static_cast<tAsyncGet *>(entry);
    {
        std::lock_guard<std::mutex> guard(e->queue->lock);
        if (!SetStateLocked(e, AG_RUN)) return 0;
        if (ShutdownRequested()) {
            LogMessage(e->queue->journal, "Shutdown, async retrieval thread terminates.\n");
            e->state = AG_SHU;
            e->task = 0;
            return 0;
        }
    }
    return AsyncRun(e, nullptr, 0);
}

// A server is problematic when it has connections and its last connection
// attempt failed for a reason that will not pass by itself.
bool Problematic(const tServer *s) {
    tDiag d = s->lastConnectDiag;
    return s->connections > 0 && d <= E_BAD_AUTH && d >= E_HOST_NOT_FOUND;
}

// What one run has open: the index, the store lock while the article is
// judged (a guard that Unlock or Release ends), and the article's copy.
struct tRunState {
    tArticles *articles = nullptr;
    tArticleFull full{};
    bool found = false;
    std::optional<tArticlesLocked> locked;
    void Unlock() { locked.reset(); }
    void Release() {
        Unlock();
        ArticleFullFree(&full);
        full = tArticleFull{};
        if (articles) IndicesRelease(articles, 0);
        articles = nullptr;
        found = false;
    }
};

// Finds the article again under the store lock. False when the run ended
// (the entry is freed) with *result set.
enum { LOOKUP_GO, LOOKUP_DONE };
int Lookup(tAsyncGet *e, tRunState *rs, time_t *result) {
    tAsyncQueue *q = e->queue;
    tDiag d = ArticlesOpen(q->indices, e->groupName.c_str(), q->journal, false, &rs->articles, CancelSocketGet());
    if (d != E_OK) {
        rs->articles = nullptr;
        if (d == E_NO_INDEX) End(e, AG_NOG);
        else if (e->cancelled) End(e, AG_CAN);
        else {
            SetState(e, AG_DFR);
            *result = Later(asyncDelays.indexFailure);
            return LOOKUP_DONE;
        }
        *result = 0;
        return LOOKUP_DONE;
    }
    rs->locked.emplace(rs->articles);
    rs->found = ArticlesFind(rs->articles, e->number, 0, &rs->full) == E_OK;
    tArticle *a = rs->found ? rs->full.a : nullptr;
    if (e->cancelled) {
        if (a && (a->flags & ART_QUEUED)) {
            a->flags = (a->flags & ~ART_QUEUED) | ART_DIRTY;
            (void)ArticlesSaveArticle(rs->articles, a);
        }
        rs->Release();
        End(e, AG_CAN);
        *result = 0;
        return LOOKUP_DONE;
    }
    if (a && !(a->flags & ART_QUEUED)) {
        a->flags |= ART_QUEUED | ART_DIRTY;
        (void)ArticlesSaveArticle(rs->articles, a);
    }
    if (!a || a->refs.server < 0 || (a->flags & ART_HIDDEN)) {
        rs->Release();
        End(e, AG_NOA);
        *result = 0;
        return LOOKUP_DONE;
    }
    return LOOKUP_GO;
}

// Runs the external command on the retrieved file and logs its result.
void RunExternal(tAsyncQueue *q, tLog *log, const std::string &tmp) {
    std::string full = q->workDir + "/" + tmp;
    char shown[8192];
    if (FormatBounded(shown, sizeof shown, "%s %s%s/%s%s", q->command.c_str(), q->quoteWorkDir ? "\"" : "",
                      q->workDir.c_str(), tmp.c_str(), q->quoteWorkDir ? "\"" : "") < 0)
        (void)StrCopyBounded(shown, q->command.c_str(), (int)sizeof shown);
    errno = 0;
    int code = CommandRun(q->command.c_str(), full.c_str(), true);
    int error = errno;
    LogMessage(log, "Command '%s' returned %d (%s).\n", shown, code, error ? strerror(error) : "no error");
}

// One attempt once the server is chosen: the files, the retrieval, the outcome.
time_t Attempt(tAsyncGet *e, tRunState *rs, tServerConnection *connection, long serverNumber, bool zombieMode,
               const tRequester &requester) {
    tAsyncQueue *q = e->queue;
    const std::string tmp = AsyncFile(e->handle, "tmp");
    (void)FileRemove(AsyncFile(e->handle, "bad").c_str());
    FILE *file = FileOpen(tmp.c_str(), "wb");
    if (!file) {
        rs->Release();
        SetState(e, AG_FIL);
        return Later(asyncDelays.fileFailure);
    }
    tLog own{};
    const std::string logPath = AsyncFile(e->handle, "log");
    bool ownLog = LogOpen(&own, logPath.c_str(), 10240) == 0;
    tLog *log = ownLog ? &own : q->journal;
    Details(log, e);

    tRetrieval r;
    r.articles = rs->articles;
    r.groupName = e->groupName.empty() ? nullptr : e->groupName.c_str();
    r.msgId = e->msgId.c_str();
    r.localNumber = e->number;
    r.log = log;
    r.markRetrieved = q->retrievedMark;
    r.retrievedList = q->retrievedList;
    r.commandIndex = ARTCMD_ARTICLE;
    r.articleFile = file;
    r.fullGroupList = q->groupList;
    r.requester = requester;
    tDiag d;
    if (connection) {
        rs->Unlock();
        tLog *saved = connection->nntp.log;
        connection->nntp.log = log;
        LogMessage(log, "Using server %s (article %ld, timeout %d s).\n", connection->server->displayName,
                   serverNumber, asyncDelays.commandTimeout);
        uint8_t options[3] = {0, 0, 0};
        if (!rs->articles) options[0] = options[1] = options[2] = 1;
        d = RetrieveFromServer(&r, connection, serverNumber, asyncDelays.commandTimeout, options);
        connection->nntp.log = saved;
    } else {
        // The retrieval works from our copy of the references, unlocked.
        rs->Unlock();
        d = RetrieveArticle(&r, rs->found ? &rs->full.a->refs : nullptr, q->servers, zombieMode ? 1 : 0);
    }
    rs->Release();
    if (d == E_OK && FileFlushToDisk(file) != 0) d = E_DISK_WRITE;
    if (fclose(file) != 0 && d == E_OK) d = E_DISK_WRITE;

    time_t result = 0;
    int end = -1;
    if (d == E_OK) {
        LogMessage(log, "Article retrieved successfully.\n");
        if (!q->command.empty()) RunExternal(q, log, tmp);
        if (FileRename(tmp.c_str(), AsyncFile(e->handle, "ok").c_str()) == 0) {
            end = AG_DON;
        } else {
            LogMessage(log, "Could not rename %s: %s.\n", tmp.c_str(), strerror(errno));
            SetState(e, AG_FIL);
            result = Later(asyncDelays.fileFailure);
        }
    } else if (d == E_DELETED_LOCALLY) {
        (void)FileRemove(tmp.c_str());
        LogMessage(log, "Article has been deleted, will not retry.\n");
        end = AG_DEL;
    } else {
        if (RemoveIfEmpty(tmp.c_str()) == 1) (void)FileRename(tmp.c_str(), AsyncFile(e->handle, "bad").c_str());
        LogMessage(log, "Article retrieval failed, will retry.\n");
        if (d == E_ZOMBIE || zombieMode) {
            SetState(e, AG_ZOM);
            result = Later(asyncDelays.zombieFailure);
        } else {
            SetState(e, AG_DFR);
            result = Later(asyncDelays.failure);
        }
    }
    if (ownLog) {
        LogClose(&own);
        if (q->summary.lock) (void)AppendLogAdd(&q->summary, logPath.c_str());
        else (void)FileRemove(logPath.c_str());
    }
    if (end >= 0) End(e, end);
    return result;
}

}  // namespace

time_t AsyncRun(tAsyncGet *e, tServerConnection *connection, time_t due) {
    tAsyncQueue *q = e->queue;
    tRequester requester{e->subject.c_str(), priorityAsync, KIND_ASYNC};
    for (int pass = 0; pass < 1000; pass++) {
        tRunState rs;
        time_t result = 0;
        if (!e->groupName.empty()) {
            if (Lookup(e, &rs, &result) == LOOKUP_DONE) {
                if (result && e->cancelled) continue;  // ends it as cancelled
                return result;
            }
        } else if (e->cancelled) {
            // Queued by Message-ID only: a cancellation ends it as one with a group.
            End(e, AG_CAN);
            return 0;
        }

        bool zombieMode = false;
        if (!rs.found || rs.full.a->refs.server == 0) {
            std::unique_lock<std::mutex> guard(q->lock);
            if (e->isZombie) {
                zombieMode = !connection;
            } else {
                int task = TaskSchedule(q->scheduler, AsyncTaskBody, q, e, Now(), &taskCategories[TC_ZOMBIE],
                                        e->subject.c_str(), 0);
                e->state = AG_ZOM;
                if (task > 0) {
                    e->task = task;
                    e->isZombie = 1;
                    guard.unlock();
                    rs.Release();
                    return 0;
                }
                guard.unlock();
                rs.Release();
                result = Later(asyncDelays.failure);
                if (e->cancelled) continue;
                return result;
            }
        }

        long serverNumber = 0;
        if (connection) {
            bool have = false;
            if (rs.found) {
                for (int i = 0; i < ServRefsCount(&rs.full.a->refs); i++) {
                    tServRef ref = ServRefsAt(&rs.full.a->refs, i);
                    if (ref.server == connection->server->id) {
                        serverNumber = ref.number;
                        have = true;
                    }
                }
            }
            if (!have && rs.found) {
                rs.Release();
                SetState(e, AG_DFR);
                if (e->cancelled) continue;
                return due;
            }
        } else if (!zombieMode && rs.found) {
            bool allowed = false, unknown = false;
            for (int i = 0; i < ServRefsCount(&rs.full.a->refs) && !allowed; i++) {
                tServRef ref = ServRefsAt(&rs.full.a->refs, i);
                tServer *s = FindServerById(q->servers, (int32_t)ref.server);
                if (!s) {
                    LogMessage(q->journal, "Did not find server %ld, deleting all references to it in %s\n",
                               (long)ref.server, e->groupName.c_str());
                    tArticles *articles = rs.articles;
                    rs.Unlock();
                    int emptied = 0;
                    long removed =
                        ArticlesRemoveServerRefs(articles, 0, nullptr, ref.server, -1, &emptied, true);
                    LogMessage(q->journal, "Deleted %ld references (%ld unique).\n", removed < 0 ? 0 : removed,
                               (long)emptied);
                    unknown = true;
                    break;
                }
                if (Problematic(s)) {
                    LogMessage(q->journal, "Server %s is problematic (%d connections diag '%s').\n", s->displayName,
                               s->connections, DiagText(s->lastConnectDiag));
                } else {
                    allowed = true;
                }
                ServerRelease(s);
            }
            if (unknown) {
                rs.Release();
                continue;  // look the article up again
            }
            if (!allowed) {
                rs.Release();
                LogMessage(q->journal, "All servers are problematic for %lx. Deferring.\n", e->handle);
                SetState(e, AG_DFR);
                if (e->cancelled) continue;
                return Later(asyncDelays.failure);
            }
        }
        result = Attempt(e, &rs, connection, serverNumber, zombieMode, requester);
        if (result && e->cancelled) continue;
        return result;
    }
    return Later(asyncDelays.failure);
}

namespace {

tDiag RowToEntry(void *context, const tAsyncStoreRow *row) {
    tAsyncQueue *q = static_cast<tAsyncQueue *>(context);
    tAsyncGet *e = new (std::nothrow) tAsyncGet;
    if (!e) return E_OUT_OF_MEMORY;
    e->queue = q;
    e->handle = row->handle;
    e->groupName = row->groupName;
    e->number = row->number;
    e->msgId = row->msgId;
    e->bytes = row->bytes;
    e->subject = row->subject;
    q->entries.push_back(e);
    return E_OK;
}

void FreeEntries(tAsyncQueue *q) {
    for (tAsyncGet *e : q->entries) delete e;
    q->entries.clear();
}

time_t AvailableTaskBody(void *queue, void *connection);

}  // namespace

tDiag AsyncInit(tAsyncQueue *q, tScheduler *scheduler, tIndices *indices, tServers *servers, int retrievedMark,
                tMil *retrievedList, tLog *journal, tGroupList *groupList, const char *command) {
    q->scheduler = scheduler;
    clockOf = scheduler;
    q->indices = indices;
    q->servers = servers;
    q->retrievedMark = retrievedMark;
    q->retrievedList = retrievedList;
    q->journal = journal;
    q->groupList = groupList;
    q->nextHandle = (long)Now();
    q->command = command ? command : "";
    q->workDir.clear();
    q->quoteWorkDir = 0;
    if (!q->command.empty()) {
        if (DirectoryCurrent(&q->workDir) != 0) {
            LogMessage(journal, "Could not obtain the current directory (%s).\n", strerror(errno));
            return E_ERRNO;
        }
        q->quoteWorkDir = q->workDir.find_first_of(" \t") != std::string::npos;
    }
    if (tDiag d = AppendLogInit(&q->summary, "logs/summary", journal, 500000); d != E_OK) return d;
    if (tDiag d = AsyncStoreOpen(&q->store, journal, &q->nextHandle, RowToEntry, q); d != E_OK) {
        FreeEntries(q);
        AppendLogRelease(&q->summary);
        return d;
    }
    q->open = true;
    return E_OK;
}

tDiag AsyncResume(tAsyncQueue *q) {
    std::lock_guard<std::mutex> guard(q->lock);
    for (tAsyncGet *e : q->entries) {
        if (e->task) continue;
        if (tDiag d = ScheduleLocked(e, Now()); d != E_OK) return d;
    }
    return E_OK;
}

long AsyncSchedule(tAsyncQueue *q, const char *groupName, long number, const char *msgId, long bytes,
                   const char *subject) {
    std::lock_guard<std::mutex> guard(q->lock);
    if (!q->open) return E_ASYNC_SCHEDULE;
    while (AnyFileOf(q->nextHandle)) q->nextHandle++;
    tAsyncGet *e = new (std::nothrow) tAsyncGet;
    if (!e) return E_OUT_OF_MEMORY;
    e->queue = q;
    e->handle = q->nextHandle;
    e->groupName = groupName ? groupName : "";
    e->number = number;
    e->msgId = msgId ? msgId : "";
    e->bytes = bytes;
    e->subject = subject ? subject : "";
    tAsyncStoreRow row{e->handle, e->groupName.c_str(), number, e->msgId.c_str(), bytes, e->subject.c_str()};
    if (tDiag d = AsyncStoreAdd(&q->store, &row); d != E_OK) {
        delete e;
        return d;
    }
    q->nextHandle++;
    q->entries.push_back(e);
    if (tDiag d = ScheduleLocked(e, Now()); d != E_OK) return d;
    return e->handle;
}

void AsyncCancel(tAsyncQueue *q, int socket, tLog *log, int, long handle) {
    char answer[128];
    std::unique_lock<std::mutex> guard(q->lock);
    auto it = std::find_if(q->entries.begin(), q->entries.end(), [&](tAsyncGet *e) { return e->handle == handle; });
    if (it == q->entries.end()) {
        guard.unlock();
        snprintf(answer, sizeof answer, "400 Invalid or already downloaded article number %ld.\r\n", handle);
        (void)SendAndLog(socket, answer, log);
        return;
    }
    tAsyncGet *e = *it;
    e->cancelled = 1;
    bool runNow = false;
    if (e->task) {
        time_t cancelled = TaskCancel(q->scheduler, e->task);
        // A task the scheduler no longer knows: one that a stopping scheduler
        // did not reschedule. Nothing else runs the entry.
        if (cancelled >= 0) {
            e->task = 0;
            runNow = SetStateLocked(e, AG_RUN);
        }
    } else if (e->state != AG_RUN) {
        runNow = SetStateLocked(e, AG_RUN);
    }
    guard.unlock();
    if (runNow) {
        (void)AsyncRun(e, nullptr, 0);
        snprintf(answer, sizeof answer, "200 Article %ld cancelled.\r\n", handle);
    } else {
        snprintf(answer, sizeof answer, "200 Article %ld is being cancelled.\r\n", handle);
    }
    (void)SendAndLog(socket, answer, log);
}

void AsyncList(tAsyncQueue *q, int socket, tLog *log, int html) {
    std::string out;
    char line[4096];
    int count = 0;
    int64_t bytes = 0;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        if (html)
            out += "<form><table border=1 cellspacing=0><tr><th colspan=6>Remaining asynchronous article retrievals "
                   "&nbsp; <input type=submit value=Update></th></tr>\r\n</form>\r\n<tr><th>Handle</th><th>Status</th>"
                   "<th>Group</th><th>Number</th><th>Subject</th><th>Cancel</th></tr>\r\n";
        else if (!q->entries.empty())
            out += "HANDLE STATUS GROUP NUMBER SUBJECT\r\n";
        for (const tAsyncGet *e : q->entries) {
            count++;
            bytes += e->bytes;
            if (html) {
                const char *colour = e->state == AG_NEW   ? " bgcolor=lightgreen"
                                     : e->state == AG_RUN ? " bgcolor=cyan"
                                     : e->state == AG_DON || e->state == AG_CAN ? ""
                                     : e->state == AG_ZOM                       ? " bgcolor=#E0E0E0"
                                                                                : " bgcolor=#F08080";
                char subject[2048];
                HtmlText(subject, (int)sizeof subject, e->subject.c_str(), 0, 0);
                snprintf(line, sizeof line,
                         "<tr%s><td>%lx</td><td>%s</td><td>%s</td><td>%ld</td><td>%s</td><form>%s<td><input "
                         "type=submit name=%ld value=Cancel></td></form>\r\n</tr>\r\n",
                         colour, e->handle, asyncStateNames[e->state], HtmlNonEmpty(HtmlEscape(e->groupName.c_str()).c_str(), 1), e->number,
                         HtmlNonEmpty(subject, 1), HtmlKeyField(), e->handle);
            } else {
                snprintf(line, sizeof line, "%lx %s %s %ld %s\r\n", e->handle, asyncStateNames[e->state],
                         e->groupName.empty() ? "None" : e->groupName.c_str(), e->number, e->subject.c_str());
            }
            out += line;
        }
    }
    if (html) {
        snprintf(line, sizeof line, "</table>\r\n<p><h2>Total: %d articles %" PRId64 " bytes</h2>\r\n", count, bytes);
        out += line;
    } else if (count) {
        snprintf(line, sizeof line, "Total: %d articles %" PRId64 " bytes\r\n", count, bytes);
        out += line;
    }
    if (!out.empty()) (void)SendAndLog(socket, out.c_str(), log);
}

namespace {

// The walk of the waiting entries for a connection a server freed.
time_t AvailableTaskBody(void *queue, void *conn) {
    tAsyncQueue *q = static_cast<tAsyncQueue *>(queue);
    tServerConnection *connection = static_cast<tServerConnection *>(conn);
    std::vector<long> tried;
    for (int walks = 0; walks < 100000 && !ShutdownRequested(); walks++) {
        std::unique_lock<std::mutex> guard(q->lock);
        tAsyncGet *chosen = nullptr;
        time_t taskDue = 0;
        int previous = AG_NEW;
        for (tAsyncGet *e : q->entries) {
            if (e->state != AG_NEW && e->state != AG_DFR) continue;
            if (std::find(tried.begin(), tried.end(), e->handle) != tried.end()) continue;
            if (!e->task) continue;
            time_t due = TaskCancel(q->scheduler, e->task);
            if (due <= 0) continue;  // running, or already gone
            e->task = 0;
            previous = e->state;
            e->state = AG_RUN;
            chosen = e;
            taskDue = due;
            break;
        }
        if (!chosen) break;
        guard.unlock();
        long handle = chosen->handle;
        time_t again = AsyncRun(chosen, connection, taskDue);
        if (again) {
            guard.lock();
            tried.push_back(handle);
            if (previous == AG_NEW && chosen->state == AG_ZOM) again = taskDue;
            else chosen->state = previous;
            (void)ScheduleLocked(chosen, again);
            guard.unlock();
        }
        if (!NntpConnected(&connection->nntp)) break;
    }
    ReleaseConnection(connection, 0);
    return 0;
}

}  // namespace

int AsyncOfferConnection(void *queue, tServerConnection *connection) {
    tAsyncQueue *q = static_cast<tAsyncQueue *>(queue);
    if (!q || !q->open) return 0;
    int task = TaskSchedule(q->scheduler, AvailableTaskBody, q, connection, Now(),
                            &taskCategories[TC_ASYNCAV], connection->server->displayName,
                            TASK_FAIL_IF_FULL | TASK_RUN_AT_SHUTDOWN);
    return task > 0 ? 1 : 0;
}

void AsyncClose(tAsyncQueue *q) {
    std::lock_guard<std::mutex> guard(q->lock);
    FreeEntries(q);
    if (q->summary.lock) {
        (void)RemoveIfEmpty(q->summary.path);
        AppendLogRelease(&q->summary);
    }
    if (q->open) AsyncStoreClose(&q->store);
    q->open = false;
}

int AsyncCount(tAsyncQueue *q) {
    std::lock_guard<std::mutex> guard(q->lock);
    return (int)q->entries.size();
}

