#include "server/maint/marking.h"

#include "lib/shutdown.h"
#include "server/store/articles.h"
#include "server/store/indices.h"
#include "server/store/milist.h"
#include "tests/support/paths.h"
#include "tests/support/storeline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string Line(long number) {
    return std::to_string(number) + "\tSubject " + std::to_string(number) +
           "\tPoster <p@example.org>\tMon, 7 Dec 2026 10:00:00 +0000\t<" + std::to_string(number) +
           "@example.org>\t\t1500\t20\r\n";
}

std::string Id(long number) { return "<" + std::to_string(number) + "@example.org>"; }

// A work directory with an index cache, both lists and a socket pair whose
// first end is the marking's output.
class MarkingTest : public ::testing::Test {
protected:
    tTempDir dir;
    std::string previousDir;
    tLog log{};
    tIndices *indices = nullptr;
    tMil hidden, retrieved;
    int sockets[2] = {-1, -1};

    void SetUp() override {
        previousDir = fs::current_path().string();
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        fs::create_directory("etc");
        ASSERT_EQ(LogOpen(&log, "journal", 1 << 20), E_OK);
        ASSERT_EQ(IndicesCreate(&indices, false, &log, &articlesStoreOps), E_OK);
        ASSERT_EQ(MilOpen(MIL_HIDDEN, &hidden, &log), E_OK);
        ASSERT_EQ(MilOpen(MIL_RETRIEVED, &retrieved, &log), E_OK);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        fcntl(sockets[1], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        close(sockets[0]);
        close(sockets[1]);
        MilClose(&hidden);
        MilClose(&retrieved);
        IndicesClose(indices);
        LogClose(&log);
        ShutdownReset();
        ASSERT_EQ(chdir(previousDir.c_str()), 0);
    }

    // What the marking wrote to its output so far.
    std::string Output() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(sockets[1], buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
        return text;
    }

    // A group with articles 1..count.
    void Fill(const std::string &group, int count) {
        tArticles *articles = nullptr;
        ASSERT_EQ(ArticlesOpen(indices, group.c_str(), &log, true, &articles, -1), E_OK);
        for (int i = 1; i <= count; i++) ASSERT_GE(StoreOverviewLine(indices, articles, &log, 1, Line(i)), 0);
        IndicesRelease(articles, 2);
    }

    // The stored flags of article number of group (-1 when it cannot be read).
    int Flags(const std::string &group, long number) {
        tArticles *articles = nullptr;
        if (ArticlesOpen(indices, group.c_str(), &log, false, &articles, -1) != E_OK) return -1;
        int flags = -1;
        {
            tArticlesLocked locked(articles);
            tArticleFull full{};
            if (ArticlesFind(articles, number, 0, &full) == E_OK) flags = full.a->flags & ART_STORED_FLAGS;
            ArticleFullFree(&full);
        }
        IndicesRelease(articles, 0);
        return flags;
    }
};

TEST_F(MarkingTest, AnEmptyListTouchesNoIndex) {
    Fill("misc.test", 3);
    EXPECT_EQ(MarkFromList(indices, &log, sockets[0], false, true, &hidden), 0);
    EXPECT_EQ(Output(), "No entries in hidden list.\r\n");
}

TEST_F(MarkingTest, MarkingTwiceMarksNothingTheSecondTime) {
    Fill("misc.test", 5);
    for (long n : {2, 4, 5, 99}) ASSERT_EQ(MilAdd(&retrieved, Id(n).c_str()), E_OK);

    EXPECT_EQ(MarkFromList(indices, &log, sockets[0], false, false, &retrieved), 0);
    EXPECT_EQ(Output(), "misc.test ... 3 marked, 0 were already\r\n"
                        "1 groups, 0 articles already marked, 3 were marked, 2 were not retrieved.\r\n");
    for (long n = 1; n <= 5; n++) EXPECT_EQ(Flags("misc.test", n), n == 2 || n >= 4 ? ART_RETRIEVED : 0) << n;

    EXPECT_EQ(MarkFromList(indices, &log, sockets[0], false, false, &retrieved), 0);
    EXPECT_EQ(Output(), "misc.test ... 0 marked, 3 were already\r\n"
                        "1 groups, 3 articles already marked, 0 were marked, 2 were not retrieved.\r\n");

    // The hidden marking is independent of the retrieved flag.
    ASSERT_EQ(MilAdd(&hidden, Id(4).c_str()), E_OK);
    EXPECT_EQ(MarkFromList(indices, &log, -1, false, true, &hidden), 0);
    EXPECT_EQ(Flags("misc.test", 4), ART_RETRIEVED | ART_HIDDEN);
    EXPECT_EQ(Output(), "");
}

TEST_F(MarkingTest, AGroupThatCannotBeOpenedIsReportedAndThePassGoesOn) {
    Fill("misc.test", 2);
    std::ofstream("index2/broken<b>", std::ios::binary) << std::string(4096, 'x');
    ASSERT_EQ(MilAdd(&hidden, Id(1).c_str()), E_OK);

    EXPECT_EQ(MarkFromList(indices, &log, sockets[0], true, true, &hidden), 0);
    std::string out = Output();
    EXPECT_NE(out.find("broken&lt;b&gt; ... Could not access group\r\n<br>\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("misc.test ... 1 marked, 0 were already\r\n<br>\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2 groups, 0 articles already marked, 1 were marked, 1 were not hidden.\r\n<br>\r\n"
                       "1 groups could not be processed. You will need to repeat the operation later.\r\n"
                       "<br>\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Flags("misc.test", 1), ART_HIDDEN);
}

TEST_F(MarkingTest, AShutdownStopsThePassBeforeTheNextGroup) {
    Fill("misc.test", 2);
    ASSERT_EQ(MilAdd(&hidden, Id(1).c_str()), E_OK);
    RequestShutdown(43);
    EXPECT_EQ(MarkFromList(indices, &log, sockets[0], false, true, &hidden), 0);
    EXPECT_EQ(Output(), "Shutdown when starting to mark articles as hidden.\r\n"
                        "0 groups, 0 articles already marked, 0 were marked, 0 were not hidden.\r\n");
    ShutdownReset();
    EXPECT_EQ(Flags("misc.test", 1), 0);
}

TEST_F(MarkingTest, AShutdownDuringAWalkLeavesWhatWasMarkedWrittenBack) {
    const int total = 20000;
    Fill("misc.test", total);
    for (int n = 1; n <= total; n++) ASSERT_EQ(MilAdd(&retrieved, Id(n).c_str()), E_OK);

    std::thread marking([&] { (void)MarkFromList(indices, &log, sockets[0], false, false, &retrieved); });
    // The walk lets the store lock go around each lookup: once article 100
    // carries its mark, ask for the shutdown.
    tArticles *articles = nullptr;
    ASSERT_EQ(ArticlesOpen(indices, "misc.test", &log, false, &articles, -1), E_OK);
    bool seen = false;
    while (!seen) {
        tArticlesLocked locked(articles);
        tArticleFull full{};
        ASSERT_EQ(ArticlesFind(articles, 100, 0, &full), E_OK);
        seen = (full.a->flags & ART_RETRIEVED) != 0;
        ArticleFullFree(&full);
    }
    RequestShutdown(43);
    marking.join();
    IndicesRelease(articles, 0);
    std::string out = Output();
    EXPECT_NE(out.find("misc.test ... Shutdown required... "), std::string::npos) << out;

    // A fresh cache sees the marks the walk made, and it stopped early.
    IndicesClose(indices);
    ASSERT_EQ(IndicesCreate(&indices, false, &log, &articlesStoreOps), E_OK);
    int marked = 0;
    for (long n : {1L, 50L, 100L, (long)total}) marked += Flags("misc.test", n) == ART_RETRIEVED;
    EXPECT_EQ(marked, 3);
}

}  // namespace
