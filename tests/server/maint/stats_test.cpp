#include "server/maint/stats.h"

#include "tests/server/maint/maintfixture.h"

#include <fstream>
#include <memory>

namespace {

const char *DATE = "Sat, 12 Dec 2026 10:00:00 +0000";

class StatsTest : public MaintTest {
protected:
    std::unique_ptr<tServers> servers = std::make_unique<tServers>();
    bool loaded = false;

    void SetUp() override {
        MaintTest::SetUp();
        std::ofstream("servers.ini") << "[proxies]\nurl=none\n\n[server]\nid=5\nurl=127.0.0.1:1195\n\n"
                                        "[server]\nid=3\nurl=127.0.0.1:1193\n";
        ASSERT_EQ(ServersLoadDynamic(servers.get(), &log, "servdyna.ini"), E_OK);
        ASSERT_EQ(LoadServers(servers.get(), &log, 0, 0, 0, nullptr, nullptr, nullptr, "servers.ini"), E_OK);
        loaded = true;
        // misc.test: three articles on server 3, one of them also on 5.
        Store("misc.test", 3, Line(31, "a", DATE));
        Store("misc.test", 3, Line(32, "b", DATE));
        Store("misc.test", 5, Line(51, "b", DATE));
        Store("misc.test", 3, Line(33, "c", DATE));
        // alt.test: one article on 5 that becomes a zombie, one on 3 that stays.
        Store("alt.test", 5, Line(52, "z", DATE));
        Store("alt.test", 3, Line(34, "y", DATE));
        tArticles *articles = nullptr;
        ASSERT_EQ(ArticlesOpen(indices, "alt.test", &log, false, &articles, -1), E_OK);
        int emptied = 0;
        EXPECT_EQ(ArticlesRemoveServerRefs(articles, -1, nullptr, 5, -1, &emptied, true), 1);
        IndicesRelease(articles, 2);
    }
    void TearDown() override {
        if (loaded) ServersRelease(servers.get());
        MaintTest::TearDown();
    }
    tGroupStats Totals(bool html) {
        tGroupStats t;
        t.out = tMaintOut{&log, sockets[0], html, 0};
        t.indices = indices;
        t.servers = servers.get();
        return t;
    }
    std::string Name(int index) { return ServerAt(servers.get(), index)->displayName; }
};

TEST_F(StatsTest, PerGroupRowsAndTheSumOverAllGroupsAddUp) {
    tGroupStats totals = Totals(false);
    EXPECT_EQ(GroupStatsForGroup("index2/misc.test", &totals), E_OK);
    // Rows in configuration order: server 5 before server 3.
    EXPECT_EQ(Output(), "200 Stats for misc.test\r\n"
                        "ID    ARTS   UNIQ  %UNI  %GLO  NAME\r\n"
                        "5        1      0    0%    0%  " + Name(0) + "\r\n"
                        "3        3      2   66%   66%  " + Name(1) + "\r\n"
                        "0:0 (0%) 1:2 (66%) 2:1 (33%) 3:0 (0%) 4:0 (0%) 5:0 (0%) \r\n");

    EXPECT_EQ(GroupStatsForGroup("index2/alt.test", &totals), E_OK);
    std::string alt = Output();
    EXPECT_NE(alt.find("0        1      1  100%   50%  (zombies)\r\n"), std::string::npos) << alt;
    EXPECT_EQ(alt.find("\r\n5 "), std::string::npos) << alt;
    EXPECT_NE(alt.find("0:1 (50%) 1:1 (50%) 2:0"), std::string::npos) << alt;

    EXPECT_EQ(totals.total, 5);
    EXPECT_EQ(totals.refs[3], 4);
    EXPECT_EQ(totals.unique[3], 3);
    EXPECT_EQ(totals.refs[5], 1);
    EXPECT_EQ(totals.refs[0], 1);
    long sum = 0;
    for (long n : totals.availability) sum += n;
    EXPECT_EQ(sum, totals.total);
}

TEST_F(StatsTest, TheHtmlFormEscapesTheGroupName) {
    tGroupStats totals = Totals(true);
    EXPECT_EQ(GroupStatsAll(&totals), E_OK);
    std::string out = Output();
    EXPECT_NE(out.find("Statistics for all groups &nbsp;"), std::string::npos) << out;
    EXPECT_NE(out.find("<tr><td>3</td><td>4</td><td>3</td><td>75</td><td>60</td><td>" + Name(1) + "</td></tr>\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<tr><td>0</td><td>1</td><td>20</td></tr>\r\n"), std::string::npos) << out;

    tGroupStats one = Totals(true);
    one.total = 1;
    one.refs[0] = one.unique[0] = 1;
    EXPECT_EQ(GroupStatsPrint(&one, "x<script>&", servers.get()), E_OK);
    out = Output();
    EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
    EXPECT_NE(out.find("Statistics for x&lt;script&gt;&amp; &nbsp;"), std::string::npos) << out;
}

TEST_F(StatsTest, AVanishedReaderEndsTheWalk) {
    tGroupStats totals = Totals(false);
    Disconnect();
    EXPECT_EQ(GroupStatsAll(&totals), E_CLIENT_DISCONNECTED);
    RequestShutdown(0);
    tGroupStats later = Totals(false);
    later.out.output = -1;
    EXPECT_EQ(GroupStatsAll(&later), E_SHUTDOWN);
}

}  // namespace
