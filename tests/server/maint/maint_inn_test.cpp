// Maintenance over a group merged from two real news servers: private INN
// servers A and B on loopback share some articles of misc.test; the group
// is read from both, its provider statistics add up, and deleting server B
// leaves A's references and drops (zombies off) the articles only B had.
// The reference check then judges the merged index against what each
// server lists after an article was cancelled on A, as its exploration
// would have recorded it in the newsrc.
#include "server/explore/overview.h"
#include "server/explore/groupsel.h"
#include "server/maint/checks.h"
#include "server/maint/serverrefs.h"
#include "server/maint/stats.h"
#include "tests/server/explore/overviewfixture.h"
#include "server/settings/settings.h"
#include "server/store/newsrc.h"
#include "tests/support/inn.h"

#include <filesystem>
#include <sys/stat.h>

#include <memory>

namespace {

std::unique_ptr<tInn> innA, innB;
std::string innSkip;

// Articles 1..5 on A, 3..7 on B.
std::string Article(int i) {
    return "Path: test!not-for-mail\nFrom: Tester <t@example.com>\nNewsgroups: misc.test\nSubject: Article " +
           std::to_string(i) + "\nDate: Thu, 10 Dec 2026 12:00:00 +0000\nMessage-ID: <m" + std::to_string(i) +
           "@example.com>\n\nBody.\n" + std::string(1, '\0') + "ARTICLE\n";
}

struct MaintInn : OverviewFixture {
    static void SetUpTestSuite() {
        innA = std::make_unique<tInn>();
        innB = std::make_unique<tInn>();
        for (auto *inn : {innA.get(), innB.get()}) {
            if (!inn->Start({"--group", "misc.test"})) {
                innSkip = inn->failure;
                return;
            }
        }
        std::string a, b;
        for (int i = 1; i <= 5; i++) a += Article(i);
        for (int i = 3; i <= 7; i++) b += Article(i);
        if (!innA->Feed(a, 5) || !innB->Feed(b, 5)) innSkip = innA->failure + innB->failure;
    }
    static void TearDownTestSuite() {
        innA.reset();
        innB.reset();
    }
    void SetUp() override {
        OverviewFixture::SetUp();
        if (!innSkip.empty()) GTEST_SKIP() << innSkip;
    }

    // Reads misc.test from server index into the open index.
    void ReadFrom(int index) {
        tServer *server = ServerAt(servers.get(), index);
        ASSERT_EQ(RequestConnection(server, &requester, &journal, 60, -1, &sc), E_OK);
        NumbersFree(&wanted);
        NumbersFree(&seen);
        ASSERT_EQ(Fetch(), E_OK) << Journal();
        ReleaseConnection(sc, 0);
        sc = nullptr;
    }

    // Writes what server index lists of misc.test now into its newsrc under
    // each of the names, as its exploration would.
    void WriteNewsrc(int index, const std::vector<std::string> &names) {
        tServer *server = ServerAt(servers.get(), index);
        tNumbers numbers;
        NumbersInit(&numbers);
        ASSERT_EQ(RequestConnection(server, &requester, &journal, 60, -1, &sc), E_OK);
        tNumberListing listing;
        listing.group = "misc.test";
        listing.numbers = &numbers;
        ASSERT_EQ(ListGroupNumbers(&sc->nntp, &listing, &requester), E_OK) << Journal();
        ReleaseConnection(sc, 0);
        sc = nullptr;
        mkdir("newsrc3", 0755);
        tDb newsrc{};
        ASSERT_EQ(NewsrcOpen(&newsrc, server->diskName, &journal), E_OK);
        for (const std::string &name : names) {
            tNewsrcGroup record{};
            ASSERT_EQ(NewsrcRead(&newsrc, name.c_str(), true, &record), E_OK);
            ASSERT_EQ(NumbersCopy(&record.numbers, &numbers), 0);
            record.flags = NEWSRC_MODIFIED;
            ASSERT_EQ(NewsrcWrite(&newsrc, &record), E_OK);
        }
        NewsrcClose(&newsrc);
        NumbersFree(&numbers);
    }
};

TEST_F(MaintInn, StatisticsOfTheMergedGroupAddUpAndDeletingBKeepsA) {
    LoadIni("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:" + std::to_string(innA->port) +
            "\n\n[server]\nid=2\nzombies=0\nurl=127.0.0.1:" + std::to_string(innB->port) + "\n");
    ASSERT_EQ(IndicesCreate(&indices, false, &journal, &articlesStoreOps), E_OK);
    articles = Open("misc.test");
    ReadFrom(0);
    ReadFrom(1);
    ASSERT_EQ(Stored().size(), 7u);

    tGroupStats stats;
    ASSERT_EQ(GroupStatsCollect(&stats, articles), E_OK);
    EXPECT_EQ(stats.total, 7);
    EXPECT_EQ(stats.refs[1], 5);
    EXPECT_EQ(stats.refs[2], 5);
    EXPECT_EQ(stats.unique[1], 2);
    EXPECT_EQ(stats.unique[2], 2);
    EXPECT_EQ(stats.availability[1], 4);
    EXPECT_EQ(stats.availability[2], 3);
    long sum = 0;
    for (long n : stats.availability) sum += n;
    EXPECT_EQ(sum, stats.total);
    IndicesRelease(articles, 2);
    articles = nullptr;

    tServerDeletion deletion;
    deletion.indices = indices;
    deletion.out.log = &journal;
    deletion.serverId = 2;
    deletion.keepZombie = ServerAt(servers.get(), 1)->zombies != 0;
    ASSERT_EQ(DeleteServerAll(&deletion), E_OK);
    EXPECT_EQ(deletion.removed, 5);
    EXPECT_EQ(deletion.emptied, 2);

    articles = Open("misc.test");
    std::vector<std::string> stored = Stored();
    // m6 was deleted; m7 is the highest row and stays as a deleted article.
    std::vector<std::string> expected = {"<m1@example.com> 1:1", "<m2@example.com> 1:2", "<m3@example.com> 1:3",
                                         "<m4@example.com> 1:4", "<m5@example.com> 1:5", "<m7@example.com>"};
    EXPECT_EQ(stored, expected);
}

TEST_F(MaintInn, AnArticleGoneFromAIsFoundInEveryModeAndRemovedOnlyWhenFixing) {
    LoadIni("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:" + std::to_string(innA->port) +
            "\n\n[server]\nid=2\nurl=127.0.0.1:" + std::to_string(innB->port) + "\n");
    ASSERT_EQ(IndicesCreate(&indices, false, &journal, &articlesStoreOps), E_OK);
    articles = Open("misc.test");
    ReadFrom(0);
    ReadFrom(1);
    IndicesRelease(articles, 2);
    articles = nullptr;

    // One copy of the index per mode, all known to the group list.
    std::vector<std::string> names;
    tGroupList list{};
    ASSERT_EQ(GroupListOpen("groups.sq3", &list, &journal, nullptr, nullptr), E_OK);
    for (int mode = 0; mode < 4; mode++) {
        names.push_back("misc.mode" + std::to_string(mode));
        std::filesystem::copy_file("index2/misc.test", "index2/" + names.back());
        ASSERT_EQ(GroupAddActive(&list, names.back().c_str()), E_OK);
    }
    // Article 2 is cancelled on A: A no longer lists it, so the newsrc its
    // next exploration writes lacks it.
    ASSERT_TRUE(innA->Cancel("<m2@example.com>")) << innA->failure;
    WriteNewsrc(0, names);
    WriteNewsrc(1, names);

    std::string a = ServerAt(servers.get(), 0)->displayName;
    int savedZombieDays = zombieDays;
    zombieDays = 7;  // zombies are kept a week
    for (int mode = 0; mode < 4; mode++) {
        SCOPED_TRACE(mode);
        tRefCheck c;
        c.indices = indices;
        c.servers = servers.get();
        c.fullList = &list;
        c.out.log = &journal;
        c.mode = mode;
        ASSERT_EQ(CheckGroup(names[mode].c_str(), &c), E_OK);
        EXPECT_EQ(c.bad, 1);
        EXPECT_EQ(c.removed, mode & CHECK_FIX ? 1 : 0);
        std::string log = Journal();
        if (mode == 1) {
            EXPECT_NE(log.find("Would delete 1:2"), std::string::npos) << log;
        }
        if (mode == 3) {
            EXPECT_NE(log.find("Deleting 1:2"), std::string::npos) << log;
        }
        if (mode & CHECK_FIX) {
            EXPECT_NE(log.find("Deleted 1 refs (1 unique) for server " + a), std::string::npos) << log;
        }

        articles = Open(names[mode].c_str());
        std::vector<std::string> stored = Stored();
        ASSERT_EQ(stored.size(), 7u) << testing::PrintToString(stored);
        // m2 was only on A: a zombie once fixed (A keeps zombies).
        if (mode & CHECK_FIX)
            EXPECT_EQ(stored[1].rfind("<m2@example.com> 0:", 0), 0u) << stored[1];
        else
            EXPECT_EQ(stored[1], "<m2@example.com> 1:2");
        EXPECT_EQ(stored[2], "<m3@example.com> 1:3 2:1");
        IndicesRelease(articles, 2);
        articles = nullptr;
    }
    zombieDays = savedZombieDays;
    GroupListClose(&list);
}

}  // namespace
