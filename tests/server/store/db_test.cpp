/*
 * Tests the SQLite-backed store layer against files in a fresh temporary directory. It covers
 * opening with a schema, reading counts and single integers, running statements, retrying commits
 * on a locked file, checkpoints, recovery after a killed writer or a full disk, and deleting a
 * file with its journal. Each test checks both the returned diagnostic and the exact wording
 * written to the log. The fixture restores the dbRetrySleep hook after every test, because the
 * locking test replaces it to count and steer the pauses between commit attempts.
 */
#include "server/store/db.h"

#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Passed to DbOpen on most opens; reopening a file that already has the table must still succeed.
const char *SCHEMA = "CREATE TABLE t (number INTEGER PRIMARY KEY, text TEXT);";

struct DbTest : ::testing::Test {
    tTempDir dir;
    tLog log{};
    // Every test writes its log into its own directory, so Log() sees only that test's messages.
    void SetUp() override { ASSERT_EQ(LogOpen(&log, (dir / "log").c_str(), 1000000), E_OK); }
    void TearDown() override {
        LogClose(&log);
        // Without this restore, a hook such as ReleaseAtThird, which commits another test's
        // connection, would keep running in later tests.
        dbRetrySleep = savedSleep;
    }
    std::string Log() { return ReadWholeFile(dir / "log"); }
    // Captured when the fixture is constructed, before any test body replaces the hook.
    void (*savedSleep)(int) = dbRetrySleep;
};

TEST_F(DbTest, SchemaOnExistingFileIsHarmlessAndEmptyTablesReadZero) {
    std::string path = dir / "a.sq3";
    tDb db;
    ASSERT_EQ(DbOpen(&db, path.c_str(), &log, SCHEMA), E_OK);
    long v = -5;
    // An open file is usable at once: an empty table counts 0, and an aggregate over no rows is
    // read as 0 rather than as a missing row.
    ASSERT_EQ(DbCount(&db, "t", &v), E_OK);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(DbSelectInt(&db, "t", "max(number)", &v), E_OK);
    EXPECT_EQ(v, 0);
    // Both statements in the one string run, as the count of 2 after reopening shows.
    ASSERT_EQ(DbExec(&db, "INSERT INTO t VALUES(7,'x'); INSERT INTO t VALUES(9,'y');"), E_OK);
    ASSERT_EQ(DbCommitClose(&db), E_OK);

    ASSERT_EQ(DbOpen(&db, path.c_str(), &log, SCHEMA), E_OK);  // table exists: tolerated
    ASSERT_EQ(DbSelectInt(&db, "t", "min(number)", &v), E_OK);
    EXPECT_EQ(v, 7);
    ASSERT_EQ(DbCount(&db, "t", &v), E_OK);
    EXPECT_EQ(v, 2);
    // DbSelectInt builds "SELECT number FROM t WHERE number > 100;"; a query that yields no row at
    // all, unlike an aggregate, reports E_TREE_NOT_FOUND.
    EXPECT_EQ(DbSelectInt(&db, "t WHERE number > 100", "number", &v), E_TREE_NOT_FOUND);
    DbClose(&db);
    // DbClose clears the handle, which tests use to tell an open connection from a closed one.
    EXPECT_EQ(db.db, nullptr);
    EXPECT_EQ(Log().find("failed"), std::string::npos) << Log();
}

TEST_F(DbTest, FailuresAreLoggedInFixedWords) {
    tDb db;
    ASSERT_EQ(DbOpen(&db, (dir / "a.sq3").c_str(), &log, SCHEMA), E_OK);
    EXPECT_EQ(DbExec(&db, "INSERT INTO nowhere VALUES(1);"), E_SQL_FAILED);
    long v;
    EXPECT_EQ(DbSelectInt(&db, "nowhere", "count()", &v), E_SQL_FAILED);
    // The duplicate key fails with an error containing "UNIQUE", which DbExecTolerant accepts as
    // E_OK and leaves out of the log.
    EXPECT_EQ(DbExecTolerant(&db, "INSERT INTO t VALUES(1,'a'); INSERT INTO t VALUES(1,'a');", "UNIQUE"), E_OK);
    DbClose(&db);
    std::string text = Log();
    EXPECT_NE(text.find("Execution of 'INSERT INTO nowhere VALUES(1);' in " + (dir / "a.sq3") +
                        " failed: no such table: nowhere\n"),
              std::string::npos)
        << text;
    // The logged query shows how DbSelectInt composes its SQL: table "nowhere" and column
    // "count()" give 'SELECT count() FROM nowhere;'.
    EXPECT_NE(text.find("Cannot prepare database query 'SELECT count() FROM nowhere;' on "), std::string::npos);
    EXPECT_EQ(text.find("UNIQUE"), std::string::npos);

    EXPECT_EQ(DbOpen(&db, (dir / "missing/dir/a.sq3").c_str(), &log, SCHEMA), E_SQL_FAILED);
    EXPECT_EQ(db.db, nullptr);
    EXPECT_NE(Log().find("Cannot open " + (dir / "missing/dir/a.sq3") + ": "), std::string::npos);
}

TEST_F(DbTest, CorruptFileIsRefusedNotCrashed) {
    std::string path = dir / "corrupt.sq3";
    std::mt19937 rng(42);
    std::string junk;
    // The fixed seed makes the 8192 junk bytes identical on every run.
    for (int i = 0; i < 8192; i++) junk += (char)rng();
    ASSERT_TRUE(WriteWholeFile(path, junk));
    tDb db;
    tDiag diag = DbOpen(&db, path.c_str(), &log, SCHEMA);
    // Either diagnostic is accepted for a file that is not a database.
    EXPECT_TRUE(diag == E_SQL_FAILED || diag == E_SQL_CORRUPTED) << DiagText(diag);
    EXPECT_EQ(db.db, nullptr);
    EXPECT_NE(Log().find("file is not a database"), std::string::npos) << Log();

    // Without a schema the open succeeds and the first read fails.
    ASSERT_EQ(DbOpen(&db, path.c_str(), &log, nullptr), E_OK);
    long v;
    diag = DbCount(&db, "t", &v);
    EXPECT_TRUE(diag == E_SQL_FAILED || diag == E_SQL_CORRUPTED) << DiagText(diag);
    DbClose(&db);
}

// A second connection reading inside its own transaction keeps the first one
// from committing.
struct tLockedPair {
    tDb writer, reader;
};

// Order matters. The writer commits the schema first so the reader can see table t. It then opens
// an explicit transaction. The reader's count takes its lock, and only then does the writer
// insert, so that the writer's later COMMIT is blocked.
void OpenLockedPair(tLockedPair *p, const std::string &path, tLog *log) {
    ASSERT_EQ(DbOpen(&p->writer, path.c_str(), log, SCHEMA), E_OK);
    ASSERT_EQ(DbCommit(&p->writer), E_OK);
    ASSERT_EQ(DbExec(&p->writer, "BEGIN;"), E_OK);
    ASSERT_EQ(DbOpen(&p->reader, path.c_str(), log, nullptr), E_OK);
    long v;
    ASSERT_EQ(DbCount(&p->reader, "t", &v), E_OK);  // holds a shared lock until its transaction ends
    ASSERT_EQ(DbExec(&p->writer, "INSERT INTO t VALUES(1,'a');"), E_OK);
}

tDb *releaseAt3;
int attemptsSeen;
// The hook receives the number of failed attempts so far; this version only records the last
// value.
void CountAttempts(int failures) { attemptsSeen = failures; }
void ReleaseAtThird(int failures) {
    attemptsSeen = failures;
    // Committing the reader ends its transaction and releases its lock, so the attempt after the
    // third pause succeeds.
    if (failures == 3) {
        ASSERT_EQ(DbCommit(releaseAt3), E_OK);
    }
}

TEST_F(DbTest, CommitRetriesOnALockedDatabaseThenReports) {
    tLockedPair p;
    OpenLockedPair(&p, dir / "locked.sq3", &log);
    dbRetrySleep = CountAttempts;
    EXPECT_EQ(DbCommit(&p.writer), E_SQL_FAILED);
    // After the tenth failure DbCommit gives up without another pause, so the hook's last argument
    // is 9.
    EXPECT_EQ(attemptsSeen, 9);  // ten attempts, nine pauses
    size_t failures = 0;
    std::string text = Log();
    // Each failed attempt logs one "Execution of 'COMMIT;'" line, so ten lines are expected.
    for (size_t at = 0; (at = text.find("Execution of 'COMMIT;'", at)) != std::string::npos; at++) failures++;
    EXPECT_EQ(failures, 10u);

    releaseAt3 = &p.reader;
    dbRetrySleep = ReleaseAtThird;
    EXPECT_EQ(DbCommit(&p.writer), E_OK);
    EXPECT_NE(Log().find("Commit succeeded after 3 failures.\n"), std::string::npos);
    DbClose(&p.reader);
    DbClose(&p.writer);

    tDb db;
    ASSERT_EQ(DbOpen(&db, (dir / "locked.sq3").c_str(), &log, nullptr), E_OK);
    long v;
    ASSERT_EQ(DbCount(&db, "t", &v), E_OK);
    EXPECT_EQ(v, 1);
    DbClose(&db);
}

TEST_F(DbTest, KilledWriterLeavesCommittedRows) {
    std::string path = dir / "killed.sq3";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tDb db;
        // The child has no log, and its exit codes only tell the failing steps apart.
        if (DbOpen(&db, path.c_str(), nullptr, SCHEMA) != E_OK) _exit(1);
        char sql[64];
        for (int i = 1; i <= 100; i++) {
            snprintf(sql, sizeof sql, "INSERT INTO t VALUES(%d,'committed');", i);
            if (DbExec(&db, sql) != E_OK) _exit(2);
        }
        // Only the checkpoint commits; the 50 inserts and the update that follow stay in an open
        // transaction.
        if (DbCheckpoint(&db) != E_OK) _exit(3);
        for (int i = 101; i <= 150; i++) {
            snprintf(sql, sizeof sql, "INSERT INTO t VALUES(%d,'pending');", i);
            if (DbExec(&db, sql) != E_OK) _exit(4);
        }
        if (DbExec(&db, "UPDATE t SET text='changed' WHERE number<=50;") != E_OK) _exit(5);
        (void)!write(ready[1], "x", 1);
        // The child waits forever, so only the parent's SIGKILL ends it, with the transaction
        // still open.
        for (;;) pause();
    }
    // With its own write end closed, the parent's read returns 0 if the child dies early, failing
    // the assertion instead of hanging.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    tDb db;
    ASSERT_EQ(DbOpen(&db, path.c_str(), &log, SCHEMA), E_OK);
    long v;
    ASSERT_EQ(DbCount(&db, "t", &v), E_OK);
    EXPECT_EQ(v, 100);
    ASSERT_EQ(DbCount(&db, "t WHERE text='committed'", &v), E_OK);
    // None of the 'changed' updates survived: only the checkpointed rows remain.
    EXPECT_EQ(v, 100);
    ASSERT_EQ(DbCommitClose(&db), E_OK);
}

TEST_F(DbTest, TransactionLostToAFullDiskIsCountedAndBegunAgain) {
    std::string path = dir / "full.sq3";
    tDb db;
    ASSERT_EQ(DbOpen(&db, path.c_str(), &log, SCHEMA), E_OK);
    ASSERT_EQ(DbExec(&db, "INSERT INTO t VALUES(1,'committed');"), E_OK);
    ASSERT_EQ(DbCheckpoint(&db), E_OK);
    long pages = 0;
    ASSERT_EQ(DbSelectInt(&db, "pragma_page_count", "page_count", &pages), E_OK);
    // The file may grow by two pages only: a disk that fills up.
    ASSERT_EQ(DbExec(&db, ("PRAGMA max_page_count=" + std::to_string(pages + 2) + ";").c_str()), E_OK);
    // Each row carries 1000 bytes, so a few inserts exhaust the two spare pages.
    std::string text(1000, 'x');
    int inserted = 0;
    tDiag rc = E_OK;
    while (rc == E_OK && inserted < 1000) {
        inserted++;
        rc = DbExec(&db, ("INSERT INTO t VALUES(" + std::to_string(inserted + 1) + ",'" + text + "');").c_str());
    }
    ASSERT_EQ(rc, E_SQL_FAILED);
    // The first insert must succeed, so the failure comes from growth and not from a broken
    // statement.
    EXPECT_GT(inserted, 1);
    EXPECT_EQ(DbLosses(&db), 1);
    EXPECT_TRUE(DbInTransaction(&db));  // begun again: later changes are committed together
    EXPECT_NE(Log().find("Changes to " + path + " since the last commit were lost: database or disk is full.\n"),
              std::string::npos)
        << Log();
    long count = 0;
    ASSERT_EQ(DbCount(&db, "t", &count), E_OK);
    // Row 1 was checkpointed before the loop, so it is the only row left.
    EXPECT_EQ(count, 1);  // the rows of the lost transaction are gone

    // The disk grows again: the checkpoint works, no "cannot commit".
    ASSERT_EQ(DbExec(&db, "PRAGMA max_page_count=1000000;"), E_OK);
    ASSERT_EQ(DbExec(&db, "INSERT INTO t VALUES(500,'after');"), E_OK);
    EXPECT_EQ(DbCheckpoint(&db), E_OK);
    EXPECT_EQ(DbLosses(&db), 1);
    DbClose(&db);
    // The checkpoint after the loss found a transaction to commit, because the layer began a new
    // one.
    EXPECT_EQ(Log().find("no transaction is active"), std::string::npos) << Log();
    ASSERT_EQ(DbOpen(&db, path.c_str(), &log, SCHEMA), E_OK);
    ASSERT_EQ(DbCount(&db, "t", &count), E_OK);
    EXPECT_EQ(count, 2);
    DbClose(&db);
}

TEST_F(DbTest, CheckpointAndCommitWithoutATransaction) {
    // A transaction ended behind the layer's back (or one that could not be
    // begun again): a checkpoint begins one, a commit has nothing to do.
    tDb db;
    ASSERT_EQ(DbOpen(&db, (dir / "a.sq3").c_str(), &log, SCHEMA), E_OK);
    ASSERT_EQ(DbExec(&db, "COMMIT;"), E_OK);
    ASSERT_FALSE(DbInTransaction(&db));
    EXPECT_EQ(DbCommit(&db), E_OK);
    EXPECT_EQ(DbCheckpoint(&db), E_OK);
    EXPECT_TRUE(DbInTransaction(&db));
    EXPECT_EQ(DbCommitClose(&db), E_OK);
    EXPECT_EQ(Log().find("failed"), std::string::npos) << Log();
}

TEST_F(DbTest, DeleteWithOrWithoutJournal) {
    std::string path = dir / "d.sq3";
    for (bool withJournal : {false, true}) {
        ASSERT_TRUE(WriteWholeFile(path, "x"));
        ASSERT_TRUE(WriteWholeFile(path + "-journal", "j"));
        // Deleting removes the database file; the "-journal" file goes only when withJournal is
        // true.
        EXPECT_EQ(DbDelete(path.c_str(), withJournal), E_OK);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
        EXPECT_EQ(access((path + "-journal").c_str(), F_OK) == 0, !withJournal);
    }
    // The file and journal are already gone, and deleting them again still returns E_OK.
    EXPECT_EQ(DbDelete(path.c_str(), true), E_OK);  // nothing left: fine
}

}  // namespace
