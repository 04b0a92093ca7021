// Asynchronous retrieval against scripted servers: handles, the files of
// "async/", the end states with their explanatory articles, retries after a
// server broke off, zombies, cancellation, resumption from the queue store
// and the external command.
#include "server/retrieve/async.h"
#include "server/retrieve/direct.h"

#include "lib/files.h"
#include "lib/html.h"
#include "server/store/articles.h"
#include "server/store/indices.h"
#include "tests/server/upstream/upstreamfixture.h"
#include "tests/support/fakenntp.h"
#include "tests/support/storeline.h"

#include <sys/socket.h>

#include <atomic>
#include <map>

namespace {

std::string Stuff(const std::string &text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find("\r\n", at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol + 2 - at);
        if (!line.empty() && line[0] == '.') out += ".";
        out += line;
        at = eol == std::string::npos ? text.size() : eol + 2;
    }
    return out;
}

// A server holding articles by number and Message-ID; breaks (the first
// `breaks` ARTICLE commands end half-way with a closed connection).
struct tShelf {
    std::mutex lock;
    std::map<std::string, std::string> byMsgId;   // Message-ID -> article
    std::map<long, std::string> byNumber;         // number -> Message-ID
    int breaks = 0;
};

tFakeNntpScript Serve(std::shared_ptr<tShelf> shelf) {
    return [shelf](int, const std::string &c) -> std::string {
        std::lock_guard<std::mutex> guard(shelf->lock);
        if (c.rfind("GROUP ", 0) == 0) return "211 3 1 9 " + c.substr(6) + "\r\n";
        if (c.rfind("ARTICLE ", 0) != 0) return "500 what?\r\n";
        std::string arg = c.substr(8), msgId = arg;
        long number = 0;
        if (arg[0] != '<') {
            number = atol(arg.c_str());
            if (!shelf->byNumber.count(number)) return "423 no such article\r\n";
            msgId = shelf->byNumber[number];
        }
        if (!shelf->byMsgId.count(msgId)) return "430 no such article\r\n";
        std::string answer = "220 " + std::to_string(number) + " " + msgId + "\r\n" + Stuff(shelf->byMsgId[msgId]);
        if (shelf->breaks > 0) {
            shelf->breaks--;
            return answer.substr(0, answer.size() / 2) + "<close>";
        }
        return answer + ".\r\n";
    };
}

std::string Article(const std::string &msgId, int lines) {
    std::string text = "Path: a!b\r\nFrom: x@y\r\nSubject: big " + msgId + "\r\nMessage-ID: " + msgId + "\r\n\r\n";
    for (int i = 0; i < lines; i++) text += (i % 7 == 0 ? ".dotted line " : "line ") + std::to_string(i) + "\r\n";
    return text;
}

struct AsyncTest : UpstreamFixture {
    tIndices *indices = nullptr;
    tArticles *articles = nullptr;
    std::shared_ptr<tShelf> shelf = std::make_shared<tShelf>();
    std::unique_ptr<tFakeNntp> server;
    tAsyncQueue queue;
    bool queueOpen = false;
    tAsyncDelays savedDelays = asyncDelays;

    void SetUp() override {
        UpstreamFixture::SetUp();
        ASSERT_EQ(mkdir("etc", 0755), 0);
        ASSERT_EQ(mkdir("logs", 0755), 0);
        ASSERT_EQ(mkdir("async", 0755), 0);
        ASSERT_EQ(IndicesCreate(&indices, false, &journal, &articlesStoreOps), E_OK);
        ASSERT_EQ(ArticlesOpen(indices, "alt.bin", &journal, true, &articles, -1), E_OK);
        server = std::make_unique<tFakeNntp>();
        server->SetScript(Serve(shelf));
        LoadIni("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:" + std::to_string(server->port()) + "\n");
    }
    void TearDown() override {
        if (loop.joinable()) StopScheduler();
        if (queueOpen) AsyncClose(&queue);
        IndicesRelease(articles, 0);
        IndicesClose(indices);
        asyncDelays = savedDelays;
        PoolRelease(servers.get());
        server.reset();
        ReleaseServersAndLeave();
    }
    void Open(const char *command = nullptr) {
        ASSERT_EQ(AsyncInit(&queue, &taskScheduler, indices, servers.get(), 1, nullptr, &journal, nullptr, command),
                  E_OK);
        queueOpen = true;
    }
    // The article on the server (number 5 + n) and in the index.
    std::string Put(long number, const std::string &msgId, int lines = 2000) {
        std::string text = Article(msgId, lines);
        {
            std::lock_guard<std::mutex> guard(shelf->lock);
            shelf->byMsgId[msgId] = text;
            shelf->byNumber[number + 100] = msgId;
        }
        std::string line = std::to_string(number + 100) + "\tbig\tx@y\tThu, 10 Dec 2026 12:00:00 +0000\t" + msgId +
                           "\t\t300\t" + std::to_string(lines);
        EXPECT_GE(StoreOverviewLine(indices, articles, &journal, 1, line), 0);
        return text;
    }
    long NumberOf(const std::string &msgId) {
        tArticlesLocked locked(articles);
        tArticleFull full{};
        long n = -1;
        if (ArticlesFindByMsgId(articles, msgId.c_str(), &full) == E_OK) n = full.a->number;
        ArticleFullFree(&full);
        return n;
    }
    int Flags(const std::string &msgId) {
        tArticlesLocked locked(articles);
        tArticleFull full{};
        int f = -1;
        if (ArticlesFindByMsgId(articles, msgId.c_str(), &full) == E_OK) f = full.a->flags;
        ArticleFullFree(&full);
        return f;
    }
    static std::string File(long handle, const char *kind) {
        char name[64];
        snprintf(name, sizeof name, "async/%lx.%s", handle, kind);
        return name;
    }
    bool Done() { return AsyncCount(&queue) == 0; }
    tServer *S() { return ServerAt(servers.get(), 0); }
    int StateOf(long handle) {
        std::lock_guard<std::mutex> guard(queue.lock);
        for (tAsyncGet *e : queue.entries)
            if (e->handle == handle) return e->state;
        return -1;
    }
    // The entry is in state and its task waits (its last run has ended).
    bool Settled(long handle, int state) {
        int task = 0;
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            for (tAsyncGet *e : queue.entries)
                if (e->handle == handle && e->state == state) task = e->task;
        }
        tTaskListing listing;
        TasksList(&taskScheduler, &listing);
        for (auto &t : listing.tasks)
            if (t.handle == task && t.state == TASK_WAIT) return true;
        return false;
    }
    // Moves the scheduler's clock on.
    void Advance(int seconds) {
        clockOffset += seconds;
        SchedulerWake(&taskScheduler);
    }
};

TEST_F(AsyncTest, QueuedArticlesGetConsecutiveHandlesAndEndAsOkFilesByteForByte) {
    Open();
    std::string texts[3];
    long handles[3];
    // A file left of an earlier run keeps its handle from being given again.
    const long first = queue.nextHandle;
    ASSERT_TRUE(WriteWholeFile(File(first, "bad"), "x"));
    for (int i = 0; i < 3; i++) {
        std::string msgId = "<big" + std::to_string(i) + "@x>";
        texts[i] = Put(i + 1, msgId);
        handles[i] = AsyncSchedule(&queue, "alt.bin", NumberOf(msgId), msgId.c_str(), 300000, "big");
        ASSERT_GT(handles[i], 0);
    }
    EXPECT_EQ(handles[0], first + 1);
    EXPECT_EQ(handles[1], handles[0] + 1);
    EXPECT_EQ(handles[2], handles[1] + 1);
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal() << ReadWholeFile(dir / "logs/summary");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ReadWholeFile(dir / File(handles[i], "ok")), texts[i]) << i;
        EXPECT_FALSE(FileExists(File(handles[i], "tmp").c_str()));
        EXPECT_FALSE(FileExists(File(handles[i], "log").c_str()));
        EXPECT_EQ(Flags("<big" + std::to_string(i) + "@x>") & (ART_QUEUED | ART_RETRIEVED), ART_QUEUED | ART_RETRIEVED);
    }
    std::string summary = ReadWholeFile(dir / "logs/summary");
    EXPECT_TRUE(Has(summary, "Article retrieved successfully.")) << summary;
    EXPECT_TRUE(Has(summary, "Message-ID: <big2@x>"));
    AsyncClose(&queue);
    queueOpen = false;
    EXPECT_FALSE(FileExists("etc/async.sq3"));  // nothing left to do
}

// The end states without the article leave an explanatory ".del" article.
TEST_F(AsyncTest, EndStatesWithoutTheArticleWriteTheirReasons) {
    Open();
    Put(1, "<gone@x>");
    struct {
        const char *group;
        long number;
        const char *reason;
    } cases[] = {
        {"no.such.group", 1, "because group does not exist anymore.\r\n"},
        {"alt.bin", 999, "because it does not exist anymore.\r\n"},
    };
    for (auto &c : cases) {
        long handle = AsyncSchedule(&queue, c.group, c.number, "<gone@x>", 10, "subject");
        ASSERT_GT(handle, 0);
        ASSERT_TRUE(Eventually([&] { return FileExists(File(handle, "del").c_str()); }));
        std::string text = ReadWholeFile(dir / File(handle, "del"));
        EXPECT_TRUE(Has(text, "Newsgroups: " + std::string(c.group) + "\r\nMessage-ID: <gone@x>\r\nSubject: subject\r\n"
                                                                      "From: localhost\r\nLines: 2\r\n\r\n"))
            << text;
        EXPECT_TRUE(Has(text, "could not be retrieved asynchronously\r\n" + std::string(c.reason))) << text;
    }
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal() << ReadWholeFile(dir / "logs/summary");
}

// A server that breaks off half-way leaves ".bad"; the entry waits and the
// next attempt (the ordinary retry delay later) delivers.
TEST_F(AsyncTest, BrokenTransferKeepsBadFileAndIsRetried) {
    Open();
    std::string text = Put(1, "<b@x>");
    shelf->breaks = 1;
    long handle = AsyncSchedule(&queue, "alt.bin", NumberOf("<b@x>"), "<b@x>", 10, "s");
    ASSERT_TRUE(Eventually([&] { return Settled(handle, AG_DFR); }));
    std::string bad = ReadWholeFile(dir / File(handle, "bad"));
    EXPECT_FALSE(bad.empty());
    EXPECT_LT(bad.size(), text.size());
    EXPECT_TRUE(Has(ReadWholeFile(dir / "logs/summary"), "Article retrieval failed, will retry."));
    Advance(asyncDelays.failure + 1);
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal() << ReadWholeFile(dir / "logs/summary");
    EXPECT_EQ(ReadWholeFile(dir / File(handle, "ok")), text);
    EXPECT_FALSE(FileExists(File(handle, "bad").c_str()));
}

// An article that the server no longer has (cancelled there) becomes a
// zombie in the index; its entry waits as a zombie, retried by Message-ID
// every zombie delay, until the index drops the article, which ends the
// entry with its explanatory article.
TEST_F(AsyncTest, ArticleGoneFromTheServerWaitsAsZombieUntilTheIndexDropsIt) {
    Open();
    Put(1, "<cx@x>");
    long number = NumberOf("<cx@x>");
    {
        std::lock_guard<std::mutex> guard(shelf->lock);
        shelf->byMsgId.clear();
        shelf->byNumber.clear();
    }
    long handle = AsyncSchedule(&queue, "alt.bin", number, "<cx@x>", 10, "s");
    ASSERT_TRUE(Eventually([&] { return Settled(handle, AG_ZOM); }));
    Advance(asyncDelays.zombieFailure + 1);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> guard(queue.lock);
        return queue.entries.size() == 1 && queue.entries[0]->isZombie;
    }));
    ASSERT_TRUE(Eventually([&] { return Settled(handle, AG_ZOM); }));
    EXPECT_TRUE(Has(server->Commands(), "ARTICLE <cx@x>"));  // tried by Message-ID
    {
        tArticlesLocked locked(articles);
        tArticleFull full{};
        ASSERT_EQ(ArticlesFind(articles, number, 0, &full), E_OK);
        full.a->flags |= ART_HIDDEN | ART_DIRTY;
        ASSERT_EQ(ArticlesSaveArticle(articles, full.a), E_OK);
        ArticleFullFree(&full);
    }
    Advance(asyncDelays.zombieFailure + 1);
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal();
    EXPECT_TRUE(Has(ReadWholeFile(dir / File(handle, "del")), "because it does not exist anymore.\r\n"));
    EXPECT_FALSE(FileExists(File(handle, "bad").c_str()));
}

// A connection that the pool frees is offered to the waiting entries: the
// deferred one is retrieved on it at once, long before its retry is due.
TEST_F(AsyncTest, FreedConnectionServesADeferredEntry) {
    Open();
    std::string text = Put(1, "<av@x>");
    shelf->breaks = 1;
    long handle = AsyncSchedule(&queue, "alt.bin", NumberOf("<av@x>"), "<av@x>", 10, "s");
    ASSERT_TRUE(Eventually([&] { return Settled(handle, AG_DFR); }));
    servers->serverAvailable = AsyncOfferConnection;
    servers->serverAvailableData = &queue;
    tRequester requester{"other", -120, KIND_DIRECT};
    tServerConnection *connection = nullptr;
    ASSERT_EQ(RequestConnection(S(), &requester, &journal, 30, -1, &connection), E_OK);
    ReleaseConnection(connection, 1);
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal();
    EXPECT_EQ(ReadWholeFile(dir / File(handle, "ok")), text);
    EXPECT_TRUE(Has(ReadWholeFile(dir / "logs/summary"), "Using server "));
    StopScheduler();  // the walk has given the connection back
    servers->serverAvailable = nullptr;
}

// An entry whose task starts while it is marked running is an internal
// failure: the journal says so and the program restarts (57).
TEST_F(AsyncTest, TaskOfARunningEntryRestartsTheProgram) {
    Open();
    Put(1, "<p@x>");
    shelf->breaks = 1;
    long handle = AsyncSchedule(&queue, "alt.bin", NumberOf("<p@x>"), "<p@x>", 10, "s");
    ASSERT_TRUE(Eventually([&] { return Settled(handle, AG_DFR); }));
    int task;
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.entries[0]->state = AG_RUN;
        task = queue.entries[0]->task;
    }
    ASSERT_GT(TaskForce(&taskScheduler, task), 0);
    ASSERT_TRUE(Eventually([&] { return shutdownCode.load() != 0; }));
    EXPECT_EQ(shutdownCode.load(), 57);
    std::string journal = Journal();
    EXPECT_TRUE(Has(journal, "Panic: async article retrieval already running!\n"));
    EXPECT_TRUE(Has(journal, "Restarting Mergator internally.\n"));
    EXPECT_EQ(AsyncCount(&queue), 1);  // kept in the store for the next run
}

// Queued by Message-ID only: handed to a zombie task, which asks every
// server by Message-ID.
TEST_F(AsyncTest, MessageIdOnlyEntryIsFetchedAsZombieFromAnyServer) {
    Open();
    std::string text = Article("<z@x>", 10);
    {
        std::lock_guard<std::mutex> guard(shelf->lock);
        shelf->byMsgId["<z@x>"] = text;
    }
    long handle = AsyncSchedule(&queue, "", 0, "<z@x>", 10, "z");
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal() << ReadWholeFile(dir / "logs/summary");
    EXPECT_EQ(ReadWholeFile(dir / File(handle, "ok")), text);
    EXPECT_TRUE(Has(server->Commands(), "ARTICLE <z@x>"));

    // One no server has waits as a zombie and is retried much later.
    long missing = AsyncSchedule(&queue, "", 0, "<nowhere@x>", 10, "n");
    ASSERT_TRUE(Eventually([&] {
        return Settled(missing, AG_ZOM) && Has(ReadWholeFile(dir / "logs/summary"), "Message-ID: <nowhere@x>");
    }));
    EXPECT_FALSE(FileExists(File(missing, "tmp").c_str()));
    EXPECT_FALSE(FileExists(File(missing, "bad").c_str()));  // nothing came: no partial file
}

TEST_F(AsyncTest, CancelEndsAWaitingEntryAndAnswersForUnknownHandles) {
    Open();
    Put(1, "<c@x>");
    shelf->breaks = 100;
    long handle = AsyncSchedule(&queue, "alt.bin", NumberOf("<c@x>"), "<c@x>", 10, "s");
    long byId = AsyncSchedule(&queue, "", 0, "<cid@x>", 10, "s");
    ASSERT_TRUE(Eventually([&] { return Settled(handle, AG_DFR) && Settled(byId, AG_ZOM); }));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    AsyncList(&queue, fds[0], nullptr, 0);
    AsyncCancel(&queue, fds[0], nullptr, 0, handle);
    AsyncCancel(&queue, fds[0], nullptr, 0, byId);
    AsyncCancel(&queue, fds[0], nullptr, 0, handle);
    close(fds[0]);
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = read(fds[1], b, sizeof b)) > 0) got.append(b, (size_t)n);
    close(fds[1]);
    char expected[512];
    snprintf(expected, sizeof expected,
             "HANDLE STATUS GROUP NUMBER SUBJECT\r\n%lx Dfr alt.bin %ld s\r\n%lx Zom None 0 s\r\n"
             "Total: 2 articles 20 bytes\r\n200 Article %ld cancelled.\r\n200 Article %ld cancelled.\r\n"
             "400 Invalid or already downloaded article number %ld.\r\n",
             handle, NumberOf("<c@x>"), byId, handle, byId, handle);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(Has(ReadWholeFile(dir / File(handle, "del")), "because the download has been cancelled.\r\n"));
    EXPECT_TRUE(Has(ReadWholeFile(dir / File(byId, "del")), "Newsgroups: none\r\n"));
    EXPECT_EQ(Flags("<c@x>") & ART_QUEUED, 0);
    EXPECT_TRUE(Done());
}

// The web list: the subject and group escaped, the Cancel form carrying the
// key of the run.
TEST_F(AsyncTest, WebListEscapesTextsAndCarriesTheKey) {
    Open();
    Put(1, "<w@x>");
    shelf->breaks = 100;
    long handle = AsyncSchedule(&queue, "alt.bin", NumberOf("<w@x>"), "<w@x>", 10, "<b>x</b> & \"y\"");
    ASSERT_TRUE(Eventually([&] { return Settled(handle, AG_DFR); }));
    HtmlSetFormKey("0123abcd");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    AsyncList(&queue, fds[0], nullptr, 1);
    HtmlSetFormKey(nullptr);
    close(fds[0]);
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = read(fds[1], b, sizeof b)) > 0) got.append(b, (size_t)n);
    close(fds[1]);
    EXPECT_TRUE(Has(got, "<td>alt.bin</td><td>" + std::to_string(NumberOf("<w@x>")) +
                             "</td><td>&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;</td>"))
        << got;
    EXPECT_TRUE(Has(got, "<form><input type=hidden name=key value=0123abcd><td><input type=submit name=" +
                             std::to_string(handle) + " value=Cancel>"))
        << got;
    AsyncCancel(&queue, -1, nullptr, 0, handle);
    ASSERT_TRUE(Eventually([&] { return Done(); }));
}

// A cancellation while the retrieval runs is answered at once; the running
// attempt, failing, ends the entry as cancelled.
TEST_F(AsyncTest, CancelWhileRunningEndsTheEntryWhenTheAttemptFails) {
    Open();
    Put(1, "<run@x>");
    std::atomic<bool> begun{false};
    server->SetHandler([&](int, const std::string &c) -> tFakeReply {
        if (c.rfind("GROUP ", 0) == 0) return {"211 1 101 101 alt.bin\r\n"};
        if (c.rfind("ARTICLE ", 0) != 0) return tFakeNntp::BuiltIn(c);
        begun = true;
        return {"220 101 <run@x>\r\nPath: x\r\n\r\npart\r\n", false, true};
    });
    int savedTimeout = retrieveCommandTimeout;
    retrieveCommandTimeout = 2;
    long handle = AsyncSchedule(&queue, "alt.bin", NumberOf("<run@x>"), "<run@x>", 10, "s");
    ASSERT_TRUE(Eventually([&] { return begun.load(); }));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    AsyncCancel(&queue, fds[0], nullptr, 0, handle);
    close(fds[0]);
    char b[256];
    ssize_t n = read(fds[1], b, sizeof b - 1);
    close(fds[1]);
    ASSERT_GT(n, 0);
    b[n] = '\0';
    EXPECT_EQ(std::string(b), "200 Article " + std::to_string(handle) + " is being cancelled.\r\n");
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal();
    retrieveCommandTimeout = savedTimeout;
    EXPECT_TRUE(Has(ReadWholeFile(dir / File(handle, "del")), "because the download has been cancelled.\r\n"));
    EXPECT_FALSE(FileExists(File(handle, "ok").c_str()));
}

// The queue store keeps the entries of a run that ended: the next run
// resumes them with their handles and gives new handles above them.
TEST_F(AsyncTest, NextRunResumesStoredEntriesAndContinuesAboveTheirHandles) {
    std::string text = Put(1, "<r@x>");
    {
        tAsyncStore store;
        long next = 1;
        ASSERT_EQ(AsyncStoreOpen(&store, &journal, &next, nullptr, nullptr), E_OK);
        tAsyncStoreRow row{time(nullptr) + 5000, "alt.bin", NumberOf("<r@x>"), "<r@x>", 10, "stored"};
        ASSERT_EQ(AsyncStoreAdd(&store, &row), E_OK);
        AsyncStoreClose(&store);
    }
    Open();
    ASSERT_EQ(AsyncCount(&queue), 1);
    const long stored = queue.entries[0]->handle;
    EXPECT_EQ(queue.nextHandle, stored + 1);
    ASSERT_EQ(AsyncResume(&queue), E_OK);
    Put(2, "<n@x>");
    EXPECT_EQ(AsyncSchedule(&queue, "alt.bin", NumberOf("<n@x>"), "<n@x>", 10, "new"), stored + 1);
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal() << ReadWholeFile(dir / "logs/summary");
    EXPECT_EQ(ReadWholeFile(dir / File(stored, "ok")), text);
    EXPECT_TRUE(Has(Journal(), "Remain 1 async gets to process."));
}

// The external command gets the full path of the ".tmp" file as one
// argument, whatever the work directory's name holds.
TEST_F(AsyncTest, ExternalCommandReceivesThePathAsOneArgument) {
    std::string odd = dir / "work dir 'q' $HOME";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(chdir(odd.c_str()), 0);
    ASSERT_EQ(mkdir("etc", 0755), 0);
    ASSERT_EQ(mkdir("logs", 0755), 0);
    ASSERT_EQ(mkdir("async", 0755), 0);
    ASSERT_EQ(mkdir("connect", 0755), 0);
    ASSERT_TRUE(WriteWholeFile(dir / "record.sh", "printf '%s|' \"$#\" \"$@\" > \"$(dirname \"$0\")/args\"\nexit 3\n"));
    std::string command = "sh " + (dir / "record.sh");
    // The work directory of the run is odd; the index cache stays where it is.
    Open(command.c_str());
    EXPECT_EQ(queue.quoteWorkDir, 1);
    std::string text = Article("<e@x>", 3);
    {
        std::lock_guard<std::mutex> guard(shelf->lock);
        shelf->byMsgId["<e@x>"] = text;
    }
    long handle = AsyncSchedule(&queue, "", 0, "<e@x>", 10, "e");
    ASSERT_TRUE(Eventually([&] { return Done(); })) << Journal() << ReadWholeFile(dir / "logs/summary");
    char tmp[64];
    snprintf(tmp, sizeof tmp, "async/%lx.tmp", handle);
    EXPECT_EQ(ReadWholeFile(dir / "args"), "1|" + odd + "/" + tmp + "|");
    EXPECT_EQ(ReadWholeFile(odd + "/" + File(handle, "ok")), text);
    EXPECT_TRUE(Has(ReadWholeFile(odd + "/logs/summary"), "/async/" + std::string(tmp + 6) + "\"' returned 3 ("));
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
}

}  // namespace
