#include "server/maint/listentry.h"

#include "tests/server/maint/maintfixture.h"

namespace {

class ListEntryTest : public MaintTest {
protected:
    tListContext Context(int mode) {
        tListContext c;
        c.mode = mode;
        c.indices = indices;
        c.output = sockets[0];
        c.log = &log;
        return c;
    }
};

TEST_F(ListEntryTest, EachModeForActiveInactiveAndUnstoredGroups) {
    Store("misc.test", 1, Line(1, "a", "Sat, 12 Dec 2026 10:00:00 +0000"));
    Store("misc.test", 1, Line(2, "b", "Sat, 12 Dec 2026 10:00:00 +0000"));
    struct {
        int mode;
        const char *name;
        int active;
        std::string expected;
    } cases[] = {
        {LIST_ENTRY_ACTIVE, "misc.test", 1, "misc.test 2 1 y\r\n"},
        {LIST_ENTRY_ACTIVE, "misc.off", 0, "misc.off 1000 1 y\r\n"},
        {LIST_ENTRY_ACTIVE, "misc.nofile", 1, "misc.nofile 1000 1 y\r\n"},
        {LIST_ENTRY_NAMES, "misc.test", 1, "misc.test\t?\r\n"},
        {LIST_ENTRY_WEB_SHORT, "misc.test", 1,
         "<a href=\"/stats.htm?misc.test\">Stats</a> <a href=\"/articles.htm?misc.test\">Articles</a> 2 (1-2) "
         "<b>misc.test</b><br>\r\n"},
        {LIST_ENTRY_WEB_SHORT, "a&b.off", 0, "<a href=\"/articles.htm?a&amp;b.off\">Activate</a> a&amp;b.off<br>\r\n"},
        {LIST_ENTRY_WEB_TABLE, "misc.test", 1,
         "<tr><td><a href=\"/stats.htm?misc.test\">Stats</a></td><td><a href=\"/articles.htm?misc.test\">Articles</a>"
         "</td><td align=right>2</td><td align=right>1</td><td align=right>2</td><td><a href=\"news:misc.test\">"
         "misc.test</a></td><form><td><input type=submit name=misc.test value=Refresh></td><td><input type=submit "
         "name=misc.test value=Rewrite></td><td><input type=submit name=misc.test value=Filter></td><td><input "
         "type=submit name=misc.test value=Deactivate></td></form>\r\n</tr>\r\n"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.mode) + " " + t.name);
        tListContext c = Context(t.mode);
        EXPECT_EQ(ListEntry(t.name, t.active, &c), E_OK);
        EXPECT_EQ(Output(), t.expected);
        EXPECT_EQ(c.count, 1);
    }
}

TEST_F(ListEntryTest, AVanishedReaderOrAShutdownEndsTheListing) {
    tListContext c = Context(LIST_ENTRY_NAMES);
    RequestShutdown(0);
    EXPECT_EQ(ListEntry("misc.test", 1, &c), E_SHUTDOWN);
    ShutdownReset();
    Disconnect();
    EXPECT_EQ(ListEntry("misc.test", 1, &c), E_CLIENT_DISCONNECTED);
    EXPECT_EQ(c.count, 0);
}

}  // namespace
