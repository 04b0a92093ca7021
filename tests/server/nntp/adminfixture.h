// A work directory for the administrative operations, shared by the tests of
// the MG commands and of the web pages: three configured servers (1 and 2
// enabled, 2 without zombies, 3 disabled), a full group list with alt.test
// and misc.test active and stored, the task pool, and the one-group
// explorations a session asks for recorded in `refreshed`.
#pragma once

#include "lib/shutdown.h"
#include "lib/tasks.h"
#include "server/explore/explore.h"
#include "server/nntp/clients.h"
#include "server/nntp/session.h"
#include "server/store/grouplist.h"
#include "server/upstream/servers.h"
#include "tests/server/maint/maintfixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

inline const char *ADMIN_DATE_OLD = "Mon, 2 Jan 2006 10:00:00 +0000";
inline const char *ADMIN_DATE_NEW = "Sat, 12 Dec 2026 10:00:00 +0000";

// Groups a session asked to be explored, in order.
inline std::vector<std::string> refreshed;
inline tDiag RecordRefresh(const char *group) {
    refreshed.push_back(group);
    return E_OK;
}

class AdminFixture : public MaintTest {
protected:
    std::unique_ptr<tServers> servers = std::make_unique<tServers>();
    tGroupList list{};
    int restart = 0;
    int kept = -1;
    std::string alpha, beta;  // display names of servers 1 and 2

    void SetUp() override {
        MaintTest::SetUp();
        mkdir("newsrc3", 0755);
        mkdir("explore", 0755);
        std::ofstream("servers.ini") << "[proxies]\nurl=none\n\n[server]\nid=1\nurl=news.alpha.invalid:119\n\n"
                                        "[server]\nid=2\nurl=news.beta.invalid:119\nzombies=0\n\n"
                                        "[server]\nid=3\nurl=news.gamma.invalid:119\ndisabled=1\n";
        ASSERT_EQ(ServersLoadDynamic(servers.get(), &log, "servdyna.ini"), E_OK);
        ASSERT_EQ(LoadServers(servers.get(), &log, 0, 0, 0, nullptr, nullptr, nullptr, "servers.ini"), E_OK);
        ASSERT_EQ(ServerCount(servers.get()), 3);
        alpha = ServerAt(servers.get(), 0)->displayName;
        beta = ServerAt(servers.get(), 1)->displayName;
        ASSERT_EQ(GroupListOpen("groups.sq3", &list, &log, nullptr, nullptr), E_OK);
        ASSERT_EQ(GroupAddActive(&list, "alt.test"), E_OK);
        ASSERT_EQ(GroupAddActive(&list, "misc.test"), E_OK);
        Store("alt.test", 1, Line(11, "a", ADMIN_DATE_OLD, "old one"));
        Store("alt.test", 2, Line(21, "b", ADMIN_DATE_NEW, "new one"));
        Store("misc.test", 17, Line(5, "c", ADMIN_DATE_NEW));
        ASSERT_EQ(TasksInit(), E_OK);
        sessionDelays.rejectMs = 0;
        sessionDelays.placeholderMs = 0;
        refreshed.clear();
        sessionExploreOneGroup = RecordRefresh;
    }
    void TearDown() override {
        sessionExploreOneGroup = nullptr;
        ExploreReleaseAll();
        ShutdownReset();
        TasksRelease();
        GroupListClose(&list);
        ServersRelease(servers.get());
        MaintTest::TearDown();
    }

    // A session of this work directory with its own log "<logPrefix>-N";
    // with logins, a user "user"/"secret" and an administrator "admin"/"root".
    tSession *NewAdminSession(const char *logPrefix, bool logins = false) {
        tSession *session = SessionAllocate();
        session->indices = indices;
        session->groupList = &list;
        session->popularity = &list;
        session->servers = servers.get();
        session->restartRequested = &restart;
        session->keptClientSocket = &kept;
        if (logins) {
            session->userLogin = "user";
            session->userPass = "secret";
            session->adminLogin = "admin";
            session->adminPass = "root";
        }
        static int serial = 0;
        snprintf(session->logPath, sizeof session->logPath, "%s-%d", logPrefix, ++serial);
        EXPECT_EQ(LogOpen(&session->log, session->logPath, 1 << 20), E_OK);
        return session;
    }

    tServer *Server(int index) { return ServerAt(servers.get(), index); }
};
