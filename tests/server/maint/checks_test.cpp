#include "server/maint/checks.h"

#include "lib/numbers.h"
#include "server/store/newsrc.h"
#include "tests/server/maint/maintfixture.h"

#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace {

const char *DATE = "Sat, 12 Dec 2026 10:00:00 +0000";

// Servers 3 and 5 configured; server 3's newsrc has 10-12 of misc.test (13
// was cancelled), server 5's has no record of it. misc.test: 1 on 3 (11),
// 2 on 3 and 5 (12, 21), 3 on 3 (13), 4 on the unconfigured 9 (41), 5 on 3
// (10). gone.test is in no list.
class ChecksTest : public MaintTest {
protected:
    std::unique_ptr<tServers> servers = std::make_unique<tServers>();
    tGroupList list{};
    bool loaded = false;

    void SetUp() override {
        MaintTest::SetUp();
        mkdir("newsrc3", 0755);
        std::ofstream("servers.ini") << "[proxies]\nurl=none\n\n[server]\nid=3\nurl=127.0.0.1:1193\n\n"
                                        "[server]\nid=5\nurl=127.0.0.1:1195\n";
        ASSERT_EQ(ServersLoadDynamic(servers.get(), &log, "servdyna.ini"), E_OK);
        ASSERT_EQ(LoadServers(servers.get(), &log, 0, 0, 0, nullptr, nullptr, nullptr, "servers.ini"), E_OK);
        loaded = true;
        ASSERT_EQ(ServerCount(servers.get()), 2);
        ASSERT_EQ(GroupListOpen("groups.sq3", &list, &log, nullptr, nullptr), E_OK);

        FillGroup("misc.test");
        Store("gone.test", 3, Line(11, "a", DATE));
    }

    // The articles of misc.test and server 3's newsrc record, under name.
    void FillGroup(const std::string &name) {
        ASSERT_EQ(GroupAddActive(&list, name.c_str()), E_OK);
        Store(name, 3, Line(11, "a", DATE));
        Store(name, 3, Line(12, "b", DATE));
        Store(name, 5, Line(21, "b", DATE));
        Store(name, 3, Line(13, "c", DATE));
        Store(name, 9, Line(41, "d", DATE));
        Store(name, 3, Line(10, "e", DATE));

        tDb newsrc{};
        ASSERT_EQ(NewsrcOpen(&newsrc, Server(3)->diskName, &log), E_OK);
        tNewsrcGroup record{};
        ASSERT_EQ(NewsrcRead(&newsrc, name.c_str(), true, &record), E_OK);
        ASSERT_GE(NumbersAdd(&record.numbers, 10, 12), 0);
        record.flags = NEWSRC_MODIFIED;
        ASSERT_EQ(NewsrcWrite(&newsrc, &record), E_OK);
        NewsrcClose(&newsrc);
    }
    void TearDown() override {
        GroupListClose(&list);
        if (loaded) ServersRelease(servers.get());
        MaintTest::TearDown();
    }

    tServer *Server(long id) { return ServerAt(servers.get(), id == 3 ? 0 : 1); }

    tRefCheck Context(int mode, bool html = false) {
        tRefCheck c;
        c.indices = indices;
        c.servers = servers.get();
        c.fullList = &list;
        c.out = tMaintOut{&log, sockets[0], html, 0};
        c.mode = mode;
        return c;
    }
};

TEST_F(ChecksTest, EachModeFindsTheBadRefsAndOnlyTheFixingModesRemoveThem) {
    std::string s3 = Server(3)->displayName, s5 = Server(5)->displayName;
    struct {
        int mode;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {0, {}, {"delete", "Deleted", "Server ", "refs"}},
        {1,
         {"\tWould delete 3:13\r\n", "\tServer " + s3 + ", 3 refs good, 1 bad.\r\n",
          "\tAll refs kept for server " + s3 + ".\r\n", "\tServer " + s5 + " does not have it in newsrc\r\n",
          "\tWould delete 5:21\r\n", "\tServer " + s5 + ", 0 refs good, 1 bad.\r\n", "\tWould delete 9:41\r\n",
          "\tNo invalid server refs.\r\n"},
         {"Deleted", "Deleting 3"}},
        {2,
         {"\tDeleted 1 refs (1 unique) for server " + s3 + ".\r\n",
          "\tDeleted dangling 1 refs (0 unique) for server " + s5 + ".\r\n",
          "\tDeleted 1 invalid server refs (1 unique).\r\n"},
         {"Would", "Deleting 3", "refs good"}},
        {3,
         {"\tDeleting 3:13\r\n", "\tDeleting 5:21\r\n", "\tDeleting 9:41\r\n",
          "\tServer " + s3 + ", 3 refs good, 1 bad.\r\n", "\tDeleted 1 refs (1 unique) for server " + s3 + ".\r\n"},
         {"Would", "All refs kept"}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.mode);
        std::string group = "misc.mode" + std::to_string(t.mode);
        FillGroup(group);
        tRefCheck c = Context(t.mode);
        ASSERT_EQ(CheckGroup(("index2/" + group).c_str(), &c), E_OK);
        std::string out = Output();
        EXPECT_EQ(out.rfind(group + "\r\n", 0), 0u) << out;
        for (const auto &line : t.present) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        for (const auto &text : t.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
        EXPECT_EQ(c.bad, 3);
        bool fixed = t.mode >= 2;
        EXPECT_EQ(Refs(group, 2), fixed ? " 3:12" : " 3:12 5:21");
        EXPECT_EQ(Refs(group, 3).rfind(fixed ? " 0:" : " 3:13", 0), 0u);
        EXPECT_EQ(Refs(group, 4).rfind(fixed ? " 0:" : " 9:41", 0), 0u);
        EXPECT_EQ(Refs(group, 1), " 3:11");
        EXPECT_EQ(Refs(group, 5), " 3:10");
        EXPECT_EQ(Server(3)->exploreState, nullptr);
    }
}

TEST_F(ChecksTest, AGroupTheListDoesNotAcceptLosesItsIndexEvenInMode0) {
    ASSERT_TRUE(std::filesystem::exists("index2/gone.test"));
    tRefCheck c = Context(0, true);
    EXPECT_EQ(CheckGroups(&c), E_OK);
    std::string out = Output();
    EXPECT_NE(out.find("gone.test<br>\r\n\tDeleting index files: "), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists("index2/gone.test"));
    EXPECT_TRUE(std::filesystem::exists("index2/misc.test"));
    EXPECT_EQ(c.groups, 2);
    EXPECT_EQ(c.filesDeleted, 1);
}

TEST_F(ChecksTest, AServerBeingExploredIsNotChecked) {
    int exploring = 0;
    Server(3)->exploreState = &exploring;
    tRefCheck c = Context(3);
    EXPECT_EQ(CheckGroup("misc.test", &c), E_OK);
    std::string out = Output();
    EXPECT_NE(out.find("\tServer " + std::string(Server(3)->displayName) +
                       " is being explored. Not checking refs for it.\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Refs("misc.test", 3), " 3:13");
    EXPECT_EQ(Refs("misc.test", 2), " 3:12");  // server 5 was checked
    EXPECT_EQ(Server(3)->exploreState, &exploring);
    Server(3)->exploreState = nullptr;
}

TEST_F(ChecksTest, ShutdownAndAVanishedReaderEndTheCheck) {
    RequestShutdown(0);
    tRefCheck c = Context(2);
    EXPECT_EQ(CheckGroups(&c), E_SHUTDOWN);
    EXPECT_NE(Output().find("Shutdown when checking a group.\r\n"), std::string::npos);
    ShutdownReset();
    EXPECT_EQ(Refs("misc.test", 3), " 3:13");

    tRefCheck gone = Context(2);
    Disconnect();
    EXPECT_EQ(CheckGroups(&gone), E_CLIENT_DISCONNECTED);
    EXPECT_EQ(Refs("misc.test", 3), " 3:13");
}

}  // namespace
