/*
 * Exercises the per-group article index through a fixture that works inside a temporary directory.
 * SetUp moves into it, opens the journal log, creates the index cache and points the zombieDays
 * and useXrefs settings at fixture fields. TearDown closes these and restores the settings and the
 * directory. Tests open groups with Open, feed server overview lines through Add, and read the
 * results back under the store lock: RefsOf renders a row's server references and Numbers lists
 * the local article numbers. Each opened group is handed back with IndicesRelease.
 */
#include "server/store/articles.h"

#include "server/store/db.h"
#include "server/store/indices.h"
#include "tests/support/paths.h"
#include "tests/support/storeline.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An overview line as a server sends it.
std::string Line(long number, const std::string &msgId, const std::string &xref = "") {
    // Every field is fixed apart from the number and the Message-ID: empty References, 1500 bytes
    // and 20 lines, plus an Xref field naming a server when xref is given.
    std::string line = std::to_string(number) + "\tSubject " + std::to_string(number) +
                       "\tPoster <p@example.org>\tMon, 7 Dec 2026 10:00:00 +0000\t" + msgId + "\t\t1500\t20";
    if (!xref.empty()) line += "\tXref: news.example.org " + xref;
    return line + "\r\n";
}

// A work directory with an index cache on the group index store; every index
// operation of a test runs inside it.
class ArticlesTest : public ::testing::Test {
protected:
    // Index files go under dir/index2 and the journal is dir/journal, because SetUp makes dir the
    // working directory.
    tTempDir dir;
    std::string previousDir;
    tLog log{};
    tIndices *indices = nullptr;
    // articlesSettings holds pointers to these two, so a test changes the settings by simply
    // assigning to them.
    int zombieDays = 7;
    int useXrefs = 1;
    // Copied when the fixture is built, before SetUp repoints the settings, and written back in
    // TearDown. This leaves no pointer into a finished fixture, including the fakes pointer one
    // test sets.
    tArticlesSettings savedSettings = articlesSettings;

    void SetUp() override {
        previousDir = fs::current_path().string();
        // Relative paths used by the log and the index store now resolve inside dir.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_EQ(LogOpen(&log, "journal", 1 << 20), E_OK);
        ASSERT_EQ(IndicesCreate(&indices, false, &log, &articlesStoreOps), E_OK);
        articlesSettings.zombieDays = &zombieDays;
        articlesSettings.useXrefs = &useXrefs;
    }
    void TearDown() override {
        // The cache is closed before the log it was created with; then the global settings and the
        // working directory go back.
        IndicesClose(indices);
        LogClose(&log);
        articlesSettings = savedSettings;
        ASSERT_EQ(chdir(previousDir.c_str()), 0);
    }

    tArticles *Open(const char *group, bool create = true) {
        tArticles *articles = nullptr;
        // A failed open is recorded with the group name; callers that go on check the returned
        // pointer themselves.
        EXPECT_EQ(ArticlesOpen(indices, group, &log, create, &articles, -1), E_OK) << group;
        return articles;
    }

    // Adds one overview line from a server, as exploration does.
    int Add(tArticles *articles, long server, const std::string &line, tAddCounters *counters = nullptr,
            tNumbers *seen = nullptr) {
        // Returns an AA_ outcome for a stored line or a negative diagnostic for a refused one;
        // counters and seen are optional.
        return StoreOverviewLine(indices, articles, &log, server, line, counters, seen);
    }

    // The servRefs column of the row with msgId ("?" when there is none).
    std::string RefsOf(tArticles *articles, const char *msgId) {
        // The lookup and the formatting run under the store lock. The text puts a blank before
        // each reference, as in " 3:10 5:77". A row with no references gives "" and a missing row
        // "?", so deleted and absent rows can be told apart.
        ArticlesLock(articles);
        tArticleFull full{};
        std::string text = "?";
        if (ArticlesFindByMsgId(articles, msgId, &full) == E_OK) {
            char buffer[1024];
            EXPECT_EQ(ServRefsFormat(&full.a->refs, buffer, sizeof buffer), E_OK);
            text = buffer;
            ArticleFullFree(&full);
        }
        ArticlesUnlock(articles);
        return text;
    }

    std::vector<long> Numbers(tArticles *articles) {
        std::vector<long> numbers;
        ArticlesLock(articles);
        tArticleFull full{};
        // Walks every row from the start, so rows that count as garbage when read are dropped
        // during the walk.
        for (tDiag d = ArticlesIterStart(&full, articles, 0, 1, nullptr); d == E_OK; d = ArticlesIterNext(&full))
            numbers.push_back(full.a->number);
        ArticlesIterEnd(&full);
        ArticlesUnlock(articles);
        return numbers;
    }

    std::string Journal() { return ReadWholeFile(dir / "journal"); }
};

TEST_F(ArticlesTest, SameMessageIdFromThreeServersIsOneArticleWithThreeReferences) {
    tArticles *g = Open("alt.test");
    tAddCounters counters{};
    // Server 3 article 10 creates the row; the same ID from servers 5 and 12 adds references in
    // arrival order.
    EXPECT_EQ(Add(g, 3, Line(10, "<m1@x>"), &counters), AA_NEW);
    EXPECT_EQ(Add(g, 5, Line(77, "<m1@x>"), &counters), AA_DUP);
    EXPECT_EQ(Add(g, 12, Line(9, "<m1@x>"), &counters), AA_DUP);
    EXPECT_EQ(RefsOf(g, "<m1@x>"), " 3:10 5:77 12:9");
    EXPECT_EQ(counters.newArticles, 1);
    EXPECT_EQ(counters.dup, 2);

    // A reget changes nothing, on disk or in memory.
    ASSERT_EQ(ArticlesSync(g), E_OK);
    EXPECT_FALSE(ArticlesModified(g));
    EXPECT_EQ(Add(g, 5, Line(77, "<m1@x>"), &counters), AA_REGET);
    EXPECT_EQ(counters.reget, 1);
    EXPECT_EQ(RefsOf(g, "<m1@x>"), " 3:10 5:77 12:9");
    ArticlesLock(g);
    EXPECT_EQ(ArticlesCount(g), 1);
    ArticlesUnlock(g);

    // The same server under another number: kept as a second reference, with
    // a warning.
    EXPECT_EQ(Add(g, 3, Line(11, "<m1@x>"), &counters), AA_DUP);
    EXPECT_EQ(RefsOf(g, "<m1@x>"), " 3:10 5:77 12:9 3:11");
    // The warning names both server numbers and how many articles share the ID locally.
    EXPECT_NE(Journal().find("Warning: article 11 has same Message-ID <m1@x> as article 10 (1 in Mergator)"),
              std::string::npos);
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, XhdrMessageIdLinesOnlyAddReferencesToKnownArticles) {
    tArticles *g = Open("alt.test");
    ASSERT_EQ(Add(g, 3, Line(10, "<m1@x>")), AA_NEW);
    // Previous 99 sits just below the range 100 to 200, so 100 is the first number accepted.
    long previous = 99;
    const tRange range{100, 200};
    struct Case {
        const char *line;
        int outcome;
    };
    const Case cases[] = {
        {"100 <m1@x>\r\n", AA_DUP},          // known: gains server 7's reference
        {"101 <m1@x>", AA_DUP},                // the same server under another number: both kept
        {"102 <unknown@x>", 0},                // not in the index: nothing made
        {"103", E_NO_MSGID},
        {"104 m1@x>", E_MSGID_NO_START},
        {"105 <m1@x", E_MSGID_NO_END},
        {"300 <m1@x>", E_NUMBER_OUT_OF_RANGE},
    };
    for (const Case &c : cases) {
        // Server 7. A known ID gains a reference, an unknown one returns 0 and creates no row, and
        // refused lines return their diagnostic.
        int outcome = ParseXhdrMsgIdLine(g, c.line, 7, &previous, &log, range, false);
        EXPECT_EQ(outcome, c.outcome) << c.line;
    }
    EXPECT_EQ(RefsOf(g, "<m1@x>"), " 3:10 7:100 7:101");
    EXPECT_EQ(RefsOf(g, "<unknown@x>"), "?");
    // Only the first row exists: XHDR lines never add articles.
    EXPECT_EQ(Numbers(g), std::vector<long>{1});
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, ServerForgottenByAGroupLeavesZombiesOrNothing) {
    tArticles *g = Open("alt.gone");
    ASSERT_EQ(Add(g, 3, Line(10, "<both@x>")), AA_NEW);
    ASSERT_EQ(Add(g, 5, Line(20, "<both@x>")), AA_DUP);
    ASSERT_EQ(Add(g, 3, Line(11, "<only3@x>")), AA_NEW);
    IndicesRelease(g, 2);
    long removed = -1, emptied = -1;
    bool opened = false;
    // The group is found under another letter case after being released. Server 3 loses both its
    // references, so removed is 2; <only3@x> had no other, so it alone is emptied and, with
    // zombieDays 7, kept as a zombie.
    ASSERT_EQ(ArticlesRemoveServerRefsOfGroup(indices, "ALT.GONE", 3, 1, &removed, &emptied, &opened), E_OK);
    // opened reports that the call had to open the index itself.
    EXPECT_TRUE(opened);
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(emptied, 1);
    g = Open("alt.gone", false);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(RefsOf(g, "<both@x>"), " 5:20");
    EXPECT_EQ(RefsOf(g, "<only3@x>").rfind(" 0:", 0), 0u);  // a zombie
    IndicesRelease(g, 2);
    // No index: nothing to do, and none is made.
    EXPECT_EQ(ArticlesRemoveServerRefsOfGroup(indices, "alt.never", 3, 1, &removed, &emptied, &opened), E_NO_INDEX);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(fs::exists(fs::path(dir.path) / "index2" / "alt.never"));
}

TEST_F(ArticlesTest, AFullDiskLosesTheTransactionTheRangeFollowsAndTheCommitSaysSo) {
    tArticles *articles = Open("misc.full");
    // Five lines go into the file; 0 is the outcome expected for each new article here.
    for (long n = 1; n <= 5; n++) ASSERT_EQ(Add(articles, 1, Line(n, "<" + std::to_string(n) + "@x>")), 0);
    // mark holds the loss count now, so a later commit can tell whether a transaction was lost
    // since.
    long mark = ArticlesLosses(articles);
    ASSERT_EQ(ArticlesCommit(articles, &mark), E_OK);
    ArticlesLock(articles);
    long pages = 0;
    ASSERT_EQ(DbSelectInt(&articles->db, "pragma_page_count", "page_count", &pages), E_OK);
    // Lets the database grow by only two pages, so further adds soon fail inside a transaction.
    ASSERT_EQ(DbExec(&articles->db, ("PRAGMA max_page_count=" + std::to_string(pages + 2) + ";").c_str()), E_OK);
    ArticlesUnlock(articles);
    int rc = 0;
    long n = 5;
    // Adds until the first negative result; the 5000 bound stops the loop if the limit never
    // bites.
    while (rc >= 0 && n < 5000) {
        n++;
        rc = Add(articles, 1, Line(n, "<" + std::to_string(n) + "@x>"));
    }
    EXPECT_EQ(rc, E_DISK_WRITE);  // a full disk, not a bad line
    // At least two adds succeeded before the failure, so the lost transaction held more than the
    // failing line.
    EXPECT_GT(n, 7);
    tRange range;
    long count;
    ArticlesLock(articles);
    ArticlesGetRange(articles, &range, &count);
    // The limit is lifted before anything else is written.
    EXPECT_EQ(DbExec(&articles->db, "PRAGMA max_page_count=1000000;"), E_OK);
    ArticlesUnlock(articles);
    EXPECT_EQ(range.high, 5);  // back to what the file holds
    EXPECT_EQ(count, 5);
    EXPECT_EQ(RefsOf(articles, "<6@x>"), "?");
    // The loss count moved past mark, so this commit reports the lost transaction once; the next
    // commit after a good add reports success.
    EXPECT_EQ(ArticlesCommit(articles, &mark), E_DISK_WRITE);
    // The same open group keeps working after the loss.
    ASSERT_EQ(Add(articles, 1, Line(n + 1, "<again@x>")), 0);
    EXPECT_EQ(ArticlesCommit(articles, &mark), E_OK);
    EXPECT_EQ(RefsOf(articles, "<again@x>"), " 1:" + std::to_string(n + 1));
    IndicesRelease(articles, 2);
    std::string journal = ReadWholeFile("journal");
    // The journal gives SQLite's full-database message as the reason.
    EXPECT_NE(journal.find("since the last commit were lost: database or disk is full.\n"), std::string::npos)
        << journal;
}

TEST_F(ArticlesTest, MessageIdsDifferingInCaseAreDifferentArticles) {
    tArticles *g = Open("alt.test");
    // Message-IDs are compared exactly, so these two make two articles, numbered 1 and 2.
    EXPECT_EQ(Add(g, 1, Line(1, "<Part@Example.org>")), AA_NEW);
    EXPECT_EQ(Add(g, 1, Line(2, "<part@example.org>")), AA_NEW);
    EXPECT_EQ(RefsOf(g, "<Part@Example.org>"), " 1:1");
    EXPECT_EQ(RefsOf(g, "<part@example.org>"), " 1:2");
    EXPECT_EQ(Numbers(g), (std::vector<long>{1, 2}));
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, GroupNamesDifferingInCaseAreOneGroup) {
    tArticles *g = Open("comp.Lang.c");
    tArticles *same = Open("COMP.LANG.C");
    // Both spellings give the same object, which is therefore released twice below, once per open.
    EXPECT_EQ(g, same);
    EXPECT_EQ(Add(g, 1, Line(1, "<a@x>")), AA_NEW);
    IndicesRelease(same, 0);
    IndicesRelease(g, 2);  // synced and freed

    // Found again from disk under another spelling, without creating a file.
    tArticles *again = Open("comp.lang.c", false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(RefsOf(again, "<a@x>"), " 1:1");
    IndicesRelease(again, 2);
    std::vector<std::string> files;
    for (const auto &f : fs::directory_iterator(dir / "index2")) files.push_back(f.path().filename().string());
    // The file keeps the spelling of the first open.
    EXPECT_EQ(files, std::vector<std::string>{"comp.Lang.c"});
}

TEST_F(ArticlesTest, OpeningWithoutCreationNeedsAnIndexFile) {
    tArticles *articles = nullptr;
    // Without creation a missing index gives E_NO_INDEX and no file appears; a name ending in a
    // dot is refused even with creation.
    EXPECT_EQ(ArticlesOpen(indices, "no.such.group", &log, false, &articles, -1), E_NO_INDEX);
    EXPECT_FALSE(fs::exists(dir / "index2/no.such.group"));
    EXPECT_EQ(ArticlesOpen(indices, "bad.name.", &log, true, &articles, -1), E_BAD_GROUP_NAME);

    // An unreadable file is refused with its reason in the log.
    ASSERT_TRUE(WriteWholeFile(dir / "index2/broken", std::string(4096, 'x')));
    // 4096 bytes of text cannot be read as an index, so the open fails with a negative diagnostic.
    EXPECT_LT(ArticlesOpen(indices, "broken", &log, false, &articles, -1), 0);
    EXPECT_NE(Journal().find("Refusing access to group"), std::string::npos);
}

TEST_F(ArticlesTest, ZombieBroughtBackByAnotherServerIsAPhoenix) {
    tArticles *g = Open("alt.test");
    ASSERT_EQ(Add(g, 3, Line(10, "<z@x>")), AA_NEW);
    ASSERT_EQ(Add(g, 3, Line(11, "<later@x>")), AA_NEW);
    int emptied = 0;
    // With these arguments one reference is removed and one row emptied, <z@x>; zombies are
    // allowed, so the row stays with the reference " 0:stamp" instead of being deleted.
    EXPECT_EQ(ArticlesRemoveServerRefs(g, -1, nullptr, 3, 10, &emptied, true), 1);
    EXPECT_EQ(emptied, 1);
    std::string zombie = RefsOf(g, "<z@x>");
    ASSERT_EQ(zombie.rfind(" 0:", 0), 0u) << zombie;
    EXPECT_NEAR(std::stol(zombie.substr(3)), (long)time(nullptr), 5);  // stamped at its save

    tAddCounters counters{};
    // A new reference for a zombie replaces the zombie stamp and counts as a phoenix, not a
    // duplicate.
    EXPECT_EQ(Add(g, 8, Line(500, "<z@x>"), &counters), AA_PHOENIX);
    EXPECT_EQ(counters.phoenix, 1);
    EXPECT_EQ(RefsOf(g, "<z@x>"), " 8:500");
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, LocallyDeletedArticleStaysDeleted) {
    tArticles *g = Open("alt.test");
    ASSERT_EQ(Add(g, 3, Line(10, "<low@x>")), AA_NEW);
    ASSERT_EQ(Add(g, 3, Line(11, "<high@x>")), AA_NEW);
    int emptied = 0;
    // Without zombies: the lower row goes at once, the highest row stays
    // (empty) so that its number is never given again.
    EXPECT_EQ(ArticlesRemoveServerRefs(g, -1, nullptr, 3, -1, &emptied, false), 2);
    EXPECT_EQ(emptied, 2);
    EXPECT_EQ(RefsOf(g, "<low@x>"), "?");
    // "" means the row exists with no references.
    EXPECT_EQ(RefsOf(g, "<high@x>"), "");

    tAddCounters counters{};
    // A deleted row refuses the same ID from another server, so the deletion is not undone.
    EXPECT_EQ(Add(g, 9, Line(4, "<high@x>"), &counters), AA_ALREADY_DELETED);
    EXPECT_EQ(counters.alreadyDeleted, 1);
    EXPECT_EQ(RefsOf(g, "<high@x>"), "");
    // Once a newer article is above it, the empty row is garbage, removed
    // when read; its number stays used.
    EXPECT_EQ(Add(g, 9, Line(5, "<next@x>")), AA_NEW);
    // Rows 1 and 2 are gone, and the new article got 3, after the kept number 2.
    EXPECT_EQ(Numbers(g), (std::vector<long>{3}));
    IndicesRelease(g, 2);
}

// How a save judges a zombie, by its stamp and the zombie days.
TEST_F(ArticlesTest, SaveJudgesZombiesByAge) {
    const long day = 86400;
    const long now = (long)time(nullptr);
    // Zombies older than zombieDays are dropped and younger ones kept as they are. A stamp of 0 is
    // replaced by the current time. With zombieDays 0 no zombie survives a save.
    struct {
        int zombieDays;
        long stamp;
        bool kept;
        bool stamped;  // the stamp became the current time
    } cases[] = {
        {7, now - 8 * day, false, false}, {7, now - 6 * day, true, false}, {7, 0, true, true},
        {0, now, false, false},           {0, 0, false, false},
    };
    tArticles *g = Open("alt.test");
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.zombieDays) + " days, stamp " + std::to_string(c.stamp));
        zombieDays = c.zombieDays;
        // Each case uses its own IDs and the numbers 2i and 2i+1, so the cases do not collide.
        std::string msgId = "<zz" + std::to_string(++i) + "@x>";
        ASSERT_EQ(Add(g, 1, Line(2 * i, msgId)), AA_NEW);
        // The zombie must not be the highest row, since an empty highest row is kept to hold its
        // number.
        ASSERT_EQ(Add(g, 1, Line(2 * i + 1, "<top" + std::to_string(i) + "@x>")), AA_NEW);  // above it
        ArticlesLock(g);
        tArticleFull full{};
        ASSERT_EQ(ArticlesFindByMsgId(g, msgId.c_str(), &full), E_OK);
        // The row is made a zombie by hand, with server 0 and the stamp as its number, and flagged
        // dirty so the save writes it.
        full.a->refs.server = 0;
        full.a->refs.number = c.stamp;
        full.a->flags |= ART_DIRTY;
        EXPECT_EQ(ArticlesSaveArticle(g, full.a), E_OK);
        ArticleFullFree(&full);
        ArticlesUnlock(g);
        std::string refs = RefsOf(g, msgId.c_str());
        // "?" means the save removed the row.
        EXPECT_EQ(refs != "?", c.kept) << refs;
        if (c.kept && c.stamped) {
            EXPECT_NEAR(std::stol(refs.substr(3)), now, 5);
        } else if (c.kept) {
            EXPECT_EQ(refs, " 0:" + std::to_string(c.stamp));
        }
    }
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, RewriteRejudgesEveryZombieAtTheSync) {
    tArticles *g = Open("alt.test");
    ASSERT_EQ(Add(g, 1, Line(1, "<old@x>")), AA_NEW);
    ASSERT_EQ(Add(g, 1, Line(2, "<fresh@x>")), AA_NEW);
    ASSERT_EQ(Add(g, 1, Line(3, "<top@x>")), AA_NEW);
    ArticlesLock(g);
    char sql[128];
    // Row 1 becomes a zombie 30 days old, beyond the fixture's 7 days, and row 2 a zombie with
    // stamp 0.
    snprintf(sql, sizeof sql, "UPDATE articles SET servRefs=' 0:%ld' WHERE number=1;", (long)time(nullptr) - 30 * 86400);
    ASSERT_EQ(ArticlesExec(g, sql), E_OK);
    ASSERT_EQ(ArticlesExec(g, "UPDATE articles SET servRefs=' 0:0' WHERE number=2;"), E_OK);
    ArticlesUnlock(g);
    // The request marks the group modified; the rewrite at the sync judges every zombie, not only
    // dirty rows.
    ArticlesRequestRewrite(g);
    EXPECT_TRUE(ArticlesModified(g));
    ASSERT_EQ(ArticlesSync(g), E_OK);
    EXPECT_FALSE(ArticlesModified(g));
    EXPECT_EQ(RefsOf(g, "<old@x>"), "?");
    // Row 2 survives with a fresh stamp in place of 0.
    EXPECT_NE(RefsOf(g, "<fresh@x>"), " 0:0");
    EXPECT_EQ(Numbers(g), (std::vector<long>{2, 3}));
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, FindByDirectionAndGarbageRowsVanishWhenRead) {
    tArticles *g = Open("alt.test");
    ArticlesLock(g);
    // Rows are added directly, not from overview lines, and get the numbers 10, 40 and 60 that the
    // cases below expect.
    for (long n : {10, 40, 60}) {
        tArticleData adt;
        std::string msgId = "<n" + std::to_string(n) + "@x>";
        ASSERT_EQ(ArticleDataInit(&adt, 0, "s", "f", "d", msgId.c_str(), nullptr, 10, 1, 1000), E_OK);
        ASSERT_EQ(ArticlesAddRef(g, true, msgId.c_str(), &adt, 1, n, true, &log), AA_NEW);
        ASSERT_EQ(ArticlesInsertNew(g, &adt), E_OK);
        ArticlesFinishNew(g, false);
        ArticleDataFree(&adt);
    }
    struct {
        long number;
        int direction;
        long found;  // 0: none
    } cases[] = {{50, -1, 40}, {50, 1, 60}, {50, 0, 0}, {40, 0, 40}, {5, -1, 0}, {61, 1, 0}};
    for (const auto &c : cases) {
        tArticleFull full{};
        tDiag diag = ArticlesFind(g, c.number, c.direction, &full);
        EXPECT_EQ(diag == E_OK ? full.a->number : 0, c.found) << c.number << " " << c.direction;
        if (diag == E_OK) {
            // The number agrees in both parts of the result.
            EXPECT_EQ(full.adt.number, c.found);
        }
        ArticleFullFree(&full);
    }
    // Deleted locally below high: removed by the first read that meets it.
    ASSERT_EQ(ArticlesExec(g, "UPDATE articles SET servRefs='' WHERE number=40;"), E_OK);
    tArticleFull full{};
    // Searching up from 20 meets the emptied row 40 first, deletes it and goes on to 60, so the
    // count drops to 2.
    ASSERT_EQ(ArticlesFind(g, 20, 1, &full), E_OK);
    EXPECT_EQ(full.a->number, 60);
    ArticleFullFree(&full);
    EXPECT_EQ(ArticlesCount(g), 2);
    // Useful numbers need the server's numbering to grow.
    tArticleData adt;
    ASSERT_EQ(ArticleDataInit(&adt, 0, "s", "f", "d", "<late@x>", nullptr, 10, 1, 1000), E_OK);
    // Server 1 already gave number 60, so 60 again is refused. With no data for an unknown ID, the
    // call returns E_TREE_NOT_FOUND instead of adding.
    EXPECT_EQ(ArticlesAddRef(g, true, "<late@x>", &adt, 1, 60, true, &log), E_NUMBER_NOT_GREATER);
    EXPECT_EQ(ArticlesAddRef(g, true, "<late@x>", nullptr, 1, 70, false, &log), E_TREE_NOT_FOUND);
    ArticleDataFree(&adt);
    ArticlesUnlock(g);
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, CrossPostsReachActiveGroupsOnly) {
    tArticles *g1 = Open("g1");
    tArticles *g2 = Open("g2");
    ASSERT_EQ(Add(g2, 4, Line(1, "<other@x>")), AA_NEW);  // g2's next number is 2
    tAddCounters counters{};
    // g1 is the line's own group (self). g2 is open, so it receives a copy under its own next
    // number, 2, referring to server 3's 7. g3 was never opened, so it counts as not active and
    // gets no file.
    EXPECT_EQ(Add(g1, 3, Line(5, "<cross@x>", "g1:5 g2:7 g3:9"), &counters), AA_NEW);
    EXPECT_EQ(counters.xref.self, 1);
    EXPECT_EQ(counters.xrefNew, 1);
    EXPECT_EQ(counters.notActive, 1);
    EXPECT_EQ(RefsOf(g2, "<cross@x>"), " 3:7");
    EXPECT_EQ(Numbers(g2), (std::vector<long>{1, 2}));
    EXPECT_FALSE(fs::exists(dir / "index2/g3"));

    // Met again as new in another group: g2 already has it.
    tArticles *g4 = Open("g4");
    EXPECT_EQ(Add(g4, 3, Line(8, "<cross@x>", "g4:8 g2:7")), AA_NEW);
    IndicesRelease(g4, 2);
    // With cross-posting switched off through the fixture field, the Xref entry for g2 is ignored.
    useXrefs = 0;
    EXPECT_EQ(Add(g1, 3, Line(6, "<cross2@x>", "g2:8")), AA_NEW);
    EXPECT_EQ(RefsOf(g2, "<cross2@x>"), "?");
    IndicesRelease(g1, 2);
    IndicesRelease(g2, 2);
}

// Two explorations cross-posting into each other's group at the same time:
// neither waits for the other's store lock while holding its own, and every
// article reaches both groups under its own number.
TEST_F(ArticlesTest, ConcurrentCrossPostsInBothDirections) {
    tArticles *g1 = Open("g1");
    tArticles *g2 = Open("g2");
    // Each thread adds 150 articles to its group, each cross-posted into the other group with the
    // same server number.
    auto explore = [this](tArticles *group, long server, const char *tag, const char *other) {
        for (long n = 1; n <= 150; n++)
            EXPECT_EQ(Add(group, server, Line(n, std::string("<") + tag + std::to_string(n) + "@x>",
                                              std::string(other) + ":" + std::to_string(n))),
                      AA_NEW);
    };
    std::thread first(explore, g1, 1, "a", "g2");
    std::thread second(explore, g2, 2, "b", "g1");
    first.join();
    second.join();
    for (tArticles *g : {g1, g2}) {
        std::vector<long> numbers = Numbers(g);
        // 150 own articles plus 150 cross-posts reach each group, numbered 1 to 300 with no gap or
        // repeat.
        ASSERT_EQ(numbers.size(), 300u);
        for (size_t i = 0; i < numbers.size(); i++) EXPECT_EQ(numbers[i], (long)i + 1);
    }
    // A cross-post keeps its origin server and number: b7 came from server 2 as 7.
    EXPECT_EQ(RefsOf(g1, "<b7@x>"), " 2:7");
    EXPECT_EQ(RefsOf(g2, "<a7@x>"), " 1:7");
    IndicesRelease(g1, 2);
    IndicesRelease(g2, 2);
}

TEST_F(ArticlesTest, OutcomesAreCountedAndSeenNumbersRemembered) {
    struct {
        int result;
        // Member pointer naming the counter that the result must raise.
        int tAddCounters::*counter;
    } cases[] = {
        {AA_NEW, &tAddCounters::newArticles},         {AA_REGET, &tAddCounters::reget},
        {AA_ALREADY_DELETED, &tAddCounters::alreadyDeleted}, {AA_PHOENIX, &tAddCounters::phoenix},
        {AA_DUP, &tAddCounters::dup},                 {AA_HIDDEN, &tAddCounters::hidden},
        {E_DATE_TOO_OLD, &tAddCounters::tooOld},      {E_FILTERED_OUT, &tAddCounters::filteredOut},
        {E_NO_SUBJECT, &tAddCounters::bad},
    };
    for (const auto &c : cases) {
        tAddCounters counters{};
        // Each result raises its own counter from zero; a parse error such as E_NO_SUBJECT counts
        // as bad.
        CountOutcome(&counters, c.result);
        EXPECT_EQ(counters.*(c.counter), 1) << c.result;
    }

    tArticles *g = Open("alt.test");
    tNumbers seen;
    NumbersInit(&seen);
    tAddCounters counters{};
    EXPECT_EQ(Add(g, 1, Line(7, "<a@x>"), &counters, &seen), AA_NEW);
    // The refused line is counted as bad, and its number is not remembered as seen.
    EXPECT_EQ(Add(g, 1, "8\tbroken line\r\n", &counters, &seen), E_NO_TAB_AFTER_SUBJECT);
    EXPECT_EQ(counters.bad, 1);
    EXPECT_TRUE(NumbersContains(&seen, 7));
    EXPECT_FALSE(NumbersContains(&seen, 8));
    NumbersFree(&seen);
    IndicesRelease(g, 2);
}

// A filter that hides articles whose subject ends in 1 and drops those ending
// in 2.
int TestFilter(void *, tArticles *, tArticleFull *full) {
    std::string subject = ArticleDataSubject(&full->adt);
    if (subject.back() == '1') {
        // Dirty makes the hidden flag get saved with the row.
        full->a->flags |= ART_HIDDEN | ART_DIRTY;
        return AA_HIDDEN;
    }
    return subject.back() == '2' ? E_FILTERED_OUT : 0;
}

TEST_F(ArticlesTest, FiltersHideOrDropNewArticlesAndListingsSkipThem) {
    tArticles *g = Open("alt.test");
    // The second hook is left null.
    tArticleHooks hooks{TestFilter, nullptr};
    tAddCounters counters{};
    tNumbers seen;
    NumbersInit(&seen);
    for (long n : {10, 11, 12, 13}) {
        tOverviewFixes fixes{};
        // A fresh context per line, sharing the log, counters, seen set and group; previous starts
        // at 0 each time, and the range 0 to 1000 takes every number.
        tOverviewAdd context;
        context.log = &log;
        context.serverId = 1;
        context.articles = g;
        context.seen = &seen;
        context.counters = &counters;
        context.fixes = &fixes;
        context.indices = indices;
        context.filters = &hooks;
        long previous = 0;
        (void)AddOverviewLine(&context, Line(n, "<f" + std::to_string(n) + "@x>").c_str(), &previous, false,
                              {0, 1000});
    }
    // Only 10 and 13 count as new; 11 is stored hidden and 12 dropped.
    EXPECT_EQ(counters.newArticles, 2);
    EXPECT_EQ(counters.hidden, 1);
    EXPECT_EQ(counters.filteredOut, 1);
    EXPECT_TRUE(NumbersContains(&seen, 12));  // not asked for again
    NumbersFree(&seen);
    // The hidden article holds number 2; the dropped one got none.
    EXPECT_EQ(Numbers(g), (std::vector<long>{1, 2, 3}));

    std::string out;
    auto collect = [](void *output, const char *text, size_t length) {
        ((std::string *)output)->append(text, length);
        return 0;
    };
    ASSERT_EQ(ArticlesListNumbersTo(g, nullptr, collect, &out), E_OK);
    // The full listing leaves out hidden 2.
    EXPECT_EQ(out, "1\r\n3\r\n");
    out.clear();
    tRange range{2, 3};
    ASSERT_EQ(ArticlesListNumbersTo(g, &range, collect, &out), E_OK);
    // With a range the listing adds the line count (20) after a tab; 2 is hidden, so only 3
    // appears.
    EXPECT_EQ(out, "3\t20\r\n");
    auto fail = [](void *, const char *, size_t) { return -1; };
    // A writer that fails stops the listing with E_CLIENT_DISCONNECTED.
    EXPECT_EQ(ArticlesListNumbersTo(g, nullptr, fail, nullptr), E_CLIENT_DISCONNECTED);
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, RenumberingNeverReusesANumber) {
    tArticles *g = Open("alt.test");
    for (long n = 1; n <= 3; n++) ASSERT_EQ(Add(g, 1, Line(n, "<r" + std::to_string(n) + "@x>")), AA_NEW);
    ArticlesLock(g);
    tArticleFull full{};
    ASSERT_EQ(ArticlesFind(g, 2, 0, &full), E_OK);
    // Row 2 takes 4, the next number after the highest, 3.
    ASSERT_EQ(ArticlesRenumber(g, &log, true, &full), E_OK);
    EXPECT_EQ(full.adt.number, 4);
    ArticleFullFree(&full);
    ASSERT_EQ(ArticlesFind(g, 4, 0, &full), E_OK);  // the top row moves on as well
    ASSERT_EQ(ArticlesRenumber(g, &log, false, &full), E_OK);
    EXPECT_EQ(full.adt.number, 5);
    // Row 4 moves to 5 and carries the renumbered flag.
    EXPECT_EQ(full.a->flags & ART_RENUMBERED, ART_RENUMBERED);
    ArticleFullFree(&full);
    ArticlesUnlock(g);
    // The journal shows the Message-ID rewritten to carry the new number.
    EXPECT_NE(Journal().find("Renumbered <r2@x> into </mg4/r2@x>.\n"), std::string::npos);

    // Server number 4 is new and gets 6; Numbers shows the gaps left at 2 and 4.
    ASSERT_EQ(Add(g, 1, Line(4, "<r4@x>")), AA_NEW);
    EXPECT_EQ(Numbers(g), (std::vector<long>{1, 3, 5, 6}));
    IndicesRelease(g, 2);

    // After reopening the next number still comes after every number given.
    g = Open("alt.test", false);
    // 7, after 6, shows that the highest number given survives the reopen.
    ASSERT_EQ(Add(g, 1, Line(5, "<r5@x>")), AA_NEW);
    EXPECT_EQ(Numbers(g), (std::vector<long>{1, 3, 5, 6, 7}));
    IndicesRelease(g, 2);
}

TEST_F(ArticlesTest, DownloadPlaceholdersShowARangeWithoutReadableArticles) {
    tArticles *g = Open("alt.new");
    int fakes = 0;
    // No fake articles; TearDown removes the pointer to this local along with the other settings.
    articlesSettings.fakes = &fakes;
    ArticlesLock(g);
    // These first calls, with false and then true, give two placeholder rows spanning 1 to 1000.
    ASSERT_EQ(AddDownloadPlaceholder(g, &log, false), E_OK);
    ASSERT_EQ(AddDownloadPlaceholder(g, &log, true), E_OK);
    ASSERT_EQ(AddDownloadPlaceholder(g, &log, true), E_OK);  // high is 1000 now: nothing
    tRange range;
    long count;
    ArticlesGetRange(g, &range, &count);
    EXPECT_EQ(range.low, 1);
    EXPECT_EQ(range.high, 1000);
    EXPECT_EQ(count, 2);
    ArticlesUnlock(g);
    std::string out;
    auto collect = [](void *output, const char *text, size_t length) {
        ((std::string *)output)->append(text, length);
        return 0;
    };
    ASSERT_EQ(ArticlesListNumbersTo(g, nullptr, collect, &out), E_OK);
    // Placeholders are not readable, so the listing is empty.
    EXPECT_EQ(out, "");
    EXPECT_EQ(Add(g, 1, Line(1, "<real@x>")), AA_NEW);
    EXPECT_EQ(Numbers(g), (std::vector<long>{1001}));  // the placeholders were garbage below it
    IndicesRelease(g, 2);
}

// A process killed between adds and the next sync keeps exactly what was
// synced, in a sound file.
TEST_F(ArticlesTest, CrashBeforeSyncLosesOnlyUncommittedArticles) {
    int ready[2];
    // The pipe tells the parent when the child has added all 250 lines.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child builds its own cache with no log and opens the group itself.
        tIndices *own = nullptr;
        tArticles *g = nullptr;
        if (IndicesCreate(&own, false, nullptr, &articlesStoreOps) != E_OK ||
            ArticlesOpen(own, "crash.test", nullptr, true, &g, -1) != E_OK)
            _exit(2);
        for (long n = 1; n <= 250; n++) {
            if (Add(g, 1, Line(n, "<c" + std::to_string(n) + "@x>")) != AA_NEW) _exit(3);
            // Only the first 200 lines are synced; 201 to 250 stay uncommitted.
            if (n == 200 && ArticlesSync(g) != E_OK) _exit(4);
        }
        if (write(ready[1], "x", 1) != 1) _exit(5);
        // The child waits here to be killed, with 50 articles unsynced.
        for (;;) pause();
    }
    // With the parent's write end closed, an early child exit makes read return 0 and fail the
    // ASSERT instead of blocking.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // SIGKILL gives the child no chance to sync or close the file.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    tArticles *g = Open("crash.test", false);
    ASSERT_NE(g, nullptr);
    ArticlesLock(g);
    // Exactly the synced articles remain.
    EXPECT_EQ(ArticlesCount(g), 200);
    sqlite3_stmt *st;
    ASSERT_EQ(DbPrepare(&g->db, "PRAGMA integrity_check;", &st), E_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 0), "ok");
    sqlite3_finalize(st);
    ArticlesUnlock(g);
    // Numbering continues after the last synced article, not after the lost ones.
    EXPECT_EQ(Add(g, 1, Line(201, "<c201@x>")), AA_NEW);
    EXPECT_EQ(Numbers(g).back(), 201);
    IndicesRelease(g, 2);
}

// The guard holds the store lock for its scope or until Release, and the
// lock knows its holder: another thread never counts as holding it. In a
// debug build a function that requires the lock dies when called without it.
TEST_F(ArticlesTest, StoreLockGuardAndItsHolderCheck) {
    tArticles *g = Open("misc.test");
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(ArticlesLockHeld(g));
    {
        tArticlesLocked locked(g);
        EXPECT_TRUE(ArticlesLockHeld(g));
        bool heldThere = true;
        // Asked from another thread while this one holds the lock.
        std::thread([&] { heldThere = ArticlesLockHeld(g); }).join();
        EXPECT_FALSE(heldThere);
        locked.Release();
        EXPECT_FALSE(ArticlesLockHeld(g));
        locked.Release();  // twice is harmless
        // A guard built on null does nothing.
        tArticlesLocked none(nullptr);
    }
    EXPECT_FALSE(ArticlesLockHeld(g));
    {
        tArticlesLocked again(g);  // released by the first guard: free to take
        EXPECT_TRUE(ArticlesLockHeld(g));
    }
    // The threadsafe style re-runs the test binary for each death check, as gtest advises once
    // threads have been started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tArticleFull full{};
    tRange range;
    long count;
    EXPECT_DEBUG_DEATH((void)ArticlesFind(g, 1, 0, &full), "ArticlesLockHeld");
    EXPECT_DEBUG_DEATH(ArticlesGetRange(g, &range, &count), "ArticlesLockHeld");
    // In builds where the calls do not die they run here, so the record is freed.
    ArticleFullFree(&full);
    IndicesRelease(g, 0);
}

}  // namespace
