#include "server/store/milist.h"

#include "lib/files.h"
#include "tests/support/storedir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct MilistTest : ::testing::Test {
    tStoreDir work;
    void SetUp() override { ASSERT_EQ(mkdir("etc", 0755), 0); }
};

TEST_F(MilistTest, ListsFindWhatWasAddedAndAnEmptyListLeavesNoFile) {
    for (int which : {MIL_RETRIEVED, MIL_HIDDEN}) {
        tMil mil;
        ASSERT_EQ(MilOpen(which, &mil, &work.log), E_OK);
        ASSERT_EQ(MilAdd(&mil, "<a@x>"), E_OK);
        ASSERT_EQ(MilAdd(&mil, "<a@x>"), E_OK);
        ASSERT_EQ(MilAdd(&mil, "<it's@x>"), E_OK);
        EXPECT_EQ(MilFind(&mil, "<a@x>"), 1);
        EXPECT_EQ(MilFind(&mil, "<it's@x>"), 1);
        EXPECT_EQ(MilFind(&mil, "<A@x>"), 0);
        EXPECT_EQ(MilCount(&mil), 3);
        MilClose(&mil);
        ASSERT_TRUE(FileExists(MilPath(which)));

        ASSERT_EQ(MilOpen(which, &mil, &work.log), E_OK);
        EXPECT_EQ(MilFind(&mil, "<a@x>"), 1);  // durable across a close
        ASSERT_EQ(DbExec(&mil.db, "DELETE FROM mil;"), E_OK);
        MilClose(&mil);
        EXPECT_FALSE(FileExists(MilPath(which)));
        EXPECT_FALSE(FileExists((std::string(MilPath(which)) + "-journal").c_str()));
    }
    EXPECT_STREQ(MilPath(MIL_RETRIEVED), "etc/retrievd.sq3");
    EXPECT_STREQ(MilPath(MIL_HIDDEN), "etc/hidden.sq3");
}

struct Rows {
    std::vector<tAsyncStoreRow> rows;
    std::vector<std::string> texts;
};

tDiag CollectRow(void *context, const tAsyncStoreRow *row) {
    auto *rows = static_cast<Rows *>(context);
    rows->rows.push_back(*row);
    rows->texts.push_back(std::string(row->groupName) + "|" + row->msgId + "|" + row->subject);
    return E_OK;
}

TEST_F(MilistTest, QueueStoreRaisesTheNextHandleAboveStoredOnesAndGivesBackItsRows) {
    tAsyncStore store;
    long next = 1000;
    ASSERT_EQ(AsyncStoreOpen(&store, &work.log, &next, nullptr, nullptr), E_OK);
    EXPECT_EQ(next, 1000);
    tAsyncStoreRow a{5000, "alt.binaries.x", 12, "<a@x>", 123456, "big 'one'"};
    tAsyncStoreRow b{77, "", 0, "<b@x>", 1, "by id"};
    ASSERT_EQ(AsyncStoreAdd(&store, &a), E_OK);
    ASSERT_EQ(AsyncStoreAdd(&store, &b), E_OK);
    ASSERT_EQ(AsyncStoreAdd(&store, &b), E_SQL_FAILED);  // handles are unique
    AsyncStoreClose(&store);

    struct {
        long start, expected;
    } cases[] = {{1000, 5001}, {5000, 5001}, {9000, 9000}};
    for (auto c : cases) {
        Rows rows;
        long next = c.start;
        ASSERT_EQ(AsyncStoreOpen(&store, &work.log, &next, CollectRow, &rows), E_OK);
        EXPECT_EQ(next, c.expected) << c.start;
        ASSERT_EQ(rows.rows.size(), 2u);
        EXPECT_EQ(rows.rows[0].handle, 5000);
        EXPECT_EQ(rows.rows[0].number, 12);
        EXPECT_EQ(rows.rows[0].bytes, 123456);
        EXPECT_EQ(rows.texts[0], "alt.binaries.x|<a@x>|big 'one'");
        EXPECT_EQ(rows.texts[1], "|<b@x>|by id");
        AsyncStoreClose(&store);
    }
    EXPECT_NE(work.Journal().find("Remain 2 async gets to process.\n"), std::string::npos);

    // Deleting every row removes the file at the close.
    next = 1;
    ASSERT_EQ(AsyncStoreOpen(&store, &work.log, &next, nullptr, nullptr), E_OK);
    ASSERT_EQ(AsyncStoreDelete(&store, 5000), E_OK);
    ASSERT_EQ(AsyncStoreDelete(&store, 77), E_OK);
    AsyncStoreClose(&store);
    EXPECT_FALSE(FileExists(ASYNC_STORE_PATH));
}

TEST_F(MilistTest, QueuedRowSurvivesAKilledProcessAndARowFailureClosesTheStore) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tAsyncStore store;
        long next = 1;
        if (AsyncStoreOpen(&store, nullptr, &next, nullptr, nullptr) != E_OK) _exit(1);
        tAsyncStoreRow row{42, "g", 1, "<k@x>", 10, "s"};
        if (AsyncStoreAdd(&store, &row) != E_OK) _exit(2);
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);

    Rows rows;
    tAsyncStore store;
    long next = 1;
    ASSERT_EQ(AsyncStoreOpen(&store, &work.log, &next, CollectRow, &rows), E_OK);
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].handle, 42);
    EXPECT_EQ(next, 43);
    AsyncStoreClose(&store);

    auto refuse = [](void *, const tAsyncStoreRow *) -> tDiag { return E_OUT_OF_MEMORY; };
    EXPECT_EQ(AsyncStoreOpen(&store, &work.log, &next, refuse, nullptr), E_OUT_OF_MEMORY);
    EXPECT_EQ(store.db.db, nullptr);
    EXPECT_TRUE(FileExists(ASYNC_STORE_PATH));  // the row stays stored
}

}  // namespace
