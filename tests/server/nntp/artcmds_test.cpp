// The article commands in process on the reader session: the hand-over of
// large articles to asynchronous retrieval (through its dispatch points) and
// the renumber level that ends the session. No upstream server exists here,
// so whatever goes to direct retrieval fails.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/session/session_driver.h"
#include "server/nntp/artcmds.h"
#include "server/settings/settings.h"
#include "server/store/articles.h"
#include "tests/support/paths.h"
#include "tests/support/sessionpair.h"

namespace {

// Runs one session over the commands (QUIT appended) and returns every
// answer.
std::string Converse(const std::string &commands) {
    sessionfuzz::tWorld *w = sessionfuzz::World();
    tSession *session = SessionAllocate();
    session->indices = w->indices;
    session->groupList = &w->list;
    session->reportAsDeleted = reportAsDeleted;
    session->retrievedShow = 1;
    snprintf(session->logPath, sizeof session->logPath, "cli-artcmds");
    EXPECT_EQ(LogOpen(&session->log, session->logPath, 1 << 20), E_OK);
    return RunSessionPair(session, commands);
}

long scheduledHandle = 0;
std::string scheduled;
long Schedule(const char *group, long number, const char *msgId, long bytes, const char *subject) {
    scheduled += std::string(group) + " " + std::to_string(number) + " " + msgId + " " + std::to_string(bytes) + " " +
                 subject + "\n";
    return scheduledHandle;
}

struct Async : ::testing::Test {
    void SetUp() override {
        sessionfuzz::World();
        artAsyncSchedule = Schedule;
        scheduled.clear();
    }
    void TearDown() override {
        artAsyncSchedule = nullptr;
        lineTrigger = 0;
        reportAsDeleted = 0;
        renumber = 0;
    }
};

TEST_F(Async, LargeArticlesGetAnInterimArticleAndHeadStaysDirect) {
    lineTrigger = -20;  // every article of 20 lines and more
    scheduledHandle = 0x2a;
    std::string got = Converse("GROUP alt.test\r\nARTICLE 3\r\nHEAD 3\r\nXHDR FROM 3\r\n");
    EXPECT_NE(got.find("220 3 <3@example.org> head and body follow\r\nSubject: Subject 3\r\nFrom: Poster "
                       "<p@example.org>\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <3@example.org>\r\n"
                       "References: \r\nLines: 20\r\n\r\nArticle is being retrieved asynchronously, handle 2a\r\n.\r\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(scheduled, "alt.test 3 <3@example.org> 1500 Subject 3\n");
    // HEAD is never asynchronous: direct retrieval, which has no server here.
    EXPECT_NE(got.find("500 No server having article is reachable\r\n"), std::string::npos) << got;
    // The article is marked as queued.
    EXPECT_NE(got.find("3\t/a Poster <p@example.org>\r\n"), std::string::npos) << got;

    // Fewer lines than the trigger: direct.
    lineTrigger = 21;
    scheduled.clear();
    got = Converse("GROUP alt.test\r\nARTICLE 4\r\n");
    EXPECT_EQ(scheduled, "");
    EXPECT_NE(got.find("500 No server having article is reachable\r\n"), std::string::npos) << got;
}

TEST_F(Async, ReportedAsDeletedOnceScheduledAndFallsBackWhenSchedulingFails) {
    lineTrigger = -20;
    reportAsDeleted = 1;
    scheduledHandle = 0x10;
    std::string got = Converse("GROUP alt.test\r\nARTICLE 2\r\nARTICLE <2@example.org>\r\n");
    EXPECT_NE(got.find("423 article has been scheduled for async retrieval (10)\r\n"
                       "423 article is already scheduled for async retrieval\r\n"),
              std::string::npos)
        << got;
    scheduledHandle = 0;
    got = Converse("GROUP alt.test\r\nARTICLE 5\r\n");
    EXPECT_NE(got.find("500 No server having article is reachable\r\n"), std::string::npos) << got;
    EXPECT_NE(ReadWholeFile("cli-artcmds").find("Could not setup async getting."), std::string::npos);
}

TEST_F(Async, RenumberAboveTwoEndsTheSession) {
    renumber = 3;
    std::string got = Converse("GROUP alt.test\r\nSTAT 1\r\nDATE\r\n");
    EXPECT_NE(got.find("503 Timeout\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("111 "), std::string::npos) << got;  // nothing after it
}

// An article stored before over-long Message-IDs were refused: what a server
// would send for it could not be checked, so it is not asked for.
TEST(StoredArticle, MessageIdTooLongToCheckIsNotRetrieved) {
    sessionfuzz::tWorld *w = sessionfuzz::World();
    ASSERT_EQ(GroupAddActive(&w->list, "alt.legacy"), E_OK);
    tArticles *articles = nullptr;
    ASSERT_EQ(ArticlesOpen(w->indices, "alt.legacy", &w->journal, true, &articles, -1), E_OK);
    std::string msgId = "<" + std::string(2998, 'x') + ">";
    tArticleData adt;
    ASSERT_EQ(ArticleDataInit(&adt, 0, "Old", "p@example.org", "Mon, 7 Dec 2026 10:00:00 +0000", msgId.c_str(),
                              nullptr, 1500, 20, 0),
              E_OK);
    ArticlesLock(articles);
    ASSERT_EQ(ArticlesAddRef(articles, true, msgId.c_str(), &adt, 1, 7, false, &w->journal), AA_NEW);
    EXPECT_EQ(ArticlesInsertNew(articles, &adt), E_OK);
    ArticlesFinishNew(articles, false);
    ArticlesUnlock(articles);
    ArticleDataFree(&adt);
    IndicesRelease(articles, 2);

    std::string got = Converse("GROUP alt.legacy\r\nARTICLE 1\r\nSTAT\r\n");
    EXPECT_NE(got.find("211 1 1 1 alt.legacy selected\r\n423 no such article number in this group\r\n"
                       "423 no such article number in this group\r\n"),
              std::string::npos)
        << got;
    EXPECT_NE(ReadWholeFile("cli-artcmds").find("Message-ID of article 1 is too long to be checked."),
              std::string::npos);
}

}  // namespace
