#include "server/maint/agelimit.h"

#include "tests/server/maint/maintfixture.h"

#include <fstream>

namespace {

constexpr time_t NOW = 1797156000;  // Sun, 13 Dec 2026 10:00:00 +0000

class AgeLimitTest : public MaintTest {
protected:
    tAgeLimit Context(bool html) {
        tAgeLimit c;
        c.indices = indices;
        c.out = tMaintOut{&log, sockets[0], html, 0};
        c.days = 30;
        c.now = NOW;
        return c;
    }
};

TEST_F(AgeLimitTest, OldArticlesGoUndatedAndRecentOnesStay) {
    Store("misc.test", 1, Line(1, "a", "Sat, 14 Nov 2026 10:00:00 +0000"));  // 29 days
    Store("misc.test", 1, Line(2, "b", "no date at all"));                    // dateSecs 0
    Store("misc.test", 1, Line(3, "c", "Thu, 12 Nov 2026 10:00:00 +0000"));  // 31 days, the highest number
    Store("alt.test", 1, Line(1, "d", "Thu, 12 Nov 2026 10:00:00 +0000"));

    tAgeLimit c = Context(false);
    EXPECT_EQ(AgeLimitAll(&c), E_OK);
    std::string out = Output();
    EXPECT_NE(out.find("Processing misc.test\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Processing alt.test\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Results: 4 processed, 2 deleted, 2 kept, 0 unrecognized, 0 group access errors, "
                       "0 missing article data.\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(Refs("misc.test", 1), "gone");
    EXPECT_NE(Refs("misc.test", 2), "gone");
    EXPECT_EQ(Refs("misc.test", 3), "gone");
    EXPECT_EQ(Refs("alt.test", 1), "gone");

    // The range and count follow the deletion.
    tArticles *articles = nullptr;
    ASSERT_EQ(ArticlesOpen(indices, "misc.test", &log, false, &articles, -1), E_OK);
    {
        tArticlesLocked locked(articles);
        EXPECT_EQ(articles->count, 2);
        EXPECT_EQ(articles->range.high, 2);
    }
    IndicesRelease(articles, 0);
}

TEST_F(AgeLimitTest, AnUnreadableIndexCountsAsAnAccessErrorInTheHtmlReport) {
    Store("misc.test", 1, Line(1, "a", "Sat, 14 Nov 2026 10:00:00 +0000"));
    std::ofstream("index2/broken<b>&", std::ios::binary) << std::string(4096, 'x');

    tAgeLimit c = Context(true);
    EXPECT_EQ(AgeLimitAll(&c), E_OK);
    std::string out = Output();
    EXPECT_NE(out.find("Could not access group broken&lt;b&gt;&amp;: "), std::string::npos) << out;
    EXPECT_EQ(out.find("<b>&"), std::string::npos) << out;
    EXPECT_NE(out.find("<b>Results: 1 processed, 0 deleted, 1 kept, 0 unrecognized, 1 group access errors, "
                       "0 missing article data.</b><br>\r\n"),
              std::string::npos)
        << out;
}

TEST_F(AgeLimitTest, ShutdownAndAVanishedReaderEndTheWalk) {
    Store("misc.test", 1, Line(1, "a", "Thu, 12 Nov 2026 10:00:00 +0000"));

    tAgeLimit c = Context(false);
    RequestShutdown(0);
    EXPECT_EQ(AgeLimitAll(&c), E_SHUTDOWN);
    EXPECT_NE(Output().find("Shutdown when about to age limit a group.\r\n"), std::string::npos);
    EXPECT_NE(Refs("misc.test", 1), "gone");
    ShutdownReset();

    tAgeLimit gone = Context(false);
    Disconnect();
    EXPECT_EQ(AgeLimitAll(&gone), E_CLIENT_DISCONNECTED);
    EXPECT_NE(Refs("misc.test", 1), "gone");  // nothing changed after the reader left
}

}  // namespace
