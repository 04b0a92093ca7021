// The connection pool: deadline order, reuse of idle connections, idle and
// keep-alive tasks, failed connects, reconnection, shutdown and reports.
#include "server/upstream/pool.h"

#include "tests/server/upstream/upstreamfixture.h"
#include "tests/support/fakenntp.h"

#include <barrier>
#include <vector>

namespace {

// Each helper reads pool state under Server()->lock, the same lock the pool itself holds while
// changing that state.
struct PoolFixture : UpstreamFixture {
    int ActiveRequests() {
        std::lock_guard<std::mutex> guard(Server()->lock);
        int n = 0;
        // activeServerRequests is the head of a circular list: the walk starts at its next entry
        // and stops when it comes back to the head, so an empty list counts 0.
        for (tDlink *l = Server()->activeServerRequests.next; l != &Server()->activeServerRequests; l = l->next) n++;
        return n;
    }
    int Connections() {
        std::lock_guard<std::mutex> guard(Server()->lock);
        return Server()->connections;
    }
    void Advance(long seconds) {
        // Moves the fixture clock forward without real waiting, then wakes the scheduler so the
        // pool's timed tasks run again and see the later time.
        clockOffset += seconds;
        SchedulerWake(&taskScheduler);
    }
};

// The second field orders waiters: the deadline test below shows direct (-120) served before
// explore (120), even though direct asks last.
const tRequester direct{"direct", -120, KIND_DIRECT};
const tRequester explore{"explore", 120, KIND_EXPLORE};

TEST_F(PoolFixture, RequestsAreServedInDeadlineOrderWithinTheConnectionLimit) {
    tFakeNntp fake({"200 hi"});
    // With the default of 4 connections per server, an adjustment of -2 leaves a limit of 2; the
    // two connections held next use it all up.
    LoadServer(fake.port(), "adjustMaxConnections=-2\n");
    tServerConnection *held[2];
    // Both allowed connections are held here, so every later request has to queue until one of
    // them is released.
    for (auto &sc : held) ASSERT_EQ(RequestConnection(Server(), &direct, &journal, 60, -1, &sc), E_OK);

    std::mutex lock;
    std::vector<std::string> order;
    std::vector<std::thread> threads;
    auto ask = [&](const tRequester *who, std::string name) {
        // who and name are captured by value because ask returns before the thread runs; the
        // thread's copy of name keeps r.name's c_str pointer valid for as long as the thread
        // lives.
        threads.emplace_back([&, who, name] {
            tServerConnection *sc = nullptr;
            tRequester r = *who;
            r.name = name.c_str();
            ASSERT_EQ(RequestConnection(Server(), &r, &journal, 120, -1, &sc), E_OK);
            {
                std::lock_guard<std::mutex> g(lock);
                order.push_back(name);
            }
            ReleaseConnection(sc, 0);
        });
    };
    for (int i = 0; i < 3; i++) {
        ask(&explore, "explore" + std::to_string(i));
        // Each explore request must be in the queue before the next one is made, so the three of
        // them arrive in a known order with equal deadlines.
        ASSERT_TRUE(Eventually([&] { return ActiveRequests() == i + 1; }));
    }
    ask(&direct, "direct");
    ASSERT_TRUE(Eventually([&] { return ActiveRequests() == 4; }));
    // No third connection is opened for them.
    EXPECT_EQ(fake.Accepted(), 2);
    // Only one connection is freed, and each served thread releases it again after recording its
    // name, so that single connection passes down the queue: direct first, then the explores in
    // the order they arrived.
    ReleaseConnection(held[0], 0);
    for (auto &t : threads) t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"direct", "explore0", "explore1", "explore2"}));
    ReleaseConnection(held[1], 0);
    // All four waiters were served by the two existing connections; no connect was made for them.
    EXPECT_EQ(fake.Accepted(), 2);
}

TEST_F(PoolFixture, IdleConnectionIsReusedThenClosedAfterItsIdleTime) {
    tFakeNntp fake({"200 hi"});
    LoadServer(fake.port());
    tServerConnection *sc = nullptr, *again = nullptr;
    ASSERT_EQ(RequestConnection(Server(), &direct, &journal, 60, -1, &sc), E_OK);
    // One command is sent so the connection carries traffic that shows up in the statistics
    // checked at the end.
    ASSERT_GT(SendCommand(&sc->nntp, "STAT\r\n"), 0);
    char line[256];
    ASSERT_GT(ReadResponse(&sc->nntp, line, sizeof line, 10, "STAT response"), 0);
    ReleaseConnection(sc, 0);
    // No one was waiting, so the released connection goes to the idle list.
    EXPECT_EQ(sc->status, SC_IDLE);
    // Served at once with the same connection, no connect task.
    ASSERT_EQ(RequestConnection(Server(), &explore, &journal, 60, -1, &again), E_OK);
    EXPECT_EQ(again, sc);
    // usedTimes counts how often the connection has been lent out: once to direct and once to
    // explore.
    EXPECT_EQ(again->usedTimes, 2);
    EXPECT_EQ(again->status, SC_ACTIVE);
    // The kind follows the current holder, not the first requester.
    EXPECT_EQ(again->kind, KIND_EXPLORE);
    EXPECT_EQ(fake.Accepted(), 1);
    ReleaseConnection(again, 0);
    // 301 fake seconds is past the idle time, so the idle task closes the connection with QUIT.
    Advance(301);
    ASSERT_TRUE(Eventually([&] { return Connections() == 0; }));
    EXPECT_TRUE(Has(Journal(), "Closing idle ("));
    EXPECT_EQ(fake.Commands(), "STAT\nQUIT\n");
    // Its traffic went into the server's statistics.
    EXPECT_EQ(Server()->dynamic->bytesSent, 12);
    EXPECT_GT(Server()->dynamic->bytesReceived, 20);
    // The maximum equals the total because a single connection carried all the traffic.
    EXPECT_EQ(Server()->dynamic->maxBytesSent, 12);
}

TEST_F(PoolFixture, KeptAliveConnectionIsRefreshedThenClosedWhenUnusedTooLong) {
    tFakeNntp fake({"200 hi"});
    // With keepAlive=1, a released connection is kept alive instead of merely idle.
    LoadServer(fake.port(), "keepAlive=1\n");
    tServerConnection *sc = nullptr;
    ASSERT_EQ(RequestConnection(Server(), &direct, &journal, 60, -1, &sc), E_OK);
    ReleaseConnection(sc, 0);
    EXPECT_EQ(sc->status, SC_KEPT_ALIVE);
    // After 61 fake seconds the keep-alive task refreshes the connection by sending MODE READER.
    Advance(61);
    ASSERT_TRUE(Eventually([&] { return fake.Commands() == "MODE READER\n"; }));
    // After the refresh the connection must be back in the idle list and still marked kept alive,
    // ready to be lent again.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(Server()->lock);
        return DlinkInList(&Server()->idleConnections) && sc->status == SC_KEPT_ALIVE;
    }));
    {
        std::lock_guard<std::mutex> g(Server()->lock);
        // lastUse is moved 1000 seconds back, under the pool lock, so the next keep-alive round
        // finds the connection unused too long and closes it instead of refreshing it.
        sc->lastUse -= 1000;
    }
    Advance(61);
    ASSERT_TRUE(Eventually([&] { return Connections() == 0; }));
    // One MODE READER for each round, then the QUIT sent on closing.
    EXPECT_EQ(fake.Commands(), "MODE READER\nMODE READER\nQUIT\n");
}

TEST_F(PoolFixture, BrokenConversationIsReconnectedOnceThenTheFailureReported) {
    tFakeNntp fake({"200 hi"}, 1);  // every connection drops at its second command
    LoadServer(fake.port());
    tServerConnection *sc = nullptr;
    ASSERT_EQ(RequestConnection(Server(), &direct, &journal, 60, -1, &sc), E_OK);
    char line[256];
    ASSERT_GT(SendCommand(&sc->nntp, "STAT 1\r\n"), 0);
    ASSERT_GT(ReadResponse(&sc->nntp, line, sizeof line, 10, "STAT response"), 0);
    (void)SendCommand(&sc->nntp, "STAT 2\r\n");
    EXPECT_EQ(ReadResponse(&sc->nntp, line, sizeof line, 10, "STAT response"), E_CLOSED_BY_PEER);
    // Reconnect and repeat the command.
    ASSERT_EQ(Reconnect(&sc->nntp, 60, -1, &direct), E_OK);
    EXPECT_EQ(sc->nntp.reconnects, 1);
    ASSERT_GT(SendCommand(&sc->nntp, "STAT 2\r\n"), 0);
    ASSERT_GT(ReadResponse(&sc->nntp, line, sizeof line, 10, "STAT response"), 0);
    // The repeated command is answered on the new connection.
    EXPECT_EQ(ReplyCode(line), 223);
    EXPECT_EQ(Connections(), 1);  // the donor connection is gone
    // The new connection breaks too: two failures within 2 seconds hold
    // back the next attempt, which reports why.
    (void)SendCommand(&sc->nntp, "STAT 3\r\n");
    EXPECT_LT(ReadResponse(&sc->nntp, line, sizeof line, 10, "STAT response"), 0);
    EXPECT_LT(ReadResponse(&sc->nntp, line, sizeof line, 10, "STAT response"), 0);
    EXPECT_EQ(Reconnect(&sc->nntp, 60, -1, &direct), E_FAILURE_TOO_RECENT);
    EXPECT_TRUE(Has(Journal(), "Not attempting reconnect, last failed tentative is too recent.\n"));
    // Only the first connection and the one reconnect reached the fake; the held-back attempt made
    // no connect at all.
    EXPECT_EQ(fake.Accepted(), 2);
    ReleaseConnection(sc, 0);  // without a socket: closed and freed
    EXPECT_EQ(Connections(), 0);
}

TEST_F(PoolFixture, RefusingServerFailsAllWaitersAtOnce) {
    // The fake refuses every connection with a 502 banner.
    tFakeNntp fake({"502 you are not welcome"});
    LoadServer(fake.port());
    std::vector<std::thread> threads;
    std::vector<tDiag> results(3, E_OK);
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&, i] {
            tServerConnection *sc = nullptr;
            results[i] = RequestConnection(Server(), &direct, &journal, 120, -1, &sc);
        });
    for (auto &t : threads) t.join();
    // All three waiters fail with the refusal, while the log shows the connect task made a single
    // connect; one refusal fails every waiter at once.
    for (tDiag rc : results) EXPECT_EQ(rc, E_NNTP_REFUSED);
    EXPECT_EQ(Server()->lastConnectDiag, E_NNTP_REFUSED);
    EXPECT_TRUE(Has(ConnectLog(), "Failing waiters because "));
    EXPECT_TRUE(Has(ConnectLog(), "Connect task did 1 connect(s).\n"));
}

TEST_F(PoolFixture, OverloadedServerIsRetriedAfterTenSeconds) {
    // The first connection gets 400 and the next one 200, so the retry succeeds.
    tFakeNntp fake({"400 busy", "200 hi"});
    LoadServer(fake.port());
    std::thread waiter([&] {
        tServerConnection *sc = nullptr;
        // A deadline of 300 is long enough to outlast the 10-second retry wait on the fake clock.
        EXPECT_EQ(RequestConnection(Server(), &direct, &journal, 300, -1, &sc), E_OK);
        if (sc) ReleaseConnection(sc, 0);
    });
    ASSERT_TRUE(Eventually([&] { return Has(ConnectLog(), "Waiting 10 seconds before retrying.\n"); }));
    // 11 fake seconds takes the clock past the announced 10-second wait, so the retry connects.
    Advance(11);
    waiter.join();
    EXPECT_EQ(fake.Accepted(), 2);
    // The overloaded server was marked: its idle connection is kept alive.
    EXPECT_NE(Server()->flags & SF_KEEP_ALIVE_MARK, 0u);
}

TEST_F(PoolFixture, ShutdownEndsConnectsAndWaitsLeavingNothingBehind) {
    // An empty banner means the fake never welcomes, so the connect stays pending until shutdown
    // ends it.
    tFakeNntp silent({""});
    LoadServer(silent.port());
    tDiag rc = E_OK;
    std::thread waiter([&] {
        tServerConnection *sc = nullptr;
        rc = RequestConnection(Server(), &direct, &journal, 500, CancelSocketGet(), &sc);
    });
    // Shutdown is only asked for once the connect has reached the fake, so it meets a connect that
    // is still waiting.
    ASSERT_TRUE(Eventually([&] { return silent.Accepted() == 1; }));
    RequestShutdown(1);
    waiter.join();
    EXPECT_EQ(rc, E_SHUTDOWN);
    ASSERT_TRUE(Eventually([&] { return Connections() == 0; }));
    // The fake must see its accepted socket closed, meaning no half-made connection stays behind.
    ASSERT_TRUE(Eventually([&] { return silent.Open() == 0; }));
}

TEST_F(PoolFixture, StatusAndConnectionsReports) {
    tFakeNntp fake({"200 hi"});
    LoadServer(fake.port());
    std::string text;
    // Each piece of the report is appended to the string passed as the context; returning 0 lets
    // the report go on.
    auto collect = [](void *c, const char *t) {
        *static_cast<std::string *>(c) += t;
        return 0;
    };
    // Format 0 gives the plain text table; format 1, used next, gives HTML rows.
    ASSERT_EQ(ServersStatusReport(servers.get(), 0, collect, &text), E_OK);
    EXPECT_TRUE(Has(text, "ID  State  Update Flags  Speed Art Kbytes Name (Problems)\r\n  1       "));
    text.clear();
    ASSERT_EQ(ServersStatusReport(servers.get(), 1, collect, &text), E_OK);
    EXPECT_TRUE(Has(text, "<tr><td>1</td><td>&nbsp;</td><td>&nbsp;</td>"));
    EXPECT_TRUE(Has(text, "value=Explore>"));
    // A disabled server gets a grey row and loses its Explore button.
    Server()->disabled = 1;
    text.clear();
    ASSERT_EQ(ServersStatusReport(servers.get(), 1, collect, &text), E_OK);
    EXPECT_TRUE(Has(text, "<tr bgcolor=#E0E0E0><td>1</td><td>Disab</td>"));
    EXPECT_FALSE(Has(text, "value=Explore>"));
    Server()->disabled = 0;
    ServersStatusReportToLog(servers.get(), &journal);
    EXPECT_TRUE(Has(Journal(), "ID  State  Update Flags  Speed Art Kbytes Name (Problems)\r\n"));

    tServerConnection *sc = nullptr;
    ASSERT_EQ(RequestConnection(Server(), &explore, &journal, 60, -1, &sc), E_OK);
    text.clear();
    ASSERT_EQ(ConnectionsReport(servers.get(), 0, collect, &text), E_OK);
    // The connection row begins with the server id 1 and the letter E for the explore kind of its
    // holder.
    EXPECT_TRUE(Has(text, "\r\n1   E    "));
    EXPECT_TRUE(Has(text, " () (Ok)\r\n")) << text;
    ReleaseConnection(sc, 0);
    // A failing writer stops the report.
    auto failing = [](void *, const char *) { return -1; };
    // A writer returning -1 ends the report with E_SOCKET.
    EXPECT_EQ(ConnectionsReport(servers.get(), 1, failing, nullptr), E_SOCKET);
}

TEST_F(PoolFixture, ReleasedConnectionIsOfferedToTheServerAvailableCallback) {
    tFakeNntp fake({"200 hi"});
    LoadServer(fake.port());
    // These are static because the callback is a captureless lambda, turned into a plain function
    // pointer, so it cannot capture locals.
    static tServerConnection *offered;
    static int takeIt;
    offered = nullptr;
    servers->serverAvailable = [](void *, tServerConnection *sc) {
        offered = sc;
        EXPECT_EQ(sc->status, SC_AVAILABLE);
        return takeIt;
    };
    tServerConnection *sc = nullptr;
    ASSERT_EQ(RequestConnection(Server(), &direct, &journal, 60, -1, &sc), E_OK);
    takeIt = 0;
    // A second argument of 0 does not offer the connection, so the callback is not called at all.
    ReleaseConnection(sc, 0);  // not allowed: straight to idle
    EXPECT_EQ(offered, nullptr);
    ASSERT_EQ(RequestConnection(Server(), &direct, &journal, 60, -1, &sc), E_OK);
    // Offered, but the callback returns 0, so the connection goes to the idle list as usual.
    ReleaseConnection(sc, 1);  // declined: idle
    EXPECT_EQ(offered, sc);
    EXPECT_EQ(sc->status, SC_IDLE);
    ASSERT_EQ(RequestConnection(Server(), &direct, &journal, 60, -1, &sc), E_OK);
    takeIt = 1;
    // The callback returns 1 and keeps the connection, so it must not appear in the idle list; the
    // test gives it back itself below.
    ReleaseConnection(sc, 1);  // taken: the callback owns it now
    {
        std::lock_guard<std::mutex> g(Server()->lock);
        EXPECT_FALSE(DlinkInList(&Server()->idleConnections));
    }
    // The callback is cleared first so the final release goes straight to the pool and is not
    // offered again.
    servers->serverAvailable = nullptr;
    ReleaseConnection(offered, 0);
    // One connection served all three requests.
    EXPECT_EQ(fake.Accepted(), 1);
}

TEST_F(PoolFixture, RequestSetAsksTheNextCategoryWhenTheFirstDoesNotAnswer) {
    tFakeNntp slow({""});  // category 0, never says welcome
    tFakeNntp spare({"200 hi"});
    // The spare server of category 1 comes first in the file and the silent one of category 0
    // second; ServerAt follows file order, hence the names second and first.
    LoadIni("[proxies]\nurl=none\n\n[server]\nurl=127.0.0.1:" + std::to_string(spare.port()) +
            "\ncategory=1\n\n[server]\nurl=localhost:" + std::to_string(slow.port()) + "\n");
    tServer *second = ServerAt(servers.get(), 0);
    tServer *first = ServerAt(servers.get(), 1);
    // maxCategoryWait limits how long one category is waited for before the next is asked; it is a
    // global, so it is set back to 0 at the end.
    maxCategoryWait = 1;
    tServerRequestSet set;
    const tRequester requester{"reader", -120, KIND_DIRECT};
    ASSERT_EQ(RequestSetInit(&set, servers.get(), &requester, &journal), E_OK);
    ASSERT_EQ(RequestSetAddAllServers(&set), E_OK);
    RequestSetSort(&set);
    tServerCandidate *c0 = static_cast<tServerCandidate *>(set.candidates.buf);
    // Sorting puts the lower category first, even though that server comes later in the file.
    EXPECT_EQ(c0[0].serverId, first->id);  // lower category first
    RequestSetStart(&set);
    // At the start only the first category's request is posted.
    EXPECT_EQ(set.posted, 1);
    tServerCandidate *got = nullptr;
    // The category 0 server never welcomes, so once the wait runs out the next category is asked,
    // and the spare server answers.
    ASSERT_EQ(GetServerConnection(&set, 60, -1, &got), E_OK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->serverId, second->id);
    EXPECT_TRUE(Has(Journal(), "Stopping: category of "));
    EXPECT_TRUE(Has(Journal(), "Posting further connection requests (slots 1-...).\n"));
    tServerConnection *sc = got->request.sc;
    EXPECT_EQ(sc->nntp.log, &journal);
    // Another connection to the same server, then everything given back.
    ReleaseConnection(sc, 0);
    // Asking again for the same candidate finds the connection just released idle and gets it
    // without a new connect.
    RequestAnother(&set, got);
    ASSERT_EQ(GetServerConnection(&set, 60, -1, &got), E_OK);
    EXPECT_EQ(got->request.sc, sc);  // the idle one, at once
    ReleaseConnection(got->request.sc, 0);
    FreeUnusedRequests(&set);
    RequestSetRelease(&set);
    {
        std::lock_guard<std::mutex> g(first->lock);
        EXPECT_FALSE(DlinkInList(&first->activeServerRequests));
    }
    maxCategoryWait = 0;
    // The connect to the silent server is still waiting for a welcome; shutdown ends it so nothing
    // is left running.
    RequestShutdown(1);  // ends the connect that still waits for a welcome
}

TEST_F(PoolFixture, ConnectionForAServedSetIsParkedAndTakenAtTheNextRequest) {
    tFakeNntp x({"200 x"}), y({"200 y"});
    LoadIni("[proxies]\nurl=none\n\n[server]\nurl=127.0.0.1:" + std::to_string(x.port()) +
            "\n\n[server]\nurl=localhost:" + std::to_string(y.port()) + "\n");
    tServerRequestSet set;
    const tRequester requester{"reader", -120, KIND_DIRECT};
    ASSERT_EQ(RequestSetInit(&set, servers.get(), &requester, &journal), E_OK);
    ASSERT_EQ(RequestSetAddAllServers(&set), E_OK);
    RequestSetStart(&set);
    // Both servers are in the same category, so both requests are posted at once.
    EXPECT_EQ(set.posted, 2);
    tServerCandidate *first = nullptr, *second = nullptr;
    ASSERT_EQ(GetServerConnection(&set, 60, -1, &first), E_OK);
    tServerConnection *sc1 = first->request.sc;
    // The other server's connection finds the waiter served: it stays idle
    // and the request is parked.
    tServer *other = ServerAt(servers.get(), first == static_cast<tServerCandidate *>(set.candidates.buf) ? 1 : 0);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(other->lock);
        return DlinkInList(&other->idleServerRequests) && DlinkInList(&other->idleConnections);
    }));
    // The late connection is not handed to a waiter that already has one, so the connection stays
    // idle and the request is parked.
    EXPECT_TRUE(Has(Journal(), "Waiter reader already has a connection, not giving him "));
    // The next request takes the parked request and its idle connection, which the journal reports
    // as re-requesting.
    ASSERT_EQ(GetServerConnection(&set, 60, -1, &second), E_OK);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->serverId, other->id);
    EXPECT_TRUE(Has(Journal(), "Re-requesting "));
    ReleaseConnection(sc1, 0);
    ReleaseConnection(second->request.sc, 0);
    FreeUnusedRequests(&set);
    RequestSetRelease(&set);
    // Only one connection per server was ever made.
    EXPECT_EQ(x.Accepted() + y.Accepted(), 2);
}

// Many requesters of one server at once, round after round: each round
// begins with every connection idle and all threads asking together, as
// readers who all ask for the next article at the same moment. Single
// requests and request sets take part. Every request is served, no
// connection is lent to two holders at once, and the pool never opens more
// than its limit. Bounded by rounds and by a time budget.
TEST_F(PoolFixture, ConcurrentRequestersShareTheConnectionsWithoutClash) {
    tFakeNntp fake({"200 hi"});
    LoadServer(fake.port());
    // Less logging leaves more of each second for contention between threads.
    verbose = 0;  // more contention per second
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 400;
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::atomic<bool> stop{false};
    // The completion step runs once per round, before any thread is released, so every thread sees
    // the same stop value and all break in the same round; if they broke in different rounds, the
    // rest would wait at the barrier forever.
    std::barrier start(THREADS, [&]() noexcept {
        if (std::chrono::steady_clock::now() >= budget) stop = true;
    });
    std::mutex holdersLock;
    std::vector<tServerConnection *> holders;  // connections lent right now
    std::atomic<int> clashes{0}, failures{0}, served{0};
    // Records a connection as lent out; finding it already in holders means two holders at once.
    auto take = [&](tServerConnection *sc) {
        std::lock_guard<std::mutex> g(holdersLock);
        for (tServerConnection *h : holders)
            if (h == sc) clashes++;
        holders.push_back(sc);
    };
    // The connection leaves holders before it goes back to the pool, so a thread that gets it from
    // the pool at once cannot be counted as a clash.
    auto give = [&](tServerConnection *sc) {
        {
            std::lock_guard<std::mutex> g(holdersLock);
            for (size_t i = 0; i < holders.size(); i++)
                if (holders[i] == sc) {
                    holders.erase(holders.begin() + (long)i);
                    break;
                }
        }
        ReleaseConnection(sc, 0);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            // Odd threads use the -120 ordering value and even threads 120, so waiters of both
            // kinds mix in the queue.
            const tRequester who{"stress", t % 2 ? -120 : 120, KIND_DIRECT};
            for (int round = 0; round < ROUNDS; round++) {
                start.arrive_and_wait();
                if (stop) break;
                // Threads 3 and 7 use request sets instead of single requests.
                if (t % 4 == 3) {
                    // A request set of one candidate, as a reader's retrieval.
                    tServerRequestSet set;
                    bool ok = RequestSetInit(&set, servers.get(), &who, &journal) == E_OK &&
                              RequestSetAddAllServers(&set) == E_OK;
                    tServerCandidate *c = nullptr;
                    if (ok) {
                        RequestSetStart(&set);
                        ok = GetServerConnection(&set, 60, -1, &c) == E_OK;
                    }
                    if (ok) {
                        take(c->request.sc);
                        give(c->request.sc);
                        served++;
                    } else {
                        failures++;
                    }
                    FreeUnusedRequests(&set);
                    RequestSetRelease(&set);
                    continue;
                }
                tServerConnection *sc = nullptr;
                if (RequestConnection(Server(), &who, &journal, 60, -1, &sc) != E_OK) {
                    failures++;
                    continue;
                }
                take(sc);
                // Held a moment, as for an article: the pool opens all the
                // connections it may, and they are idle together at the
                // start of the next round.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                give(sc);
                served++;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(served.load(), THREADS);
    // The fake counts every connect, so this bounds all connections ever opened by the pool's
    // limit.
    EXPECT_LE(fake.Accepted(), Server()->maxConnections);
    EXPECT_GT(fake.Accepted(), 1);  // or the rounds never met idle connections together
    std::lock_guard<std::mutex> g(Server()->lock);
    // Every request was removed from the queue once it was served.
    EXPECT_FALSE(DlinkInList(&Server()->activeServerRequests));
}

// A negative result ranks the first id ahead of the second.
TEST(RankServers, CategoryThenUnmeasuredThenScore) {
    tServers servers;
    tTempDir dir;
    std::string ini = dir / "servers.ini";
    ASSERT_TRUE(WriteWholeFile(ini, "[proxies]\nurl=none\n\n[server]\nurl=a\n\n[server]\nurl=b\n\n"
                                    "[server]\nurl=c\ncategory=1\n"));
    servers.resultsPath = nullptr;
    tLog log{};
    ASSERT_EQ(LoadServers(&servers, &log, 0, 0, 0, nullptr, nullptr, nullptr, ini.c_str()), E_OK);
    tServer *a = ServerAt(&servers, 0), *b = ServerAt(&servers, 1), *c = ServerAt(&servers, 2);
    EXPECT_LT(RankServers(&servers, a->id, c->id), 0);      // category
    // An id with no server sorts after any existing server, in either position.
    EXPECT_LT(RankServers(&servers, a->id, 99), 0);         // a missing server sorts after
    EXPECT_GT(RankServers(&servers, 99, a->id), 0);
    a->speed = a->maxSpeed = 100;
    // b has not been measured yet, so it ranks ahead of a, which has a speed.
    EXPECT_GT(RankServers(&servers, a->id, b->id), 0);      // b not measured yet
    b->speed = b->maxSpeed = 50;
    // Once both are measured, the faster one ranks first.
    EXPECT_LT(RankServers(&servers, a->id, b->id), 0);      // faster
    a->cost = 1;
    // A higher cost outweighs the better speed.
    EXPECT_GT(RankServers(&servers, a->id, b->id), 0);      // but dearer
    ServersRelease(&servers);
}

}  // namespace

TEST_F(PoolFixture, ReferencedCandidatesAreTheUsableServersOfTheArticle) {
    // Nothing connects here: the builder only picks servers and numbers.
    LoadIni("[proxies]\nurl=none\n\n[server]\nurl=127.0.0.1:1\n\n[server]\nurl=127.0.0.1:2\ndisabled=1\n\n"
            "[server]\nurl=127.0.0.1:3\nretrieveArticles=0\n\n[server]\nurl=127.0.0.1:4\n");
    int32_t ids[4];
    for (int i = 0; i < 4; i++) ids[i] = ServerAt(servers.get(), i)->id;
    const tRequester requester{"reader", -120, KIND_DIRECT};
    // refs are pairs of server id and article number; candidates are the expected pairs, in order.
    struct Case {
        std::vector<std::pair<long, long>> refs;  // empty: no references
        bool zombie;
        tDiag expected;
        std::vector<std::pair<int32_t, int32_t>> candidates;
    };
    // Unusable servers and the unknown id 999 are dropped; the kept candidates keep the reference
    // order and their article numbers.
    const Case cases[] = {
        {{{ids[0], 10}, {ids[1], 20}, {ids[2], 30}, {ids[3], 40}, {999, 50}}, false, E_OK,
         {{ids[0], 10}, {ids[3], 40}}},
        {{{ids[3], 7}}, false, E_OK, {{ids[3], 7}}},
        {{{ids[1], 20}, {ids[2], 30}}, false, E_NO_REACHABLE_SERVER, {}},
        {{}, false, E_NO_REACHABLE_SERVER, {}},
        {{}, true, E_NO_REACHABLE_SERVER, {}},
    };
    for (const Case &c : cases) {
        // The zombie case puts a reference to server 0 first, which gives no candidate.
        std::string text = c.zombie ? " 0:12345" : "";
        for (auto [server, number] : c.refs) text += " " + std::to_string(server) + ":" + std::to_string(number);
        tServRefs refs;
        const char *end = nullptr;
        ASSERT_EQ(ServRefsParse(&refs, text.c_str(), &end), E_OK) << text;
        tServerRequestSet set;
        ASSERT_EQ(RequestSetInit(&set, servers.get(), &requester, &journal), E_OK);
        EXPECT_EQ(RequestSetAddReferenced(&set, &refs), c.expected);
        std::vector<std::pair<int32_t, int32_t>> got;
        auto *cand = static_cast<tServerCandidate *>(set.candidates.buf);
        // Reads back the candidates the builder added, as pairs of server id and article number.
        for (int32_t i = 0; i < set.candidates.used; i++) got.emplace_back(cand[i].serverId, cand[i].articleNumber);
        EXPECT_EQ(got, c.candidates);
        RequestSetRelease(&set);
        ServRefsClear(&refs);
    }
}
