// The administrative MG commands in process: sessions on a socket pair in a
// work directory with three configured servers (1 and 2 enabled, 3
// disabled), a group list and a few indexes; each session's whole answer is
// compared byte for byte.
#include "server/nntp/admincmds.h"
#include "server/nntp/adminops.h"

#include "lib/files.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/tasks.h"
#include "server/explore/explore.h"
#include "server/nntp/groupstate.h"
#include "server/nntp/session.h"
#include "server/settings/settings.h"
#include "server/store/grouplist.h"
#include "server/upstream/servers.h"
#include "tests/server/nntp/adminfixture.h"
#include "tests/support/sessionpair.h"

#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <thread>

namespace {

const char kGreeting[] = "200 Mergator 4.5 (posting allowed)\r\n";
const char kBye[] = "205 bye\r\n";
class AdminTest : public AdminFixture {
protected:
    tSession *NewSession(bool logins = false) { return NewAdminSession("cli-admin", logins); }

    // Runs the commands (QUIT added) and returns the answers between the
    // greeting and the farewell, or "(timed out)".
    std::string Converse(const std::string &commands, tSession *session = nullptr) {
        if (!session) session = NewSession();
        bool ended = false;
        std::string received = RunSessionPair(session, commands, &ended);
        if (!ended) return "(timed out)";
        EXPECT_EQ(received.rfind(kGreeting, 0), 0u) << received;
        size_t tail = received.size() >= strlen(kBye) ? received.size() - strlen(kBye) : 0;
        EXPECT_EQ(received.substr(tail), kBye) << received;
        return received.substr(strlen(kGreeting), tail - strlen(kGreeting));
    }

    // The main keys of the servers file, in server order.
    std::string MainKeys() {
        std::string text = ReadWholeFile(dir / "servers.ini"), keys;
        for (size_t at = text.find("\nmain="); at != std::string::npos; at = text.find("\nmain=", at + 1))
            keys += text.substr(at + 1, 6) + " ";
        return keys;
    }
};

// Argument checks and one-line answers, each in a session of its own.
TEST_F(AdminTest, AnswersAndArgumentChecks) {
    const struct {
        const char *commands;
        std::string answer;
    } cases[] = {
        {"MGFOO", "500 command not recognized\r\n"},
        {"mgdatasets", "200 List of accessed datasets follows\r\n.\r\n"},
        {"MGDEACTIVATE now", "501 command accepts no args\r\n"},
        {"MGDEACTIVATE", "412 No news group has been selected\r\n"},
        {"MGREWRITEGROUP", "412 No news group has been selected\r\n"},
        {"MGGROUPSTATS", "412 No news group has been selected\r\n"},
        {"MGMARKRETRIEVED", "501 number\r\n"},
        {"MGFILTER", "412 No news group has been selected\r\n"},
        {"GROUP async\r\nMGFILTER", "211 0 1 0 async selected\r\n500 not implemented\r\n"},
        {"MGCHECKGROUPS", "501 mode (0..3)\r\n"},
        {"MGDELETEOLD", "501 days\r\n"},
        {"MGDELETEOLD 3", "500 Value 3 is too recent.\r\n"},
        {"MGDELETEOLD junk", "500 Value 0 is too recent.\r\n"},
        {"MGDELETESERVER", "501 server\r\n"},
        {"MGDELETESERVER 0", "500 Invalid server number: 0\r\n"},
        {"MGDELETESERVER nowhere", "500 No server name contains string: nowhere\r\n"},
        {"MGDELETESERVER invalid", "500 Ambiguous server name substring: invalid\r\n"},
        {"MGEXPLORESERVER", "501 server\r\n"},
        {"MGEXPLORESERVER 99", "500 Non-existing server number: 99\r\n"},
        {"MGCANCEL", "501 id [id ...]\r\n"},
        {"MGCANCEL 0x1f 31",
         "400 Invalid or already downloaded article number 31.\r\n"
         "400 Invalid or already downloaded article number 31.\r\n"},
        {"MGFORCETASK", "501 handle [handle ...]\r\n"},
        {"MGFORCETASK 4242 x", "500 task 4242 does not exist\r\n500 task 0 does not exist\r\n"},
        {"MGREFRESH", "501 groupName\r\n"},
        {"MGRENUMBER", "501 level (0..2)\r\n"},
        {"MGTRIMPOPULAR", "501 days [evenRetrieved]\r\n"},
        {"MGTRIMPOPULAR 5 all", "501 days [evenRetrieved]\r\n"},
        {"MGTRIMPOPULAR 5 EVENretrieved", "200 0 groups trimmed, including retrieved ones.\r\n"},
        {"MGTRIMPOPULAR 5", "200 0 groups trimmed, excluding retrieved ones.\r\n"},
        {"MGCLOSE", "200 Closing all idle connections\r\n.\r\n"},
        {"MGCLOSE 0", "200 Closing all idle connections\r\n.\r\n"},
        {"MGCLOSE 99", "500 Non-existing server number: 99\r\n"},
        {"MGCLOSE beta", "200 Closing idle connections to server " + beta + ".\r\n.\r\n"},
        {"MGAPPLYHIDDEN", "No entries in hidden list.\r\n.\r\n"},
        {"MGAPPLYRETRIEVD", "No entries in retrieved list.\r\n.\r\n"},
        {"MGASYNC 0", "200 async retrieval disabled.\r\n.\r\n"},
        {"MGASYNC -200", "200 async retrieval for all articles above 200 lines.\r\n.\r\n"},
        {"MGASYNC", "200 async retrieval for all articles above 200 lines.\r\n.\r\n"},
        {"mgasync 50", "200 async retrieval for binary articles above 50 lines.\r\n.\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.commands);
        EXPECT_EQ(Converse(std::string(c.commands) + "\r\n"), c.answer);
    }
    EXPECT_EQ(lineTrigger, 50);
    EXPECT_EQ(shutdownCode.load(), 0);
}

TEST_F(AdminTest, SettingsChangeForEverySession) {
    EXPECT_EQ(Converse("MGRENUMBER 2\r\nMGZOMBIEDAYS 3\r\nMGZOMBIEDAYS\r\n"),
              "200 Renumber 2 now.\r\n200 Zombie days 3 now.\r\n200 Zombie days 3 now.\r\n");
    EXPECT_EQ(renumber, 2);
    EXPECT_EQ(::zombieDays, 3);
    EXPECT_EQ(Converse("MGRENUMBER 0\r\n"), "200 Renumber 0 now.\r\n");
    EXPECT_EQ(renumber, 0);
}

TEST_F(AdminTest, EveryMgWordIsRefusedToAUser) {
    int count = 0;
    const char *const *lines = AdminHelpLines(&count);
    ASSERT_EQ(count, 30);
    std::string commands = "AUTHINFO USER user\r\nAUTHINFO PASS secret\r\n", expected;
    expected = "381 More authentication information required\r\n281 Authentication accepted\r\n";
    for (int i = 0; i < count; i++) {
        std::string word(lines[i], strcspn(lines[i], " "));
        commands += word + " 1\r\n" + word + "\r\n";
        expected += "500 error\r\n500 error\r\n";
    }
    commands += "MGFOO\r\nHELP\r\n";
    expected += "500 error\r\n";
    std::string answer = Converse(commands, NewSession(true));
    ASSERT_EQ(answer.substr(0, expected.size()), expected);
    EXPECT_EQ(answer.find("specific to Mergator"), std::string::npos);
    EXPECT_EQ(shutdownCode.load(), 0);
    EXPECT_EQ(servers->mainServer, 0);
}

TEST_F(AdminTest, ReportsHaveTheirStatusLineAndDot) {
    const struct {
        const char *command;
        const char *status;
    } cases[] = {
        {"MGSERVERS", "200 Status of servers follows\r\n"},
        {"MGCONNECTED", "200 Ok, list follows\r\n"},
        {"MGACCESSED", "200 List of accessed groups follows\r\n"},
        {"MGTASKS", "200 list of tasks follows\r\n"},
        {"MGCLIENTS", "200 List of clients follows."},
        {"MGGLOBALSTATS", "200 Provider stats follow\r\n"},
        {"MGACTIVE", "215 list of newsgroups follows\r\n"},
        {"GROUP alt.test\r\nMGGROUPSTATS", "211 2 1 2 alt.test selected\r\n200 Stats for alt.test\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        tSession *session = NewSession();
        tClientRegistry registry;
        RegistryInit(&registry);
        session->registry = &registry;
        RegistryAdd(&registry, session);
        std::string answer = Converse(std::string(c.command) + "\r\n", session);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_GE(answer.size(), 3u);
        EXPECT_EQ(answer.substr(answer.size() - 3), ".\r\n") << answer;
    }
    std::string active = Converse("MGACTIVE\r\n");
    EXPECT_NE(active.find("alt.test 2 1 y\r\n"), std::string::npos) << active;
    std::string global = Converse("MGGLOBALSTATS\r\n");
    EXPECT_NE(global.find("200 Stats for all groups\r\n"), std::string::npos) << global;
}

TEST_F(AdminTest, SelectedGroupCommands) {
    EXPECT_EQ(Converse("GROUP alt.test\r\nMGMARKRETRIEVED 2\r\nMGREWRITEGROUP\r\n"),
              "211 2 1 2 alt.test selected\r\n211 Article marked\r\n200 group will be rewritten\r\n");
    {
        tArticles *articles = nullptr;
        ASSERT_EQ(ArticlesOpen(indices, "alt.test", &log, false, &articles, -1), E_OK);
        {
            tArticlesLocked locked(articles);
            tArticleFull full{};
            ASSERT_EQ(ArticlesFind(articles, 2, 0, &full), E_OK);
            EXPECT_TRUE(full.a->flags & ART_RETRIEVED);
            ArticleFullFree(&full);
        }
        IndicesRelease(articles, 0);
    }
    // No filter file: nothing applied.
    EXPECT_EQ(Converse("GROUP alt.test\r\nMGFILTER\r\n"),
              "211 2 1 2 alt.test selected\r\n200 0 filters applied, 0 matches, 0 articles examined\r\n");
    // Deactivation: the group leaves the active list, its index goes once freed.
    EXPECT_EQ(Converse("GROUP misc.test\r\nMGDEACTIVATE\r\n"),
              "211 1 1 1 misc.test selected\r\n200 group has been deactivated\r\n");
    EXPECT_EQ(Converse("MGACTIVE\r\n").find("misc.test"), std::string::npos);
    EXPECT_EQ(refreshed, (std::vector<std::string>{}));
    EXPECT_EQ(Converse("MGREFRESH misc.test\r\n"), "200 Refresh scheduled\r\n");
    EXPECT_EQ(refreshed, (std::vector<std::string>{"misc.test"}));
}

TEST_F(AdminTest, PostingServerIsChosenByNumberOrNameAndKept) {
    ASSERT_EQ(servers->mainServer, 0);
    EXPECT_EQ(Converse("MGPOSTSERVER alpha\r\n"), "200 Server " + alpha + " is now the posting one.\r\n");
    EXPECT_EQ(servers->mainServer, 1);
    EXPECT_EQ(Server(0)->main, 1);
    EXPECT_EQ(Converse("MGPOSTSERVER 2\r\n"), "200 Server " + beta + " is now the posting one.\r\n");
    EXPECT_EQ(Server(0)->main, 0);
    EXPECT_EQ(Server(1)->main, 1);
    // The choice is in the servers file at once.
    EXPECT_EQ(MainKeys(), "main=0 main=1 main=0 ");
    // Refusals change nothing.
    EXPECT_EQ(Converse("MGPOSTSERVER 3\r\n"), "500 Server 3 is disabled.\r\n");
    EXPECT_EQ(Converse("MGPOSTSERVER 9\r\n"), "500 Non-existing server number: 9\r\n");
    EXPECT_EQ(Converse("MGPOSTSERVER invalid\r\n"), "500 Ambiguous server name substring: invalid\r\n");
    EXPECT_EQ(servers->mainServer, 2);
    // A stale id from a web page.
    tSession *session = NewSession();
    EXPECT_EQ(AdminPostServer(session, tAdminOut{}, 12), E_NO_SUCH_SERVER_NUMBER);
    SessionEnd(session);
    EXPECT_EQ(servers->mainServer, 2);
    // None: a POST is refused.
    EXPECT_EQ(Converse("MGPOSTSERVER\r\nPOST\r\n"),
              "200 No posting server now.\r\n440 posting not allowed, no server defined as main.\r\n");
    EXPECT_EQ(servers->mainServer, 0);
    EXPECT_EQ(Server(1)->main, 0);
    EXPECT_EQ(MainKeys(), "main=0 main=0 main=0 ");
    EXPECT_EQ(Converse("MGPOSTSERVER 1\r\nMGPOSTSERVER 00\r\n"),
              "200 Server " + alpha + " is now the posting one.\r\n200 No posting server now.\r\n");
}

TEST_F(AdminTest, DeletingAServerCleansEveryIndexAndItsFiles) {
    // A server no longer configured: the warning form, its references go.
    EXPECT_EQ(Converse("MGDELETESERVER 17\r\n"),
              "200 Deleting refs for server 17 (warning: not in etc/servers.ini).\r\n"
              "    1 refs deleted (    1 unique) misc.test\r\n.\r\n");
    EXPECT_EQ(Refs("misc.test", 1).rfind(" 0:", 0), 0u) << Refs("misc.test", 1);  // kept as a zombie

    // A configured server: its newsrc and exploration logs go too.
    std::string disk = Server(1)->diskName;
    ASSERT_TRUE(WriteWholeFile(dir / ("newsrc3/" + disk), "x"));
    ASSERT_TRUE(WriteWholeFile(dir / ("explore/" + disk), "x"));
    ASSERT_TRUE(WriteWholeFile(dir / ("explore/" + disk + ".bak"), "x"));
    ASSERT_TRUE(WriteWholeFile(dir / ("newsrc3/" + std::string(Server(0)->diskName)), "x"));
    EXPECT_EQ(Converse("MGDELETESERVER beta\r\n"), "200 Deleting refs for server " + beta +
                                                       ".\r\n    1 refs deleted (    1 unique) alt.test\r\n.\r\n");
    EXPECT_EQ(Refs("alt.test", 1), " 1:11");
    std::string second = Refs("alt.test", 2);  // server 2 keeps no zombies
    EXPECT_TRUE(second == "" || second == "gone") << second;
    EXPECT_FALSE(FileExists(("newsrc3/" + disk).c_str()));
    EXPECT_FALSE(FileExists(("explore/" + disk).c_str()));
    EXPECT_FALSE(FileExists(("explore/" + disk + ".bak").c_str()));
    EXPECT_TRUE(FileExists(("newsrc3/" + std::string(Server(0)->diskName)).c_str()));
}

TEST_F(AdminTest, DeletingOldArticles) {
    std::string answer = Converse("MGDELETEOLD 30\r\n");
    EXPECT_EQ(answer.rfind("200 Deleting refs older than 30 days.\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 3), ".\r\n");
    EXPECT_EQ(Refs("alt.test", 1), "gone");
    EXPECT_EQ(Refs("alt.test", 2), " 2:21");
}

// The web form: "<br>" where the text form has nothing, no final dot.
TEST_F(AdminTest, HtmlFormOfTheOperations) {
    tSession *session = NewSession();
    tAdminOut html{sockets[0], true};
    EXPECT_EQ(AdminDeleteOld(session, html, 3), E_DATE_TOO_OLD);
    EXPECT_EQ(Output(), "500 Value 3 is too recent.<br>\r\n");
    EXPECT_EQ(AdminDeleteServer(session, html, 17), 1);
    std::string text = Output();
    EXPECT_EQ(text.rfind("200 Deleting refs for server 17 (warning: not in etc/servers.ini).<br>\r\n", 0), 0u) << text;
    EXPECT_EQ(text.find(".\r\n"), std::string::npos) << text;
    EXPECT_EQ(AdminCloseIdle(session, html, 0), E_OK);
    EXPECT_EQ(Output(), "200 Closing all idle connections\r\n");
    lineTrigger = 0;
    EXPECT_EQ(AdminAsyncList(session, html), E_OK);
    EXPECT_EQ(Output(), "<h2>Async retrieval disabled.</h2>\r\n");
    EXPECT_EQ(AdminCheckGroups(session, html, 0), E_OK);
    text = Output();
    EXPECT_EQ(text.rfind("Group checking started\r\n<p>\r\n", 0), 0u) << text;
    const std::string finished = "Finished checking\r\n<p>\r\n";
    ASSERT_GE(text.size(), finished.size());
    EXPECT_EQ(text.substr(text.size() - finished.size()), finished) << text;
    SessionEnd(session);
}

TEST_F(AdminTest, ExplorationIsScheduledUnlessOneRuns) {
    int marker = 0;
    {
        std::lock_guard<std::mutex> guard(Server(0)->lock);
        Server(0)->exploreState = &marker;
    }
    EXPECT_EQ(Converse("MGEXPLORESERVER alpha\r\n"), "500 Server " + alpha + " exploration did not yet end.\r\n");
    {
        std::lock_guard<std::mutex> guard(Server(0)->lock);
        Server(0)->exploreState = nullptr;
    }
    EXPECT_EQ(Converse("MGEXPLORESERVER 1\r\n"), "200 Server " + alpha + " exploration scheduled.\r\n");
    // The task waits in the queue (no scheduler loop runs here).
    std::string tasks = Converse("MGTASKS\r\n");
    EXPECT_NE(tasks.find(alpha), std::string::npos) << tasks;
}

TEST_F(AdminTest, ForcingATask) {
    int handle = TaskSchedule(&taskScheduler, [](void *, void *) -> time_t { return 0; }, nullptr, nullptr,
                              time(nullptr) + 3600, &taskCategories[TC_GROUPS], "later", 0);
    ASSERT_GT(handle, 0);
    std::string h = std::to_string(handle);
    EXPECT_EQ(Converse("MGFORCETASK " + h + "\r\n"), "200 task " + h + " forced ok\r\n");
}

// Without any login, a client of another computer is no administrator.
TEST_F(AdminTest, RemoteClientWithoutLoginIsNoAdministrator) {
    for (bool withLogin : {false, true}) {
        SCOPED_TRACE(withLogin);
        tSession *session = NewSession();
        snprintf(session->addressText, sizeof session->addressText, "192.0.2.7");
        if (withLogin) {
            session->userLogin = "user";
            session->userPass = "secret";
        }
        std::string answer;
        if (withLogin) {
            // A login makes the administrator (a user without an
            // administrator login is one).
            answer = Converse("AUTHINFO USER user\r\nAUTHINFO PASS secret\r\nMGFOO\r\nHELP\r\n", session);
            EXPECT_NE(answer.find("500 command not recognized\r\n"), std::string::npos) << answer;
            EXPECT_NE(answer.find("specific to Mergator"), std::string::npos) << answer;
        } else {
            answer = Converse("MGSHUT\r\nMGPOSTSERVER 1\r\nMGFOO\r\nHELP\r\n", session);
            EXPECT_EQ(answer.rfind("500 error\r\n500 error\r\n500 error\r\n100 Legal commands\r\n", 0), 0u) << answer;
            EXPECT_EQ(answer.find("specific to Mergator"), std::string::npos) << answer;
            EXPECT_EQ(shutdownCode.load(), 0);
            EXPECT_EQ(servers->mainServer, 0);
        }
    }
    EXPECT_TRUE(AdminAccessNotice(&log, 1, nullptr, ""));
    EXPECT_FALSE(AdminAccessNotice(&log, 0, nullptr, nullptr));
    EXPECT_FALSE(AdminAccessNotice(&log, 1, "user", nullptr));
    EXPECT_FALSE(AdminAccessNotice(&log, 1, nullptr, "admin"));
}

TEST_F(AdminTest, ShutdownEndsTheSession) {
    bool ended = false;
    std::string answer = RunSessionPair(NewSession(), "MGSHUT\r\nHELP\r\n", &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(answer, std::string(kGreeting) + "205 Shutdown procedure started\r\n");
    EXPECT_EQ(shutdownCode.load(), 39);
    EXPECT_EQ(restart, 0);
    EXPECT_EQ(kept, -1);
    ShutdownReset();
    // From the web: its own code, no connection kept.
    tSession *session = NewSession();
    EXPECT_EQ(AdminShutdown(session, tAdminOut{}, false, ADMIN_FROM_WEB), 42);
    ShutdownReset();
    EXPECT_EQ(AdminShutdown(session, tAdminOut{}, true, ADMIN_FROM_WEB), 53);
    EXPECT_EQ(restart, 1);
    EXPECT_EQ(kept, -1);
    SessionEnd(session);
}

// The connection that asks for the restart stays open for the next run.
TEST_F(AdminTest, RestartKeepsTheConnection) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    tSession *session = NewSession();
    SockBufInit(&session->conversation, pair[0]);
    std::thread thread(SessionRun, session);
    const char command[] = "MGRESTART\r\n";
    ASSERT_EQ(send(pair[1], command, strlen(command), MSG_NOSIGNAL), (ssize_t)strlen(command));
    thread.join();  // the session ended by itself
    std::string received;
    char buffer[512];
    ssize_t n;
    while ((n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) received.append(buffer, (size_t)n);
    EXPECT_EQ(received, std::string(kGreeting) + "205 Restarting now\r\n");
    EXPECT_EQ(shutdownCode.load(), 44);
    EXPECT_EQ(restart, 1);
    ASSERT_EQ(kept, pair[0]);
    // Still connected: what the next run writes reaches the reader.
    ASSERT_EQ(send(kept, "200 again\r\n", 11, MSG_NOSIGNAL), 11);
    pollfd p{pair[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    n = recv(pair[1], buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? (size_t)n : 0), "200 again\r\n");
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
