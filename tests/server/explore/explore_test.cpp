// Server exploration against a fake news server whose groups the tests
// change between explorations: what is fetched, what is forgotten, what the
// newsrc, the index, the statistics and the logs hold afterwards.
#include "tests/server/explore/explorefixture.h"
#include "lib/appendlog.h"
#include "server/explore/overview.h"
#include "server/maint/checks.h"

#include <thread>

#include <sqlite3.h>

namespace {

struct ExploreServerTest : ExploreFixture {
    void LoadFake(const std::string &keys = "") { LoadServer(fake->port(), keys); }
    bool Sent(const std::string &command) { return Has(fake->Commands(), command + "\n"); }
};

TEST(ExploreDelay, TheResultChoosesTheNextExploration) {
    const struct {
        tDiag result;
        int seconds;
    } cases[] = {
        {E_OK, 7200},          {E_XOVER_REFUSED, 7200},        {E_SHUTDOWN, -1},        {E_BAD_PROXY_ID, -1},
        {E_STILL_RUNNING, 60}, {E_NONE, 0},                    {E_GROUP_EOFS, 600},     {E_TCP_REFUSED, 1800},
        {E_LIST_TIMEOUTS, 1800}, {E_SERVER_OVERLOADED, 10},    {E_NO_CONNECTION, 10},   {E_XOVER_FAILED, 300},
        {E_NO_GROUPS, 900},    {E_NO_INTERESTING_GROUPS, 18000}, {E_NO_ACTIVE_GROUPS, 43200},
        {E_GROUP_REFUSED, 1200}, {E_ARTICLE_REFUSED, 10800},   {E_SQL_FAILED, 3600},
    };
    for (const auto &c : cases) EXPECT_EQ(NextExploreDelay(c.result), c.seconds) << DiagText(c.result);
}

TEST(ExploreReport, CountersNameOnlyWhatHappened) {
    tTempDir d;
    tLog log;
    ASSERT_EQ(LogOpen(&log, (d / "log").c_str(), 1 << 20), E_OK);
    tAddCounters c{};
    c.newArticles = 5;
    c.dup = 2;
    c.bad = 1;
    ReportCounters(&c, "full article descriptions", &log);
    c = tAddCounters{};
    c.reget = 3;
    c.xref.self = 4;
    c.notActive = 2;
    ReportCounters(&c, "server refs", &log);
    LogClose(&log);
    std::string text = ReadWholeFile(d / "log");
    EXPECT_NE(text.find("Got 8 full article descriptions, 5 new, 2 dup, 1 bad.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Got 3 server refs, 3 reget.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Processed 6 x-refs, 4 self, 2 not active.\n"), std::string::npos) << text;
}

TEST_F(ExploreServerTest, FirstExplorationFetchesEveryActiveGroupAndRecordsTheResult) {
    Put("misc.test", 1, 30);
    Put("misc.other", 5, 9);
    Put("alt.unused", 1, 50);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.other"), E_OK);
    LoadFake();
    ASSERT_EQ(Explore(), E_OK);

    EXPECT_EQ(NewsrcText("misc.test"), "1-30");
    EXPECT_EQ(NewsrcText("misc.other"), "5-9");
    EXPECT_EQ(NewsrcText("alt.unused"), "-");
    auto index = Index("misc.test");
    EXPECT_EQ(index.size(), 30u);
    EXPECT_EQ(index["<7.misc.test@fake>"], " " + std::to_string(Server()->id) + ":7");
    EXPECT_TRUE(Index("alt.unused").empty());

    std::string log = ExploreLog();
    EXPECT_TRUE(Has(log, "Exploring all groups.\n")) << log;
    EXPECT_TRUE(Has(log, "Performing a full groups.yes sweep (last groups.yes scan time not known).\n")) << log;
    EXPECT_TRUE(Has(log, "\tNew group, up to 30 articles (1-30).\n")) << log;
    EXPECT_TRUE(Has(log, "Got 30 full article descriptions, 30 new.\n")) << log;
    EXPECT_TRUE(Has(log, "Result: Ok, next exploration in 2 hours.\n")) << log;
    tServerDynamic *d = Server()->dynamic;
    EXPECT_EQ(d->lastExploreDiag, E_OK);
    EXPECT_EQ(d->okExplores, 1);
    EXPECT_EQ(d->failedExplores, 0);
    EXPECT_NE(d->lastGroupYesScanTime, 0);
    EXPECT_TRUE(Has(ReadWholeFile("logs/results"), "127.0.0.1:" + std::to_string(fake->port())));
    EXPECT_TRUE(Has(ReadWholeFile("servdyna.ini"), "okExplores=1"));
    EXPECT_EQ(Server()->exploreState, nullptr);

    // Nothing new: the second exploration asks only for the new groups and
    // lists each group's numbers once.
    ASSERT_EQ(Explore(), E_OK);
    log = ExploreLog();
    EXPECT_TRUE(Has(log, "Last full groups.yes sweep is recent, asking about new groups only.\n")) << log;
    EXPECT_TRUE(Has(log, "All 30 articles still there (1-30).\n")) << log;
    EXPECT_TRUE(Has(log, "Already have all remaining articles (1-30).\n")) << log;
    EXPECT_EQ(Index("misc.test").size(), 30u);
    EXPECT_EQ(Server()->dynamic->okExplores, 2);
}

TEST_F(ExploreServerTest, WhatCapabilitiesPromiseIsUsedAndTheyAreAskedOncePerRun) {
    Put("misc.test", 1, 30);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    news.capabilities = "101 Capability list:\r\nVERSION 2\r\nREADER\r\nHDR\r\nOVER MSGID\r\n"
                        "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT\r\n.\r\n";
    LoadFake();
    Server()->flags.fetch_or(SF_NO_LIST_ACTIVE);  // a refusal learnt earlier
    ASSERT_EQ(Explore(), E_OK);
    EXPECT_EQ(Index("misc.test").size(), 30u);
    std::string commands = fake->Commands();
    EXPECT_TRUE(Has(commands, "CAPABILITIES\n")) << commands;
    EXPECT_TRUE(Sent("OVER 1-")) << commands;
    EXPECT_FALSE(Has(commands, "XOVER")) << commands;
    // The open range is trusted at once: no trial with a closed end.
    EXPECT_FALSE(Has(commands, "OVER 1-2147483647")) << commands;
    EXPECT_FALSE(Has(commands, "OVER 0-")) << commands;
    uint32_t flags = Server()->flags;
    EXPECT_TRUE(flags & SF_CAPS_OVER);
    EXPECT_TRUE(flags & SF_CAPS_HDR);
    EXPECT_TRUE(flags & SF_CAPS_LIST_ACTIVE);
    EXPECT_FALSE(flags & SF_NO_LIST_ACTIVE);
    EXPECT_TRUE(Has(ExploreLog(), "CAPABILITIES promise: OVER HDR LIST ACTIVE\n")) << ExploreLog();
    ASSERT_EQ(Explore(), E_OK);
    commands = fake->Commands();
    EXPECT_EQ(commands.find("CAPABILITIES"), commands.rfind("CAPABILITIES")) << commands;
}

TEST_F(ExploreServerTest, AServerWithoutCapabilitiesIsExploredAsBefore) {
    Put("misc.test", 1, 30);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    ASSERT_EQ(Explore(), E_OK);
    EXPECT_EQ(Index("misc.test").size(), 30u);
    std::string commands = fake->Commands();
    EXPECT_TRUE(Sent("XOVER 0-") || Sent("XOVER 1-")) << commands;
    EXPECT_EQ(Server()->flags & (SF_CAPS_OVER | SF_CAPS_HDR | SF_CAPS_LIST_ACTIVE), 0u);
    EXPECT_TRUE(Has(ExploreLog(), "No CAPABILITIES: 500")) << ExploreLog();
    ASSERT_EQ(Explore(), E_OK);
    commands = fake->Commands();
    EXPECT_EQ(commands.find("CAPABILITIES"), commands.rfind("CAPABILITIES")) << commands;
}

// The numbers of a newsrc text "a-b,c-d".
std::vector<int32_t> Numbers(const std::string &text) {
    std::vector<int32_t> out;
    std::istringstream ranges(text);
    std::string range;
    while (std::getline(ranges, range, ',')) {
        int32_t low = 0, high = -1;
        if (sscanf(range.c_str(), "%d-%d", &low, &high) != 2) continue;
        for (int32_t n = low; n <= high; n++) out.push_back(n);
    }
    return out;
}

// SQLite's page count of the open index (the store lock held).
long PageCount(tArticles *articles) {
    long pages = 0;
    EXPECT_EQ(DbSelectInt(&articles->db, "pragma_page_count", "page_count", &pages), E_OK);
    return pages;
}

TEST_F(ExploreServerTest, AFullDiskFailsTheExplorationAndTheNextOneFetchesWhatWasLost) {
    tOverviewLimits saved = overviewLimits;
    overviewLimits.progressLines = 50;
    Put("misc.test", 1, 400);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    // The index may grow by a few pages only (a disk that fills up in the
    // middle of the overview); the test keeps it open so that the limit of
    // its connection stays.
    tArticles *articles = nullptr;
    ASSERT_EQ(ArticlesOpen(indexCache, "misc.test", &journal, true, &articles, -1), E_OK);
    ArticlesLock(articles);
    std::string limit = "PRAGMA max_page_count=" + std::to_string(PageCount(articles) + 8) + ";";
    ASSERT_EQ(DbExec(&articles->db, limit.c_str()), E_OK);
    ArticlesUnlock(articles);

    tDiag rc = Explore();
    EXPECT_EQ(rc, E_DISK_WRITE);
    std::string log = ExploreLog();
    EXPECT_FALSE(Has(log, "Result: Ok")) << log;
    EXPECT_TRUE(Has(log, "Result: Disk write error")) << log;
    EXPECT_EQ(Server()->dynamic->failedExplores, 1);
    // The newsrc holds only numbers whose articles the index committed, and
    // the progress commits kept some.
    std::vector<int32_t> recorded = Numbers(NewsrcText("misc.test"));
    auto index = Index("misc.test");
    EXPECT_FALSE(recorded.empty()) << log;
    EXPECT_LT(index.size(), 400u);
    for (int32_t n : recorded)
        EXPECT_EQ(index.count("<" + std::to_string(n) + ".misc.test@fake>"), 1u) << n << " recorded, not stored";

    // The disk has room again: the next exploration fetches the rest.
    ArticlesLock(articles);
    ASSERT_EQ(DbExec(&articles->db, "PRAGMA max_page_count=1000000;"), E_OK);
    ArticlesUnlock(articles);
    IndicesRelease(articles, 0);
    EXPECT_EQ(Explore(), E_OK) << ExploreLog();
    EXPECT_EQ(NewsrcText("misc.test"), "1-400");
    EXPECT_EQ(Index("misc.test").size(), 400u);
    overviewLimits = saved;
}

TEST_F(ExploreServerTest, GroupsLearntBySweepAreCommittedBeforeItsTimeIsRecorded) {
    Put("misc.test", 1, 5);
    for (int i = 0; i < 20; i++) Put("alt.learnt." + std::to_string(i), 1, 3);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    ASSERT_EQ(Explore(), E_OK);
    ASSERT_NE(Server()->dynamic->lastGroupYesScanTime, 0);
    // What a crash now would leave: the file as another connection reads it.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2("etc/groups.sq3", &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count() FROM fgl WHERE groupName LIKE 'alt.learnt.%';", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 20);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(ExploreServerTest, VanishedNumbersAreForgottenAndOnlyNewOnesFetched) {
    // Old 1-100, now 50-150: 1-49 vanish, 101 onward is fetched.
    Put("misc.test", 1, 100);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    ASSERT_EQ(Explore(), E_OK);
    ASSERT_EQ(NewsrcText("misc.test"), "1-100");
    Drop("misc.test", 1, 49);
    Put("misc.test", 101, 150);
    ASSERT_EQ(Explore(), E_OK);
    std::string log = ExploreLog();
    EXPECT_TRUE(Has(log, "49 (1-49) of 100 (1-100) articles vanished.\n")) << log;
    EXPECT_TRUE(Has(log, "Article 101 is first new (50-150), up to 50 new articles.\n")) << log;
    EXPECT_TRUE(Sent("XOVER 101-") || Sent("XOVER 101-2147483647")) << fake->Commands();
    EXPECT_EQ(NewsrcText("misc.test"), "50-150");
    auto index = Index("misc.test");
    // Articles 1-49 lost their only reference: zombies keep the empty
    // reference, the rest carry the server's.
    std::string id = std::to_string(Server()->id);
    EXPECT_EQ(index["<120.misc.test@fake>"], " " + id + ":120");
    EXPECT_EQ(index["<60.misc.test@fake>"], " " + id + ":60");
    EXPECT_EQ(index["<10.misc.test@fake>"].find(" " + id + ":"), std::string::npos) << index["<10.misc.test@fake>"];
}

TEST_F(ExploreServerTest, ArticlesAppearingInAGapAreFetchedAlone) {
    // Old 1-59 and 71-100, the server now lists 1-100: only 60-70.
    Put("misc.test", 1, 100);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    SetNewsrc("misc.test", {{1, 59}, {71, 100}});
    ASSERT_EQ(Explore(), E_OK);
    std::string log = ExploreLog();
    EXPECT_TRUE(Has(log, "11 articles appeared in 1 ranges before the previous last one.\n")) << log;
    EXPECT_TRUE(Has(log, "No new articles beyond previous last one.\n")) << log;
    EXPECT_TRUE(Sent("XOVER 60-70")) << fake->Commands();
    EXPECT_EQ(Index("misc.test").size(), 11u);
    EXPECT_EQ(NewsrcText("misc.test"), "1-100");
}

TEST_F(ExploreServerTest, ListedNumbersWithoutOverviewBecomeFakesWithUseFakes) {
    Put("misc.test", 1, 20);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake("useFakes=1\n");
    SetNewsrc("misc.test", {{1, 10}});
    // The server lists 11-20 but has no overview for 11-15 (a fake answer
    // for XOVER that skips them).
    fake->SetScript([this](int connection, const std::string &command) {
        if (command.rfind("XOVER", 0) == 0) {
            std::string out = "224 overview\r\n";
            for (int n = 16; n <= 20; n++) out += tFakeNews::OverviewLine("misc.test", n, "<" + std::to_string(n) + "@f>");
            return out + ".\r\n";
        }
        return news.Answer(connection, command);
    });
    ASSERT_EQ(Explore(), E_OK);
    EXPECT_EQ(NewsrcText("misc.test"), "1-20");
    EXPECT_TRUE(Has(ExploreLog(), "Added 5 fake numbers, total now 20\n")) << ExploreLog();
}

TEST_F(ExploreServerTest, AServerThatIsDownFailsWithItsDiagnosticAndCountsAFailure) {
    int port = FreeLoopbackPort();
    LoadServer(port);
    tDiag rc = Explore();
    EXPECT_EQ(rc, E_TCP_REFUSED) << DiagText(rc);
    tServerDynamic *d = Server()->dynamic;
    EXPECT_EQ(d->failedExplores, 1);
    EXPECT_EQ(d->lastFailedExploreDiag, rc);
    EXPECT_EQ(d->lastExploreDiag, rc);
    std::string log = ExploreLog();
    EXPECT_TRUE(Has(log, "Requesting a connection to ")) << log;
    EXPECT_TRUE(Has(log, std::string("Result: ") + DiagText(rc) + ", next exploration in 30 minutes.\n")) << log;
    EXPECT_TRUE(Has(ReadWholeFile("logs/results"), DiagText(rc)));
}

TEST_F(ExploreServerTest, OneGroupExplorationVisitsOnlyThatGroupAndLeavesTheStatistics) {
    Put("misc.test", 1, 5);
    Put("misc.other", 1, 5);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.other"), E_OK);
    LoadFake();
    ASSERT_EQ(Explore("misc.test"), E_OK);
    EXPECT_EQ(Index("misc.test").size(), 5u);
    EXPECT_TRUE(Index("misc.other").empty());
    EXPECT_FALSE(Sent("LIST ACTIVE *")) << fake->Commands();
    EXPECT_TRUE(Has(ExploreLog(), "Exploring group misc.test\n"));
    EXPECT_TRUE(Has(ExploreLog(), "Result: Ok.\n"));
    EXPECT_EQ(Server()->dynamic->okExplores, 0);
    EXPECT_EQ(Server()->dynamic->lastExploreDiag, E_NONE);
}

TEST_F(ExploreServerTest, ADeferredExplorationSkipsARecentGoodOne) {
    Put("misc.test", 1, 5);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    Server()->dynamic->lastExploreDiag = E_OK;
    Server()->dynamic->lastExploreTime = (int32_t)time(nullptr) - 100;
    templ.deferred = 1;
    EXPECT_EQ(Explore(), E_OK);
    EXPECT_EQ(fake->Accepted(), 0);
    EXPECT_EQ(Server()->dynamic->okExplores, 0);
}

TEST_F(ExploreServerTest, PeriodicTaskKeepsItsHandleAndAForcedRunReusesIt) {
    Put("misc.test", 1, 5);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    templ.periodic = 1;
    ASSERT_EQ(ScheduleExplore(Server(), &templ), E_OK);
    int handle;
    {
        std::lock_guard<std::mutex> guard(Server()->lock);
        handle = Server()->exploreTask;
    }
    EXPECT_GT(handle, 0);
    EXPECT_EQ(ScheduleExplore(Server(), &templ), E_STILL_RUNNING);
    ASSERT_TRUE(Eventually([&] { return Server()->dynamic->okExplores == 1; }));
    // The task waits two hours now; an exploration of all groups asked for
    // meanwhile makes it due instead of adding another task.
    tExplore now = templ;
    now.periodic = 0;
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> guard(Server()->lock);
        return Server()->exploreState == nullptr;
    }));
    ASSERT_EQ(ScheduleExplore(Server(), &now), E_OK);
    ASSERT_TRUE(Eventually([&] { return Server()->dynamic->okExplores == 2; }));
    std::lock_guard<std::mutex> guard(Server()->lock);
    EXPECT_EQ(Server()->exploreTask, handle);
}

TEST_F(ExploreServerTest, AOneGroupExplorationWaitsForTheRunningOne) {
    Put("misc.test", 1, 5);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    int busy = 0;
    {
        std::lock_guard<std::mutex> guard(Server()->lock);
        Server()->exploreState = &busy;  // another exploration runs
    }
    tExplore one = templ;
    snprintf(one.oneGroup, sizeof one.oneGroup, "misc.test");
    ASSERT_EQ(ScheduleExplore(Server(), &one), E_OK);
    auto waiting = [] {
        tTaskListing listing;
        TasksList(&taskScheduler, &listing);
        for (const auto &t : listing.tasks)
            if (t.state == TASK_WAIT && t.timeLeft > 30 && !strcmp(t.category, "explore")) return true;
        return false;
    };
    ASSERT_TRUE(Eventually(waiting));
    EXPECT_EQ(fake->Accepted(), 0);
    {
        std::lock_guard<std::mutex> guard(Server()->lock);
        Server()->exploreState = nullptr;
    }
    clockOffset += 61;
    SchedulerWake(&taskScheduler);
    ASSERT_TRUE(Eventually([&] { return Index("misc.test").size() == 5u; }));
}

// A reference check holds the server's exploration-busy mark while it judges
// the server's references: an exploration asked for meanwhile is refused as
// still running and fetches nothing; once the check ends the server is
// explored again.
TEST_F(ExploreServerTest, AnExplorationWaitsWhileAReferenceCheckJudgesTheServer) {
    Put("misc.test", 1, 5);
    ASSERT_EQ(GroupAddActive(&groupList, "misc.test"), E_OK);
    LoadFake();
    ASSERT_EQ(Explore(), E_OK);
    ASSERT_EQ(Index("misc.test").size(), 5u);
    Put("misc.test", 6, 7);
    int accepted = fake->Accepted();

    tArticles *articles = nullptr;
    ASSERT_EQ(ArticlesOpen(indexCache, "misc.test", &journal, false, &articles, -1), E_OK);
    tArticlesLocked held(articles);  // the check stops at the index, its mark set
    tRefCheck check;
    check.indices = indexCache;
    check.servers = servers.get();
    check.fullList = &groupList;
    check.out.log = &journal;
    check.mode = CHECK_FIX;
    tDiag checked = E_SHUTDOWN;
    std::thread checker([&] { checked = CheckGroup("misc.test", &check); });
    auto marked = [&] {
        std::lock_guard<std::mutex> guard(Server()->lock);
        return Server()->exploreState == &refCheckMarker;
    };
    bool sawMark = Eventually(marked);
    EXPECT_TRUE(sawMark);
    if (sawMark) {
        EXPECT_EQ(Explore("misc.test"), E_STILL_RUNNING);
    }
    EXPECT_EQ(fake->Accepted(), accepted);
    held.Release();
    checker.join();
    IndicesRelease(articles, 1);
    EXPECT_EQ(checked, E_OK);
    EXPECT_EQ(check.removed, 0);
    EXPECT_FALSE(marked());
    EXPECT_EQ(Explore("misc.test"), E_OK);
    EXPECT_EQ(Index("misc.test").size(), 7u);
}

}  // namespace

namespace {

int sampled = 0;
tDiag SampleOk(tNntp *, const char *, long) {
    sampled++;
    return E_OK;
}
tDiag SampleRefused(tNntp *, const char *, long) {
    sampled++;
    return E_ARTICLE_REFUSED;
}

struct MinimalTest : ExploreServerTest {
    void SetUp() override {
        ExploreServerTest::SetUp();
        sampled = 0;
        templ.minimal = 1;
        for (int g = 0; g < 30; g++) Put("misc.g" + std::to_string(g), 1, 20);
    }
    void TearDown() override {
        exploreSample = nullptr;
        ExploreServerTest::TearDown();
    }
};

TEST_F(MinimalTest, TwentyGoodSamplesJudgeTheServerAndEndTheRun) {
    exploreSample = SampleOk;
    tAppendLog unusable;
    ASSERT_EQ(AppendLogInit(&unusable, "unusable", nullptr, 0), E_OK);
    templ.unusableLog = &unusable;
    LoadFake();
    EXPECT_EQ(Explore(), E_OK);
    EXPECT_EQ(sampled, 20);
    EXPECT_EQ(shutdownCode.load(), 49);  // the only server was explored
    std::string log = ExploreLog();
    EXPECT_TRUE(Has(log, "Sampling article 20 from misc.g")) << log;
    EXPECT_TRUE(Has(log, "Result: Ok.\n")) << log;
    EXPECT_FALSE(Has(fake->Commands(), "XOVER"));
    EXPECT_EQ(ReadWholeFile("unusable"), "");  // a usable server is not listed
    AppendLogRelease(&unusable);
}

TEST_F(MinimalTest, AServerRefusingEverySampleGoesToTheUnusableLogAndTheCopyPath) {
    exploreSample = SampleRefused;
    ASSERT_EQ(mkdir("failed", 0755), 0);
    templ.copyPath = "failed";
    tAppendLog unusable;
    ASSERT_EQ(AppendLogInit(&unusable, "unusable", nullptr, 0), E_OK);
    templ.unusableLog = &unusable;
    LoadFake();
    EXPECT_EQ(Explore(), E_ALL_ARTICLES_REFUSED);
    EXPECT_EQ(sampled, 30);  // one try per group: a refusal moves on
    EXPECT_TRUE(Has(ReadWholeFile(std::string("failed/") + Server()->diskName), "Failed to obtain sample article"));
    // The whole exploration log, result included, and the log itself stays.
    std::string log = ExploreLog();
    std::string unusableText = ReadWholeFile("unusable");
    EXPECT_TRUE(Has(unusableText, "Failed to obtain sample article")) << unusableText;
    EXPECT_TRUE(Has(unusableText, "Result: ")) << unusableText;
    EXPECT_EQ(unusableText, log);
    AppendLogRelease(&unusable);
}

}  // namespace
