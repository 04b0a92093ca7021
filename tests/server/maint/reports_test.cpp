#include "server/maint/reports.h"

#include "lib/threadpool.h"
#include "tests/server/maint/maintfixture.h"

namespace {

constexpr time_t NOW = 1797156000;  // Sun, 13 Dec 2026 10:00:00 +0000

class ReportsTest : public MaintTest {};

TEST_F(ReportsTest, TheTaskListingInTextAndHtml) {
    tScheduler scheduler;
    tThreadPool pool{};
    ASSERT_EQ(SchedulerInit(&scheduler, &pool), 0);
    EXPECT_EQ(TasksReport(&scheduler, sockets[0], &log, false), E_OK);
    std::string out = Output();
    EXPECT_EQ(out.rfind("HANDLE TIME STAT CATEGORY DESCRIPTION\r\nTotal: 0 tasks\r\nCategories: explore 0/8 ", 0), 0u)
        << out;

    int handle = TaskSchedule(&scheduler, [](void *, void *) -> time_t { return 0; }, nullptr, nullptr, NOW + 60,
                              &taskCategories[TC_GROUPS], "Refresh <script>&", 0);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(TasksReport(&scheduler, sockets[0], &log, true), E_OK);
    out = Output();
    EXPECT_NE(out.find("<td>Wait</td><td>groups</td><td>Refresh &lt;script&gt;&amp;</td>"), std::string::npos) << out;
    EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
    EXPECT_NE(out.find("<h2>Total: 1 tasks</h2>"), std::string::npos) << out;

    Disconnect();
    EXPECT_EQ(TasksReport(&scheduler, sockets[0], &log, false), E_CLIENT_DISCONNECTED);
    SchedulerRelease(&scheduler);
}

TEST_F(ReportsTest, PopularityShowsActiveAndPopularGroupsOnly) {
    tGroupList list{};
    ASSERT_EQ(GroupListOpen("groups.sq3", &list, &log, nullptr, nullptr), E_OK);
    ASSERT_EQ(GroupAddActive(&list, "misc.never"), E_OK);
    ASSERT_EQ(GroupAddActive(&list, "misc.read"), E_OK);
    ASSERT_EQ(GroupAddActive(&list, "misc.quiet"), E_OK);
    ASSERT_EQ(GroupDeactivate(&list, "misc.quiet"), E_OK);  // inactive, no popularity: not shown
    ASSERT_EQ(GroupAddActive(&list, "misc.was"), E_OK);
    GroupRecordRetrieval(&list, "misc.read", 2048 * 1024);
    GroupRecordRetrieval(&list, "misc.was", 1024);
    ASSERT_EQ(GroupDeactivate(&list, "misc.was"), E_OK);

    EXPECT_EQ(PopularityPage(&list, sockets[0], &log, NOW), E_OK);
    std::string out = Output();
    EXPECT_EQ(out.rfind("<form><table border=1 cellspacing=0><tr><th colspan=7>News-group popularity", 0), 0u);
    EXPECT_NE(out.find("<tr bgcolor= cyan><td align=right>0</td><td align=right>0</td><td align=right>&nbsp;</td>"
                       "<td>&nbsp;</td><td align=right>&nbsp;</td><td><a href=\"news:misc.never\">misc.never</a></td>"
                       "<form><td><input type=submit name=misc.never value=Deactivate></td></form>\r\n</tr>\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<tr bgcolor=lightgreen><td align=right>1</td><td align=right>2,048</td>"), std::string::npos)
        << out;
    EXPECT_NE(out.find("<tr bgcolor=#E0E0E0><td align=right>1</td>"), std::string::npos) << out;
    EXPECT_NE(out.find("misc.was</a></td><td>&nbsp;</td></tr>\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("misc.quiet"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 10), "</table>\r\n");

    Disconnect();
    EXPECT_EQ(PopularityPage(&list, sockets[0], &log, NOW), E_CLIENT_DISCONNECTED);
    GroupListClose(&list);
}

}  // namespace
