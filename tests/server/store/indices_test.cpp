/*
 * Exercises the index cache: lookups that create, share or wait on entries, the delayed
 * sync-and-free task queued on last release, inline release, failed and handed-over loads, range
 * reads from index files, the report, close and compaction. The fake store ops count syncs and
 * frees and let a test mark an entry modified or failing. tFakeTasks stands in for the scheduler,
 * so a test starts and finishes the queued SyncFreeTask by hand. SetUp moves into a fresh temp
 * directory, opens the journal, and wires the fake store and task ops into a new tIndices before
 * any lookup.
 */
#include "server/store/indices.h"

#include "lib/tasks.h"
#include "server/store/db.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A store that only records what the cache asks of it.
struct tFakeEntry : tIndexEntry {
    // Read by FakeModified and cleared only by a successful FakeSync; tests set it to get the
    // shorter due time.
    std::atomic<bool> modified{false};
    // Makes FakeSync return E_SQL_FAILED and leave modified set, so the entry stays dirty.
    std::atomic<bool> syncFails{false};
    // Counts every FakeSync call, whether it failed or not.
    std::atomic<int> syncs{0};
};

// Counts FakeFree calls. It is atomic because lookup threads and the real scheduler also free
// entries, and SetUp resets it after the cache is created.
std::atomic<int> freedCount{0};

tIndexEntry *FakeAllocate() { return new tFakeEntry(); }
void FakeFree(tIndexEntry *e, tLog *) {
    freedCount++;
    delete static_cast<tFakeEntry *>(e);
}
tFakeEntry *Fake(tIndexEntry *e) {
    // Aborts on null instead of casting it, so a callback that is given no entry stops the run.
    if (!e) abort();
    return static_cast<tFakeEntry *>(e);
}
tDiag FakeSync(tIndexEntry *e) {
    Fake(e)->syncs++;
    if (Fake(e)->syncFails) return E_SQL_FAILED;
    Fake(e)->modified = false;
    return E_OK;
}
bool FakeModified(tIndexEntry *e) { return Fake(e)->modified; }
// A fixed range of 10..20 with count 11 lets a test tell an answer from a loaded entry (high 20)
// from one read out of a file.
void FakeRange(tIndexEntry *, long *low, long *high, long *count) {
    *low = 10;
    *high = 20;
    *count = 11;
}
// FakeModified fills two slots of the table, so both of those questions get the same modified
// flag.
const tIndexStoreOps fakeStore = {FakeAllocate, FakeFree, FakeSync, FakeModified, FakeModified, FakeRange};

// A scheduler whose tasks run only when the test says so.
struct tFakeTasks {
    // One scheduled call: its handle, the entry and generation the cache passed in, and its due
    // time.
    struct tTask {
        int handle;
        tIndexEntry *entry;
        long generation;
        time_t due;
    };
    std::mutex lock;
    std::vector<tTask> pending;
    int running = 0;  // handle of the task now running
    // Handles start at 1 and only grow, so 0 never names a task and running == 0 means nothing is
    // running.
    int lastHandle = 0;
    // Makes Schedule fail with -1 so that tests can force the cache to sync and free inline.
    bool refuse = false;

    // Appends under the lock and returns the new handle; the first call returns 1.
    static int Schedule(void *context, tIndexEntry *entry, long generation, time_t due) {
        auto *self = (tFakeTasks *)context;
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->refuse) return -1;
        self->pending.push_back({++self->lastHandle, entry, generation, due});
        return self->lastHandle;
    }
    static long Cancel(void *context, int handle) {
        auto *self = (tFakeTasks *)context;
        std::lock_guard<std::mutex> guard(self->lock);
        // Three answers: -1 when the task is running, its due time when it was still pending and
        // is now removed, 0 when the handle is unknown.
        if (handle == self->running) return -1;
        for (size_t i = 0; i < self->pending.size(); i++)
            if (self->pending[i].handle == handle) {
                long due = self->pending[i].due;
                self->pending.erase(self->pending.begin() + i);
                return due;
            }
        return 0;
    }
    // Takes the first pending task out and marks it running.
    tTask Start() {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_FALSE(pending.empty());
        tTask t = pending.front();
        pending.erase(pending.begin());
        running = t.handle;
        return t;
    }
    // Ends the running task; a returned time puts it back under its handle.
    void Finish(tTask t, time_t again) {
        std::lock_guard<std::mutex> guard(lock);
        running = 0;
        // A rescheduled task keeps its handle, so a later Cancel still finds it.
        if (again) pending.push_back({t.handle, t.entry, t.generation, again});
    }
    // Runs the oldest pending task the way the scheduler would. A nonzero result is when to run it
    // again, and 0 means it is done.
    time_t RunFirst() {
        tTask t = Start();
        time_t again = SyncFreeTask(t.entry, t.generation);
        Finish(t, again);
        return again;
    }
    // Passes this as the context of both callbacks, so the fixture's tFakeTasks must outlive the
    // cache's use of them.
    tIndexTaskOps Ops() { return {Schedule, Cancel, this}; }
};

struct IndicesTest : ::testing::Test {
    tTempDir dir;
    std::string savedCwd;
    tLog log{};
    tIndices *indices = nullptr;
    tFakeTasks tasks;

    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd = cwd;
        // Relative paths such as "journal", "index2/" and "logs" then land in the temp directory;
        // TearDown moves back.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_EQ(LogOpen(&log, "journal", 1000000), E_OK);
        ASSERT_EQ(IndicesCreate(&indices, false, &log, &fakeStore), E_OK);
        tIndexTaskOps ops = tasks.Ops();
        IndicesSetTasks(indices, &ops);
        freedCount = 0;
    }
    void TearDown() override {
        IndicesClose(indices);
        LogClose(&log);
        ASSERT_EQ(chdir(savedCwd.c_str()), 0);
    }

    // Opens name the way the group index does, loading it when asked to.
    tIndexEntry *Open(const char *name, bool modified = false) {
        tIndexEntry *e = nullptr;
        // Lookup results as used here: a negative diag on error, 0 when the entry is absent (the
        // caller adds it), 1 when this caller must load it, 2 when it is found loaded.
        int found = IndicesLookup(indices, name, &e, -1);
        EXPECT_GE(found, 0) << DiagText(found);
        if (found == 0) {
            EXPECT_EQ(IndicesAddEntry(indices, name, &e), E_OK);
            // After a lookup returns 0 the cache lock is still held through IndicesAddEntry, so it
            // must be released here.
            IndicesUnlock(indices);
        }
        // Only callers that got 0 or 1 own the load, so only they mark the entry loaded and not
        // failed.
        if (found < 2 && e) SetLoadState(e, false, true);
        if (e && modified) Fake(e)->modified = true;
        return e;
    }

    // users is guarded by the cache lock, not by the entry's stateLock.
    int Users(tIndexEntry *e) {
        std::lock_guard<std::mutex> guard(indices->lock);
        return e->users;
    }
};

int StateOf(tIndexEntry *e) {
    std::lock_guard<std::mutex> guard(e->stateLock);
    return e->state;
}

// Waits (bounded) until the entry has n waiters.
void AwaitWaiters(tIndexEntry *e, int n) {
    // 20000 rounds of 1 ms bound the wait at about 20 seconds.
    for (int i = 0; i < 20000; i++) {
        {
            std::lock_guard<std::mutex> guard(e->stateLock);
            if (e->waiters >= n) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "waiters never reached " << n;
}

// Empty and null names give E_NULL_GROUP_NAME. A trailing dot, separators, wildcards, quotes,
// pipes, angle brackets or a tab give E_BAD_GROUP_NAME.
TEST_F(IndicesTest, NamesAreChecked) {
    tIndexEntry *e;
    EXPECT_EQ(IndicesLookup(indices, "", &e, -1), E_NULL_GROUP_NAME);
    EXPECT_EQ(IndicesLookup(indices, nullptr, &e, -1), E_NULL_GROUP_NAME);
    for (const char *bad : {"alt.test.", "a:b", "a/b", "a\\b", "a*", "a?", "a,b", "a;b", "a|b", "a\"b", "a<b", "a\tb"})
        EXPECT_EQ(IndicesLookup(indices, bad, &e, -1), E_BAD_GROUP_NAME) << bad;
}

TEST_F(IndicesTest, ConcurrentOpenersShareOneEntry) {
    tIndexEntry *first;
    ASSERT_EQ(IndicesLookup(indices, "alt.test", &first, -1), 0);
    ASSERT_EQ(IndicesAddEntry(indices, "alt.test", &first), E_OK);
    IndicesUnlock(indices);

    auto second = std::async(std::launch::async, [&] {
        tIndexEntry *e = nullptr;
        // A different spelling must reach the same entry, so the names are compared without regard
        // to case.
        int found = IndicesLookup(indices, "ALT.Test", &e, -1);
        return std::make_pair(found, e);
    });
    // Waits until the second thread is blocked, so that the load-state change is what wakes it.
    AwaitWaiters(first, 1);
    SetLoadState(first, false, true);  // the first opener has loaded it
    auto [found, e] = second.get();
    EXPECT_EQ(found, 2);
    EXPECT_EQ(e, first);
    EXPECT_EQ(Users(first), 2);
    IndicesRelease(e, 0);
    IndicesRelease(first, 0);
    // Only the last of the two releases queues a task, and nothing is freed yet.
    EXPECT_EQ(tasks.pending.size(), 1u);
    EXPECT_EQ(freedCount, 0);
}

// A modified entry is due in 2 s and an unmodified one in 5 s. The first run syncs and asks to run
// again; the second run frees.
TEST_F(IndicesTest, LastReleaseSchedulesSyncThenFree) {
    tIndexEntry *e = Open("g", true);
    time_t before = time(nullptr);
    IndicesRelease(e, 0);
    ASSERT_EQ(tasks.pending.size(), 1u);
    EXPECT_GE(tasks.pending[0].due, before + 2);  // modified: 2 seconds
    EXPECT_LE(tasks.pending[0].due, time(nullptr) + 2);
    EXPECT_EQ(Users(e), 1);  // the task holds the last reference

    EXPECT_NE(tasks.RunFirst(), 0);  // synced, asks to free later
    EXPECT_EQ(Fake(e)->syncs, 1);
    EXPECT_EQ(freedCount, 0);
    // After the sync the entry is loaded and no longer busy.
    EXPECT_EQ(StateOf(e) & (INDEX_BUSY | INDEX_LOADED), INDEX_LOADED);
    EXPECT_EQ(tasks.RunFirst(), 0);  // not modified any more: freed
    EXPECT_EQ(freedCount, 1);

    e = Open("h");
    IndicesRelease(e, 0);
    ASSERT_EQ(tasks.pending.size(), 1u);
    EXPECT_GE(tasks.pending[0].due, before + 5);  // unmodified: 5 seconds
}

// A lookup while the task is still pending cancels it and takes over its reference, so users stays
// at 1 and no sync happens.
TEST_F(IndicesTest, NewUserCancelsThePendingTask) {
    tIndexEntry *e = Open("g", true);
    IndicesRelease(e, 0);
    ASSERT_EQ(tasks.pending.size(), 1u);

    tIndexEntry *again = nullptr;
    EXPECT_EQ(IndicesLookup(indices, "g", &again, -1), 2);
    EXPECT_EQ(again, e);
    EXPECT_TRUE(tasks.pending.empty());
    EXPECT_EQ(Users(e), 1);  // took over the task's reference
    EXPECT_EQ(Fake(e)->syncs, 0);

    IndicesRelease(e, 0);  // a new task for the new last user
    EXPECT_EQ(tasks.pending.size(), 1u);
    EXPECT_EQ(freedCount, 0);
}

// Cancel answers -1 for a running task, so the lookup takes a reference of its own. The running
// SyncFreeTask, called with its old generation, then only drops its reference.
TEST_F(IndicesTest, NewUserSupersedesARunningTask) {
    tIndexEntry *e = Open("g");
    IndicesRelease(e, 0);
    tFakeTasks::tTask t = tasks.Start();  // the task is running but has not looked yet

    tIndexEntry *again = nullptr;
    EXPECT_EQ(IndicesLookup(indices, "g", &again, -1), 2);
    EXPECT_EQ(Users(e), 2);

    EXPECT_EQ(SyncFreeTask(t.entry, t.generation), 0);  // superseded: only drops its reference
    tasks.Finish(t, 0);
    EXPECT_EQ(Users(e), 1);
    EXPECT_EQ(freedCount, 0);

    IndicesRelease(again, 0);
    ASSERT_EQ(tasks.pending.size(), 1u);
    EXPECT_EQ(tasks.RunFirst(), 0);
    EXPECT_EQ(freedCount, 1);
}

// Raising users directly leaves the task in place. When it runs it sees the other user, drops its
// reference and returns 0 without freeing.
TEST_F(IndicesTest, TaskSeeingOtherUsersLeavesTheEntry) {
    tIndexEntry *e = Open("g");
    IndicesRelease(e, 0);
    // A reference taken without a lookup (as the report does) does not cancel.
    {
        std::lock_guard<std::mutex> guard(indices->lock);
        e->users++;
    }
    EXPECT_EQ(tasks.RunFirst(), 0);
    EXPECT_EQ(Users(e), 1);
    EXPECT_EQ(freedCount, 0);
    // Mode 2 syncs and frees at once when the last reference goes.
    IndicesRelease(e, 2);
    EXPECT_EQ(freedCount, 1);
}

// Mode 2 and a refused Schedule both sync and free before IndicesRelease returns.
TEST_F(IndicesTest, ImmediateReleaseSyncsAndFreesBeforeReturning) {
    tIndexEntry *e = Open("g", true);
    IndicesRelease(e, 2);
    EXPECT_EQ(freedCount, 1);
    EXPECT_TRUE(tasks.pending.empty());

    // A full category runs it at once as well.
    tasks.refuse = true;
    e = Open("h", true);
    IndicesRelease(e, 0);
    EXPECT_EQ(freedCount, 2);
}

// With syncs always failing and no scheduler, the entry is still freed once and the loss is
// journaled.
TEST_F(IndicesTest, SyncThatKeepsFailingDoesNotSpinInline) {
    tasks.refuse = true;
    tIndexEntry *e = Open("g", true);
    Fake(e)->syncFails = true;
    IndicesRelease(e, 2);
    EXPECT_EQ(freedCount, 1);
    EXPECT_NE(ReadWholeFile("journal").find("Group g not saved.\n"), std::string::npos);
}

// SetLoadState(first, true, false) marks the load failed. Both waiters then get
// E_INDEX_NOT_LOADED, and the release in mode 1 frees the entry.
TEST_F(IndicesTest, FailedLoadReachesEveryWaiter) {
    tIndexEntry *first;
    ASSERT_EQ(IndicesLookup(indices, "g", &first, -1), 0);
    ASSERT_EQ(IndicesAddEntry(indices, "g", &first), E_OK);
    IndicesUnlock(indices);
    auto open = [&] {
        tIndexEntry *e;
        return IndicesLookup(indices, "g", &e, -1);
    };
    auto w1 = std::async(std::launch::async, open);
    auto w2 = std::async(std::launch::async, open);
    AwaitWaiters(first, 2);
    SetLoadState(first, true, false);
    IndicesRelease(first, 1);
    EXPECT_EQ(w1.get(), E_INDEX_NOT_LOADED);
    EXPECT_EQ(w2.get(), E_INDEX_NOT_LOADED);
    EXPECT_EQ(freedCount, 1);
    // The list's head points to itself when no entry is left.
    EXPECT_EQ(indices->list.next, &indices->list);
}

// Neither loaded nor failed hands the load to exactly one waiter, whose lookup returns 1.
TEST_F(IndicesTest, LoadHandedToOneWaiter) {
    tIndexEntry *first;
    ASSERT_EQ(IndicesLookup(indices, "g", &first, -1), 0);
    ASSERT_EQ(IndicesAddEntry(indices, "g", &first), E_OK);
    IndicesUnlock(indices);
    auto waiter = std::async(std::launch::async, [&] {
        tIndexEntry *e;
        return IndicesLookup(indices, "g", &e, -1);
    });
    AwaitWaiters(first, 1);
    SetLoadState(first, false, false);  // not loaded, not failed: the waiter loads
    EXPECT_EQ(waiter.get(), 1);
    IndicesRelease(first, 0);  // the waiter still holds it
    EXPECT_EQ(freedCount, 0);
    SetLoadState(first, false, true);

    // Handed over before anybody waited: the next opener takes it at once.
    tIndexEntry *second;
    // Here the state is set before anyone waits, so the next lookup returns 1 straight away.
    ASSERT_EQ(IndicesLookup(indices, "h", &second, -1), 0);
    ASSERT_EQ(IndicesAddEntry(indices, "h", &second), E_OK);
    IndicesUnlock(indices);
    SetLoadState(second, false, false);
    tIndexEntry *e;
    EXPECT_EQ(IndicesLookup(indices, "h", &e, -1), 1);
    IndicesRelease(e, 0);
    IndicesRelease(first, 0);
    IndicesRelease(second, 0);
}

// The wait watches pair[0]. Readable data keeps the waiter waiting, while end-of-stream ends the
// wait with E_INDEX_NOT_LOADED and drops the waiter's reference.
TEST_F(IndicesTest, ClosedWatchSocketEndsTheWait) {
    tIndexEntry *first;
    ASSERT_EQ(IndicesLookup(indices, "g", &first, -1), 0);
    ASSERT_EQ(IndicesAddEntry(indices, "g", &first), E_OK);
    IndicesUnlock(indices);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto waiter = std::async(std::launch::async, [&] {
        tIndexEntry *e;
        return IndicesLookup(indices, "g", &e, pair[0]);
    });
    AwaitWaiters(first, 1);
    ASSERT_EQ(write(pair[1], "x", 1), 1);  // the client's next command: it still waits
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(shutdown(pair[1], SHUT_WR), 0);  // the client leaves
    EXPECT_EQ(waiter.get(), E_INDEX_NOT_LOADED);
    EXPECT_EQ(Users(first), 1);
    SetLoadState(first, false, true);
    IndicesRelease(first, 1);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(IndicesTest, ReadRangeFromFilesWithoutKeepingThemOpen) {
    // Builds a database under index2 with articles numbered low..high; low > high, as in (1, 0),
    // leaves the table empty.
    auto makeIndex = [](const char *name, int low, int high) {
        tDb db;
        ASSERT_EQ(DbOpen(&db, (std::string("index2/") + name).c_str(), nullptr,
                         "CREATE TABLE articles (number INTEGER PRIMARY KEY, subject TEXT);"),
                  E_OK);
        for (int i = low; i <= high; i++)
            ASSERT_EQ(DbExec(&db, ("INSERT INTO articles VALUES(" + std::to_string(i) + ",'s');").c_str()), E_OK);
        ASSERT_EQ(DbCommitClose(&db), E_OK);
    };
    makeIndex("Alt.Full", 5, 9);
    makeIndex("alt.empty", 1, 0);
    struct {
        const char *name;
        bool missingOk;
        tDiag diag;
        long low, high, count;
    } cases[] = {
        {"alt.full", false, E_OK, 5, 9, 5},  // found under another spelling
        {"alt.empty", false, E_OK, 1, 1000, 1000},
        {"alt.missing", true, E_OK, 1, 1000, 1000},
        {"alt.missing", false, E_FILE_MISSING, 0, 0, 0},
    };
    // Each case reads the range straight from the file, without a cache entry.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        long low = 0, high = 0, count = 0;
        ASSERT_EQ(IndicesReadRange(indices, c.name, &low, &high, &count, c.missingOk, -1), c.diag);
        if (c.diag == E_OK) {
            EXPECT_EQ(low, c.low);
            EXPECT_EQ(high, c.high);
            EXPECT_EQ(count, c.count);
        }
    }
    // Range reads keep no entries, and a missing file is not created by the read.
    EXPECT_EQ(indices->list.next, &indices->list);  // nothing kept
    EXPECT_FALSE(std::filesystem::exists("index2/alt.missing"));

    // A loaded entry is answered by FakeRange, so high is 20 rather than anything from a file.
    tIndexEntry *e = Open("alt.loaded");  // a loaded entry answers from memory
    long low, high, count;
    ASSERT_EQ(IndicesReadRange(indices, "alt.loaded", &low, &high, &count, false, -1), E_OK);
    EXPECT_EQ(high, 20);
    IndicesRelease(e, 2);
}

int AppendText(void *output, tLog *, const char *text) {
    *(std::string *)output += text;
    return 0;
}
// The counter is 0 on the first call only, so the header write succeeds and the first row fails.
int FailAfterHeader(void *output, tLog *, const char *) { return (*(int *)output)++ ? -1 : 0; }

TEST_F(IndicesTest, ReportListsEntriesWithFlags) {
    tIndexEntry *a = Open("alt.a", true);
    tIndexEntry *b = Open("alt.b");
    tIndexEntry *b2 = Open("alt.b");
    std::string text;
    ASSERT_EQ(IndicesReportTo(indices, AppendText, &text, nullptr, false), E_OK);
    // Each row shows users, the article count 11 from FakeRange, waiters, flags and name; alt.b (2
    // users, L) comes before alt.a.
    EXPECT_EQ(text,
              "USR ARTICLES WAIT FLAGS NAME\r\n"
              "2   11          0 L     alt.b\r\n"
              "1   11          0 TLM   alt.a\r\n");
    std::string html;
    ASSERT_EQ(IndicesReportTo(indices, AppendText, &html, nullptr, true), E_OK);
    EXPECT_NE(html.find("Accessed news-groups"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>1</td><td>11</td><td>0</td><td>TLM</td><td>alt.a</td></tr>\r\n</table>\r\n"),
              std::string::npos);
    int writes = 0;
    // A failing writer ends the report with E_CLIENT_DISCONNECTED, and the user counts are
    // unchanged afterwards.
    EXPECT_EQ(IndicesReportTo(indices, FailAfterHeader, &writes, nullptr, false), E_CLIENT_DISCONNECTED);
    EXPECT_EQ(Users(a), 1);
    EXPECT_EQ(Users(b), 2);
    IndicesRelease(a, 0);
    IndicesRelease(b, 0);
    IndicesRelease(b2, 0);
}

// Close syncs and frees both the released entry and the one still in use, and only the failed sync
// of alt.b is journaled.
TEST_F(IndicesTest, CloseSyncsWhatIsLeft) {
    tIndexEntry *a = Open("alt.a", true);
    tIndexEntry *b = Open("alt.b", true);
    Fake(b)->syncFails = true;
    IndicesRelease(a, 0);
    (void)b;  // still in use at shutdown
    IndicesClose(indices);
    indices = nullptr;
    EXPECT_EQ(freedCount, 2);
    std::string journal = ReadWholeFile("journal");
    EXPECT_NE(journal.find("Group alt.b not saved.\n"), std::string::npos);
    EXPECT_EQ(journal.find("Group alt.a not saved."), std::string::npos);
}

TEST_F(IndicesTest, CompactTaskReadsEveryIndexButJournals) {
    // Without a logs directory the task asks to run again within 1 to 2 seconds.
    EXPECT_GE(CompactTask(indices), time(nullptr) + 1);  // no "logs": soon again
    EXPECT_LE(CompactTask(indices), time(nullptr) + 2);
    std::filesystem::create_directory("logs");
    ASSERT_TRUE(WriteWholeFile("index2/alt.bad", std::string(4096, 'x')));
    ASSERT_TRUE(WriteWholeFile("index2/alt.bad-journal", "j"));
    ASSERT_TRUE(WriteWholeFile("index2/ blank", "j"));
    // With logs present, it is expected to journal the bad file and skip both the -journal file
    // and the name starting with a space, then wait at least 17990 s.
    time_t again = CompactTask(indices);
    EXPECT_GE(again, time(nullptr) + 17990);
    EXPECT_NE(ReadWholeFile("logs/compact").find("Compacting datasets.\n"), std::string::npos);
    std::string journal = ReadWholeFile("journal");
    EXPECT_NE(journal.find("index2/alt.bad"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("-journal"), std::string::npos);
    EXPECT_EQ(journal.find("blank"), std::string::npos);
}

// Puts the scheduler's clock 60 s ahead, so the 2 s and 5 s due times have already passed.
time_t ClockAheadByAMinute() { return time(nullptr) + 60; }

TEST_F(IndicesTest, SystemSchedulerRunsTheSyncFreeTask) {
    ASSERT_EQ(TasksInit(), E_OK);
    taskScheduler.now = ClockAheadByAMinute;  // every sync/free is due at once
    std::thread loop([] { SchedulerRun(&taskScheduler); });
    IndicesUseScheduler(indices, &taskScheduler);

    tIndexEntry *e = Open("alt.sched", true);
    IndicesRelease(e, 0);
    // Polls for up to 20 s (2000 × 10 ms) for the scheduler thread to free the entry.
    for (int i = 0; i < 2000 && freedCount == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(freedCount, 1);
    EXPECT_GT(CompactTaskSchedule(indices, &taskScheduler, time(nullptr) + 3600), 0);

    // The loop is stopped before the join, and the pool is drained before TasksRelease, so no task
    // is left running once the scheduler is released.
    SchedulerStop(&taskScheduler);
    loop.join();
    PoolWaitAll(&taskPool);
    TasksRelease();
}

}  // namespace
