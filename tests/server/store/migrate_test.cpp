#include "server/store/migrate.h"

#include "lib/crc32.h"
#include "lib/files.h"
#include "server/store/milist.h"
#include "server/store/newsrc.h"
#include "tests/support/storedir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// One older index line: number, Subject, From, Date, Message-ID,
// References, bytes, lines, dateSecs, flags, server references.
std::string Article(long number, const std::string &msgId, long dateSecs = 0, int flags = 0,
                    const std::string &refs = " 1:7") {
    return std::to_string(number) + "\tSubject " + std::to_string(number) + "\tA <a@x>\t" +
           "Mon, 02 Nov 2026 12:00:00 +0000\t" + msgId + "\t\t1200\t20\t" + std::to_string(dateSecs) + "\t" +
           std::to_string(flags) + "\t" + refs + "\n";
}

// The rows of a query as "|"-joined texts.
std::vector<std::string> Rows(const std::string &path, const char *sql) {
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                const unsigned char *t = sqlite3_column_text(st, i);
                row += (i ? "|" : "") + std::string(t ? (const char *)t : "NULL");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Inode and modification time: a file rewritten or replaced changes them.
std::string Identity(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) return "absent";
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

struct MigrateTest : ::testing::Test {
    tStoreDir work;
    void SetUp() override { ASSERT_EQ(mkdir("etc", 0755), 0); }
    void Write(const std::string &path, const std::string &text) {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) (void)mkdir(path.substr(0, slash).c_str(), 0755);
        ASSERT_TRUE(WriteWholeFile(work.dir / path, text));
    }
    tDiag Migrate(tLegacyStores *stores) {
        tDiag diag = LegacyLoad(stores, &work.log);
        return diag == E_OK ? MigrateStores(stores, &work.log) : diag;
    }
};

TEST_F(MigrateTest, MessageIdListsSkipEmptyLinesKeepExistingTargetsAndTolerateAbsence) {
    // An empty line (also one with only a carriage return) between two
    // Message-IDs gives two rows, indexed once the rows are in.
    Write("etc/hidden", "<h1@x>\n\n<h2@x>\r\n\r\n");
    ASSERT_EQ(MigrateMsgIdList(LEGACY_HIDDEN_PATH, MilPath(MIL_HIDDEN), &work.log), E_OK);
    std::vector<std::string> rows = Rows("etc/hidden.sq3", "SELECT msgId,hash FROM mil ORDER BY msgId;");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "<h1@x>|" + std::to_string(Crc32String("<h1@x>")));
    EXPECT_EQ(rows[1], "<h2@x>|" + std::to_string(Crc32String("<h2@x>")));
    EXPECT_EQ(Rows("etc/hidden.sq3", "SELECT name FROM sqlite_master WHERE type='index';"),
              std::vector<std::string>{"byHash"});
    EXPECT_NE(work.Journal().find("Indexing etc/hidden.sq3\n"), std::string::npos);

    // An existing target is left alone even when the older list is there.
    std::string before = Identity("etc/hidden.sq3");
    Write("etc/hidden", "<h3@x>\n");
    ASSERT_EQ(MigrateMsgIdList(LEGACY_HIDDEN_PATH, MilPath(MIL_HIDDEN), &work.log), E_OK);
    EXPECT_EQ(Identity("etc/hidden.sq3"), before);

    // No older retrieved list: nothing to do, and no file made.
    ASSERT_EQ(MigrateMsgIdList(LEGACY_RETRIEVED_PATH, MilPath(MIL_RETRIEVED), &work.log), E_OK);
    EXPECT_FALSE(FileExists("etc/retrievd.sq3"));
    EXPECT_FALSE(FileExists(SCRATCH_PATH));

    // One that exists but cannot be read fails the step.
    ASSERT_EQ(mkdir("etc/retrievd", 0755), 0);
    EXPECT_NE(MigrateMsgIdList(LEGACY_RETRIEVED_PATH, MilPath(MIL_RETRIEVED), &work.log), E_OK);
    EXPECT_FALSE(FileExists("etc/retrievd.sq3"));
    EXPECT_NE(work.Journal().find("Could not read etc/retrievd: "), std::string::npos);
}

TEST_F(MigrateTest, AllStoresAreWrittenWithTheirContents) {
    Write("etc/scheduld", "5001\talt.test\t7\t<q1@x>\t250000\tpart (1/3)\n\n5002\t\t0\t<q2@x>\t10\tit's by id\n");
    Write("etc/groups", "alt.test\t1\nalt.idle\t0\nALT.TEST\t0\n");
    Write("etc/popular.ini", "[popular]\n; a comment\nalt.test=12,345,1790000000,1790000100\nno.such=1,1,1,1\n");
    Write("index/alt.test", Article(1, "<a1@x>", 0, 0x39, " 2:9 1:5") + Article(3, "<a3@x>", 1234, 1, " 0:77") +
                                Article(4, "<a4@x>", 1, 0, "  3:007  4:8 ") + Article(5, "<a5@x>", 1, 0, ""));
    Write("newsrc2/news.example", "alt.test\t1790000000\t1-10,12,20-30\nalt.idle\t0\t\n");
    tLegacyStores stores;
    ASSERT_EQ(Migrate(&stores), E_OK);

    EXPECT_EQ(Rows("etc/async.sq3", "SELECT * FROM agst ORDER BY handle;"),
              (std::vector<std::string>{"5001|alt.test|7|<q1@x>|250000|part (1/3)", "5002||0|<q2@x>|10|it's by id"}));
    // Every group, active or not; a second spelling keeps the first row.
    EXPECT_EQ(Rows("etc/groups.sq3",
                   "SELECT groupName,hash,flags,articlesGot,kiloBytesGot,lastGotSecs,lastGroupSecs FROM fgl "
                   "ORDER BY groupName;"),
              (std::vector<std::string>{"alt.idle|" + std::to_string(Crc32StringLower("alt.idle")) + "|0|0|0|0|0",
                                        "alt.test|" + std::to_string(Crc32StringLower("alt.test")) +
                                            "|1|12|345|1790000000|1790000100"}));
    // The hash of the Message-ID, the low four flag bits, the Date as
    // seconds when the older index had none, the references as written.
    EXPECT_EQ(Rows("index2/alt.test",
                   "SELECT number,subject,msgId,hash,xrefs,servRefs,flags,dateSecs,bytes,lines FROM articles;"),
              (std::vector<std::string>{
                  "1|Subject 1|<a1@x>|" + std::to_string(Crc32String("<a1@x>")) + "|| 2:9 1:5|9|1793620800|1200|20",
                  "3|Subject 3|<a3@x>|" + std::to_string(Crc32String("<a3@x>")) + "|| 0:77|1|1234|1200|20",
                  "4|Subject 4|<a4@x>|" + std::to_string(Crc32String("<a4@x>")) + "|| 3:7 4:8|0|1|1200|20",
                  "5|Subject 5|<a5@x>|" + std::to_string(Crc32String("<a5@x>")) + "|||0|1|1200|20"}));
    EXPECT_EQ(Rows("index2/alt.test", "SELECT name FROM sqlite_master WHERE type='index';"),
              std::vector<std::string>{"byHash"});

    // The explored ranges read back through the newsrc store.
    tDb newsrc;
    ASSERT_EQ(NewsrcOpen(&newsrc, "news.example", &work.log), E_OK);
    tNewsrcGroup g;
    ASSERT_EQ(NewsrcRead(&newsrc, "alt.test", false, &g), E_OK);
    EXPECT_EQ(g.lastExploreSecs, 1790000000);
    ASSERT_EQ(NumbersRanges(&g.numbers), 3);
    EXPECT_EQ(NumbersRange(&g.numbers, 1)->low, 12);
    EXPECT_EQ(NumbersRange(&g.numbers, 2)->high, 30);
    NewsrcGroupFree(&g);
    ASSERT_EQ(NewsrcRead(&newsrc, "alt.idle", false, &g), E_OK);
    EXPECT_EQ(NumbersRanges(&g.numbers), 0);
    NewsrcGroupFree(&g);
    NewsrcClose(&newsrc);

    // The older directories are gone once all is done; the scratch too.
    EXPECT_EQ(FileKindOf("index"), FILE_ABSENT);
    EXPECT_EQ(FileKindOf("newsrc2"), FILE_ABSENT);
    EXPECT_FALSE(FileExists(SCRATCH_PATH));
    std::string journal = work.Journal();
    size_t at = 0;
    for (const char *line : {"Async gets migration done.\n", "Hidden article list migration done.\n",
                             "Retrieved article list migration done.\n", "Full group list migration done.\n",
                             "Popular groups migration done.\n", "Migrating alt.test\n", "Indexing alt.test\n",
                             "Article database migration done.\n", "Migrating news.example\n",
                             "Newsrc migration done.\n"}) {
        size_t found = journal.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        if (found != std::string::npos) at = found;
    }
}

TEST_F(MigrateTest, AFailingPopularityStepErasesTheFreshGroupList) {
    Write("etc/groups", "alt.test\t1\n");
    Write("etc/popular.ini", "alt.test=1,2,3,4\n");
    // The group list cannot get a rollback journal, so no change to it can
    // be made.
    ASSERT_EQ(mkdir("etc/groups.sq3-journal", 0755), 0);
    tLegacyStores stores;
    EXPECT_NE(Migrate(&stores), E_OK);
    EXPECT_FALSE(FileExists("etc/groups.sq3"));
    std::string journal = work.Journal();
    EXPECT_NE(journal.find("Full group list migration done.\n"), std::string::npos);
    EXPECT_NE(journal.find("Erasing the full group list.\n"), std::string::npos);
    EXPECT_EQ(journal.find("Popular groups migration done.\n"), std::string::npos);

    // The next run makes both anew.
    ASSERT_EQ(rmdir("etc/groups.sq3-journal"), 0);
    tLegacyStores again;
    ASSERT_EQ(Migrate(&again), E_OK);
    EXPECT_EQ(Rows("etc/groups.sq3", "SELECT groupName,articlesGot,lastGroupSecs FROM fgl;"),
              std::vector<std::string>{"alt.test|1|4"});
}

TEST_F(MigrateTest, ARunAfterAFailedGroupSkipsWhatWasDone) {
    Write("etc/hidden", "<h@x>\n");
    Write("etc/groups", "a.one\t1\nb.two\t1\nc.three\t1\n");
    Write("index/a.one", Article(1, "<1@x>") + Article(2, "<2@x>"));
    Write("index/b.two", Article(1, "<3@x>") + Article(1, "<4@x>"));  // the number twice
    Write("index/c.three", Article(5, "<5@x>"));
    tLegacyStores stores;
    EXPECT_NE(Migrate(&stores), E_OK);
    EXPECT_NE(work.Journal().find("Cannot insert article 1 of index/b.two"), std::string::npos);
    EXPECT_TRUE(FileExists("index2/a.one"));
    EXPECT_FALSE(FileExists("index2/b.two"));
    EXPECT_FALSE(FileExists("index2/c.three"));
    EXPECT_EQ(FileKindOf("index"), FILE_DIRECTORY);  // the older indexes stay

    const char *done[] = {"etc/hidden.sq3", "etc/groups.sq3", "index2/a.one"};
    std::vector<std::string> before;
    for (const char *path : done) before.push_back(Identity(path));
    Write("index/b.two", Article(1, "<3@x>") + Article(2, "<4@x>"));
    size_t mark = work.Journal().size();
    tLegacyStores again;
    ASSERT_EQ(Migrate(&again), E_OK);
    std::string second = work.Journal().substr(mark);
    for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(Identity(done[i]), before[i]) << done[i];
    for (const char *absent : {"Indexing etc/hidden.sq3", "Indexing etc/groups.sq3", "Migrating a.one"})
        EXPECT_EQ(second.find(absent), std::string::npos) << absent;
    EXPECT_NE(second.find("Migrating b.two\n"), std::string::npos);
    EXPECT_EQ(Rows("index2/b.two", "SELECT count() FROM articles;"), std::vector<std::string>{"2"});
    EXPECT_EQ(Rows("index2/c.three", "SELECT number FROM articles;"), std::vector<std::string>{"5"});
    EXPECT_FALSE(FileExists(SCRATCH_PATH));

    // Once more: nothing is left to do, nothing changes.
    std::vector<std::string> all;
    const char *targets[] = {"etc/hidden.sq3", "etc/groups.sq3", "index2/a.one", "index2/b.two", "index2/c.three"};
    for (const char *path : targets) all.push_back(Identity(path));
    mark = work.Journal().size();
    tLegacyStores third;
    ASSERT_EQ(Migrate(&third), E_OK);
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(Identity(targets[i]), all[i]) << targets[i];
    EXPECT_EQ(work.Journal().substr(mark).find("Migrating"), std::string::npos);
}

TEST_F(MigrateTest, ALeftoverScratchFileIsReplacedAndWhatCannotBeMigratedStaysBehind) {
    Write(SCRATCH_PATH, "half of something");
    Write("tmp.sq3-journal", "junk");
    Write("index/alt.ok", Article(1, "<1@x>"));
    Write("index/ leading.blank", Article(1, "<2@x>"));  // skipped without a word
    Write("index/bad:name", Article(1, "<3@x>"));
    Write("index/async", Article(1, "<4@x>"));
    ASSERT_EQ(MigrateIndexes(&work.log), E_OK);
    EXPECT_TRUE(FileExists("index2/alt.ok"));
    EXPECT_FALSE(FileExists(SCRATCH_PATH));
    EXPECT_FALSE(FileExists("tmp.sq3-journal"));
    std::vector<std::string> names;
    ASSERT_EQ(DirectoryNames("index2", &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"alt.ok"});
    std::string journal = work.Journal();
    EXPECT_NE(journal.find("Skipping bad:name: not a valid group name.\n"), std::string::npos);
    EXPECT_NE(journal.find("Skipping async: not a valid group name.\n"), std::string::npos);
    // What could not be migrated is not thrown away.
    EXPECT_TRUE(FileExists("index/bad:name"));

    // A subdirectory in the older newsrc directory neither stops the
    // migration nor is removed.
    Write("newsrc2/news.example", "alt.ok\t0\t1-5\n");
    ASSERT_EQ(mkdir("newsrc2/stray", 0755), 0);
    ASSERT_EQ(MigrateNewsrcs(&work.log), E_OK);
    EXPECT_TRUE(FileExists("newsrc3/news.example"));
    EXPECT_FALSE(FileExists("newsrc2/news.example"));
    EXPECT_NE(work.Journal().find("Could not remove the 'newsrc2' directory"), std::string::npos);
}

TEST_F(MigrateTest, MalformedOlderFilesStopTheMigrationWithTheLine) {
    struct Case {
        const char *path;
        const char *text;
        tDiag expected;
        const char *message;
    } cases[] = {
        {"etc/scheduld", "5001\talt.test\t7\n", E_ASYNC_CORRUPTED, "Line 1 of etc/scheduld is malformed.\n"},
        {"etc/scheduld", "\nx\talt.test\t7\t<q@x>\t1\ts\n", E_ASYNC_CORRUPTED, "Line 2 of etc/scheduld"},
        {"etc/groups", "alt.test\tyes\n", LEGACY_MALFORMED, "Line 1 of etc/groups is malformed.\n"},
        {"etc/popular.ini", "alt.test=1,2,x,4\n", E_POPULAR_CORRUPTED, "Line 1 of etc/popular.ini"},
        {"etc/popular.ini", "alt.test=1,2,3\n", E_POPULAR_CORRUPTED, "Line 1 of etc/popular.ini"},
        {"index/alt.test", "1\ts\tf\td\tno-brackets\t\t1\t1\t0\t0\t 1:1\n", LEGACY_MALFORMED,
         "Line 1 of index/alt.test is malformed.\n"},
        {"index/alt.test", "0\ts\tf\td\t<m@x>\t\t1\t1\t0\t0\t 1:1\n", LEGACY_MALFORMED, "Line 1 of index/alt.test"},
        {"index/alt.test", "1\ts\tf\td\t<m@x>\t\t1\t1\t0\t0\t 1:1 junk\n", E_BAD_SERVREFS,
         "Line 1 of index/alt.test has bad server references"},
        {"newsrc2/news.example", "alt.test\t1\t5-3\n", LEGACY_MALFORMED, "Line 1 of newsrc2/news.example"},
        {"newsrc2/news.example", "alt.test\t1\t1-2,,4\n", LEGACY_MALFORMED, "Line 1 of newsrc2/news.example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + ": " + c.text);
        size_t mark = work.Journal().size();
        Write(c.path, c.text);
        tLegacyStores stores;
        EXPECT_EQ(Migrate(&stores), c.expected);
        EXPECT_NE(work.Journal().substr(mark).find(c.message), std::string::npos);
        (void)FileRemove(c.path);
        for (const char *target : {"etc/groups.sq3", "etc/async.sq3"}) (void)FileRemove(target);
    }
    // A line too long for the reader is malformed too.
    Write("etc/groups", std::string(LEGACY_LINE_MAX + 10, 'a') + "\t1\n");
    tLegacyStores stores;
    EXPECT_EQ(Migrate(&stores), LEGACY_MALFORMED);
}

}  // namespace
