// The pseudo-group "async" read from its files: the group lines, delivery
// of an article with each command, the deferred deletion of a delivered
// article, and the overview listings.
#include "server/nntp/asyncgroup.h"

#include "lib/files.h"
#include "lib/tasks.h"
#include "server/nntp/artcmds.h"
#include "server/retrieve/async.h"
#include "server/retrieve/direct.h"
#include "tests/support/storedir.h"

#include <sys/socket.h>

#include <string>
#include <thread>

namespace {

// Collects what a call sends on a socket.
template <class F> std::string Sent(F send) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string got;
    std::thread reader([&] {
        char b[65536];
        ssize_t n;
        while ((n = read(fds[1], b, sizeof b)) > 0) got.append(b, (size_t)n);
    });
    send(fds[0]);
    close(fds[0]);
    reader.join();
    close(fds[1]);
    return got;
}

const char *const ARTICLE =
    "Path: a!b\r\nXref: x g:1\r\nSubject: pics\r\nFrom: me@x\r\nDate: d\r\nMessage-ID: <p@x>\r\n\r\n"
    "body\r\n.dotted\r\n";

struct AsyncGroupTest : ::testing::Test {
    tStoreDir work;
    void SetUp() override {
        ASSERT_EQ(mkdir("async", 0755), 0);
        ASSERT_TRUE(WriteWholeFile(work.dir / "async/1f.ok", ARTICLE));
        ASSERT_TRUE(WriteWholeFile(work.dir / "async/20.del",
                                   "Newsgroups: g\r\nMessage-ID: <q@x>\r\nSubject: gone\r\nFrom: localhost\r\n"
                                   "Lines: 2\r\n\r\nwhy\r\n"));
        ASSERT_TRUE(WriteWholeFile(work.dir / "async/21.bad", "partial"));
        ASSERT_EQ(TasksInit(), E_OK);
    }
    void TearDown() override { TasksRelease(); }
};

TEST_F(AsyncGroupTest, GroupLinesCountOkAndDelFilesOnly) {
    EXPECT_EQ(Sent([](int s) { AsyncGroupAnswer(s, ASYNC_FORM_GROUP, nullptr); }), "211 2 31 32 async selected\r\n");
    EXPECT_EQ(Sent([](int s) { AsyncGroupAnswer(s, ASYNC_FORM_LIST, nullptr); }), "async 32 31 y\r\n");
}

TEST_F(AsyncGroupTest, DeliveryByCommandStuffsDotsDropsPathAndXrefAndDefersTheDeletion) {
    const char *body = "body\r\n..dotted\r\n.\r\n";
    struct {
        int command;
        int drop;
        std::string expected;
    } cases[] = {
        {ARTCMD_HEAD, 1, "221 31 <0> article retrieved - head follows\r\nSubject: pics\r\nFrom: me@x\r\nDate: d\r\n"
                         "Message-ID: <p@x>\r\n.\r\n"},
        {ARTCMD_BODY, 1, std::string("222 31 <0> article retrieved - body follows\r\n") + body},
        {ARTCMD_STAT, 1, "223 31 <0> article retrieved - request text separately\r\n"},
        {ARTCMD_ARTICLE, 0, std::string("220 31 <0> article retrieved - head and body follow\r\n") +
                                "Path: a!b\r\nXref: x g:1\r\nSubject: pics\r\nFrom: me@x\r\nDate: d\r\n"
                                "Message-ID: <p@x>\r\n\r\n" + body},
        // Within the deferral a second ARTICLE still finds the file.
        {ARTCMD_ARTICLE, 1, std::string("220 31 <0> article retrieved - head and body follow\r\n") +
                                "Subject: pics\r\nFrom: me@x\r\nDate: d\r\nMessage-ID: <p@x>\r\n\r\n" + body},
    };
    for (auto &c : cases)
        EXPECT_EQ(Sent([&](int s) { AsyncDeliver(s, 0x1f, nullptr, c.command, c.drop); }), c.expected) << c.command;
    tTaskListing listing;
    TasksList(&taskScheduler, &listing);
    ASSERT_EQ(listing.tasks.size(), 1u);  // the first deletion was put off again, not doubled
    EXPECT_EQ(listing.tasks[0].description, "Article 1f");
    EXPECT_STREQ(listing.tasks[0].category, "dferdel");
    EXPECT_TRUE(FileExists("async/1f.ok"));

    EXPECT_EQ(Sent([](int s) { AsyncDeliver(s, 0x21, nullptr, ARTCMD_ARTICLE, 1); }),
              "423 no such article number in this group\r\n");
    EXPECT_TRUE(Sent([](int s) { AsyncDeliver(s, 0x20, nullptr, ARTCMD_BODY, 1); }).find("why\r\n") !=
                std::string::npos);
}

TEST_F(AsyncGroupTest, OverviewListsEveryFileWithItsRenumberedMessageIdAndMatchesPatterns) {
    std::string xover = Sent([](int s) { AsyncOverview(s, nullptr, OVH_XOVER, nullptr); });
    EXPECT_NE(xover.find("31\tpics\tme@x\td\t</mg31/p@x>\t\t"), std::string::npos) << xover;
    EXPECT_NE(xover.find("32\tgone\tlocalhost\t\t</mg32/q@x>\t\t"), std::string::npos) << xover;
    EXPECT_EQ(xover.find("33\t"), std::string::npos);  // ".bad" is no article
    EXPECT_EQ(Sent([](int s) { AsyncOverview(s, nullptr, OVH_SUBJECT, "pi*"); }), "31\tpics\r\n");
    EXPECT_EQ(Sent([](int s) { AsyncOverview(s, nullptr, OVH_LINES, "2"); }), "32\t2\r\n");
    EXPECT_EQ(Sent([](int s) { AsyncOverview(s, nullptr, OVH_MGSERVREFS, "local:32"); }), "32\tlocal:32\r\n");
    EXPECT_EQ(Sent([](int s) { AsyncOverview(s, nullptr, OVH_XREF, nullptr); }), "");
}

}  // namespace
