#include "server/maint/serverrefs.h"

#include "tests/server/maint/maintfixture.h"

#include <fstream>

namespace {

const char *DATE = "Sat, 12 Dec 2026 10:00:00 +0000";

class ServerRefsTest : public MaintTest {
protected:
    // misc.test: article 1 only on server 7, article 2 on 7 and 3; alt.test
    // only on server 3.
    void Fill(const std::string &misc = "misc.test", const std::string &alt = "alt.test") {
        Store(misc, 7, Line(11, "a", DATE));
        Store(misc, 7, Line(12, "b", DATE));
        Store(misc, 3, Line(31, "b", DATE));
        Store(alt, 3, Line(32, "c", DATE));
    }
    tServerDeletion Context(bool keepZombie, bool html) {
        tServerDeletion c;
        c.indices = indices;
        c.out = tMaintOut{&log, sockets[0], html, 0};
        c.serverId = 7;
        c.keepZombie = keepZombie;
        return c;
    }
};

TEST_F(ServerRefsTest, ArticlesOnlyOnTheServerBecomeZombiesOrGoAsItsSettingSays) {
    for (bool keepZombie : {false, true}) {
        SCOPED_TRACE(keepZombie);
        // Each pass in a directory of its own.
        std::string sub = keepZombie ? "zombies" : "plain";
        std::filesystem::create_directories(sub + "/etc");
        ASSERT_EQ(chdir(sub.c_str()), 0);
        IndicesClose(indices);
        ASSERT_EQ(IndicesCreate(&indices, false, &log, &articlesStoreOps), E_OK);
        Fill();
        ASSERT_EQ(Refs("misc.test", 1), " 7:11");
        ASSERT_EQ(Refs("misc.test", 2), " 7:12 3:31");

        tServerDeletion c = Context(keepZombie, false);
        EXPECT_EQ(DeleteServerAll(&c), E_OK);
        EXPECT_EQ(Output(), "    2 refs deleted (    1 unique) misc.test\r\n");  // nothing for alt.test
        EXPECT_EQ(c.removed, 2);
        EXPECT_EQ(c.emptied, 1);
        std::string first = Refs("misc.test", 1);
        if (keepZombie)
            EXPECT_EQ(first.rfind(" 0:", 0), 0u) << first;
        else
            EXPECT_TRUE(first == "" || first == "gone") << first;
        EXPECT_EQ(Refs("misc.test", 2), " 3:31");
        EXPECT_EQ(Refs("alt.test", 1), " 3:32");

        // A second pass finds nothing more to do.
        tServerDeletion again = Context(keepZombie, false);
        EXPECT_EQ(DeleteServerAll(&again), E_OK);
        EXPECT_EQ(again.removed, 0);
        EXPECT_EQ(Output(), "");
        ASSERT_EQ(chdir(".."), 0);
    }
}

TEST_F(ServerRefsTest, FailuresAreCountedAndTheWalkGoesOnInHtml) {
    Fill();
    std::ofstream("index2/broken<b>", std::ios::binary) << std::string(4096, 'x');

    tServerDeletion c = Context(false, true);
    EXPECT_EQ(DeleteServerAll(&c), E_OK);
    std::string out = Output();
    EXPECT_NE(out.find("broken&lt;b&gt;: Could not delete: "), std::string::npos) << out;
    EXPECT_NE(out.find("    2 refs deleted (    1 unique) misc.test<br>\r\n"), std::string::npos) << out;
    EXPECT_EQ(c.errors, 1);

    // A group without an index has nothing to remove.
    long emptied = -1;
    EXPECT_EQ(RemoveServerRefsInGroup(indices, "no.such.group", 7, &log, &emptied, true), 0);
    EXPECT_EQ(emptied, 0);
}

TEST_F(ServerRefsTest, ShutdownStopsBeforeTheNextGroup) {
    Fill();
    RequestShutdown(0);
    tServerDeletion c = Context(false, false);
    EXPECT_EQ(DeleteServerAll(&c), E_SHUTDOWN);
    EXPECT_EQ(Output().find("Shutdown when deleting server 7 in "), 0u);
    EXPECT_EQ(Refs("misc.test", 1), " 7:11");
}

}  // namespace
