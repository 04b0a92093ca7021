// The pages of the web administration in process: a session whose socket is
// one end of a pair, in a work directory with three servers, a few groups
// and indexes. Each page is produced with a key state and read back whole.
#include "server/web/webpages.h"
#include "server/web/webkey.h"

#include "lib/html.h"
#include "lib/shutdown.h"
#include "lib/tasks.h"
#include "server/explore/explore.h"
#include "server/nntp/adminops.h"
#include "server/nntp/groupstate.h"
#include "server/nntp/session.h"
#include "server/settings/settings.h"
#include "server/store/grouplist.h"
#include "server/upstream/servers.h"
#include "tests/server/nntp/adminfixture.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace {

const char KEY_REFUSAL[] = "<p><b>Action refused: this request does not carry the key of this run of Mergator.";
const char LOGIN_REFUSAL[] =
    "<p><b>Action refused: no userLogin or adminLogin is set, so actions are accepted only from this "
    "computer.</b></p>\r\n";

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class WebPagesTest : public AdminFixture {
protected:
    std::string key;

    void SetUp() override {
        AdminFixture::SetUp();
        for (const char *group : {"esc.test", "alt.asleep"}) ASSERT_EQ(GroupAddActive(&list, group), E_OK);
        ASSERT_EQ(GroupDeactivate(&list, "alt.asleep"), E_OK);
        Store("esc.test", 1, Line(3, "d", ADMIN_DATE_NEW, "<script>alert(1)</script> & co"));
        key = WebKey();
        HtmlSetFormKey(key.c_str());
        lineTrigger = 0;
        renumber = 0;
        ::zombieDays = 7;
    }
    void TearDown() override {
        HtmlSetFormKey(nullptr);
        AdminFixture::TearDown();
    }

    tSession *NewSession() {
        tSession *session = NewAdminSession("cli-web");
        session->isWeb = 1;
        session->conversation.socket = dup(sockets[0]);
        return session;
    }

    // The content of page for query with the key state, from a client on
    // this computer unless `prepare` says otherwise.
    std::string Page(int page, const std::string &query, int keyState,
                     const std::function<void(tSession *)> &prepare = nullptr) {
        tSession *session = NewSession();
        tClientRegistry registry;
        RegistryInit(&registry);
        session->registry = &registry;
        RegistryAdd(&registry, session);
        if (prepare) prepare(session);
        std::vector<char> buffer(query.begin(), query.end());
        buffer.push_back('\0');
        EXPECT_EQ(WebPageContent(session, page, buffer.data(), keyState), E_OK);
        std::string text = Output();
        SessionEnd(session);
        RegistryRelease(&registry);
        return text;
    }

    // The run-time settings the actions page changes.
    static std::string Settings() {
        return "renumber " + std::to_string(renumber) + " zombie " + std::to_string(::zombieDays) + " trigger " +
               std::to_string(lineTrigger);
    }
};

TEST(WebKey, KeyAndStripping) {
    std::string key = WebKey();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key, WebKey());
    std::string other = key;
    other[31] = other[31] == '0' ? '1' : '0';
    const struct {
        std::string query;
        int state;
        std::string left;
    } cases[] = {
        {"", WEB_KEY_NONE, ""},
        {"renumber=2", WEB_KEY_NONE, "renumber=2"},
        {"monkey=" + key, WEB_KEY_NONE, "monkey=" + key},
        {"key=" + key, WEB_KEY_VALID, ""},
        {"key=" + key + "&threshold=200&allabove=x", WEB_KEY_VALID, "threshold=200&allabove=x"},
        {"alt.test=Deactivate&key=" + key, WEB_KEY_VALID, "alt.test=Deactivate"},
        {"a=1&key=" + key + "&b=2", WEB_KEY_VALID, "a=1&b=2"},
        {"key=" + key + "&key=" + key + "&shutdown=x", WEB_KEY_VALID, "shutdown=x"},
        {"key=" + other + "&shutdown=x", WEB_KEY_WRONG, "shutdown=x"},
        {"key=" + key + "0&shutdown=x", WEB_KEY_WRONG, "shutdown=x"},
        {"key=" + key.substr(0, 31), WEB_KEY_WRONG, ""},
        {"key=&shutdown=x", WEB_KEY_WRONG, "shutdown=x"},
        {"key=" + other + "&key=" + key, WEB_KEY_VALID, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<char> buffer(c.query.begin(), c.query.end());
        buffer.push_back('\0');
        EXPECT_EQ(WebKeyStrip(buffer.data()), c.state);
        EXPECT_EQ(std::string(buffer.data()), c.left);
    }
}

// A new run draws a new key: the forms of the run before act no more, and
// the producers' forms carry the new one.
TEST(WebKey, NewRunNewKey) {
    std::string before = WebKey();
    WebKeyNew();
    std::string after = WebKey();
    EXPECT_NE(after, before);
    EXPECT_EQ(std::string(HtmlKeyField()), "<input type=hidden name=key value=" + after + ">");
    std::string query = "key=" + before + "&shutdown=x";
    EXPECT_EQ(WebKeyStrip(query.data()), WEB_KEY_WRONG);
    query = "key=" + after + "&shutdown=x";
    EXPECT_EQ(WebKeyStrip(query.data()), WEB_KEY_VALID);
    HtmlSetFormKey(nullptr);
}

// Each setting of the control panel changes with the key and only with it.
TEST_F(WebPagesTest, PanelSettingsChangeOnlyWithTheKey) {
    const std::string baseline = "renumber 0 zombie 7 trigger 5";
    const struct {
        const char *query;
        const char *settings;
    } cases[] = {
        {"renumber=2", "renumber 2 zombie 7 trigger 5"},
        {"RENUMBER=3", "renumber 3 zombie 7 trigger 5"},
        {"zombie=3", "renumber 0 zombie 3 trigger 5"},
        {"all=All+articles&threshold=130", "renumber 0 zombie 7 trigger -1"},
        {"binary=Binary+articles&threshold=130", "renumber 0 zombie 7 trigger 1"},
        {"disabled=Disabled&threshold=130", "renumber 0 zombie 7 trigger 0"},
        {"threshold=200&allabove=x", "renumber 0 zombie 7 trigger -200"},
        {"threshold=150&binaryabove=Binary+articles+above+threshold", "renumber 0 zombie 7 trigger 150"},
        {"allabove=x", "renumber 0 zombie 7 trigger 0"},  // no threshold: 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        for (int keyState : {WEB_KEY_NONE, WEB_KEY_WRONG, WEB_KEY_VALID}) {
            renumber = 0;
            ::zombieDays = 7;
            lineTrigger = 5;
            std::string page = Page(WEB_PAGE_ACTIONS, c.query, keyState);
            EXPECT_EQ(Settings(), keyState == WEB_KEY_VALID ? c.settings : baseline) << keyState;
            EXPECT_EQ(Has(page, KEY_REFUSAL), keyState != WEB_KEY_VALID) << page;
            EXPECT_TRUE(Has(page, "<td><b>Restart</b></td>")) << page;  // the panel follows either way
        }
    }
    // Not an action: no refusal, nothing changes.
    lineTrigger = 5;
    for (const char *query : {"", "threshold=200", "nothing=1"}) {
        std::string page = Page(WEB_PAGE_ACTIONS, query, WEB_KEY_NONE);
        EXPECT_FALSE(Has(page, "Action refused")) << query;
        EXPECT_EQ(Settings(), baseline);
    }
}

TEST_F(WebPagesTest, PanelOperationsAndShutdown) {
    std::string page = Page(WEB_PAGE_ACTIONS, "deleteold=30", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, KEY_REFUSAL));
    EXPECT_EQ(Refs("alt.test", 1), " 1:11");
    page = Page(WEB_PAGE_ACTIONS, "deleteold=30", WEB_KEY_VALID);
    EXPECT_TRUE(Has(page, "200 Deleting refs older than 30 days.<br>\r\n")) << page;
    EXPECT_EQ(Refs("alt.test", 1), "gone");
    EXPECT_EQ(Refs("alt.test", 2), " 2:21");
    page = Page(WEB_PAGE_ACTIONS, "check=1", WEB_KEY_VALID);
    EXPECT_TRUE(Has(page, "Group checking started\r\n<p>\r\n")) << page;
    EXPECT_TRUE(Has(page, "Finished checking\r\n<p>\r\n")) << page;
    page = Page(WEB_PAGE_ACTIONS, "hidden=Apply", WEB_KEY_VALID);
    EXPECT_TRUE(Has(page, "No entries in hidden list.\r\n<br>\r\n")) << page;

    for (const char *query : {"shutdown=Shutdown", "restart=Restart"}) {
        page = Page(WEB_PAGE_ACTIONS, query, WEB_KEY_WRONG);
        EXPECT_TRUE(Has(page, KEY_REFUSAL));
        EXPECT_EQ(shutdownCode.load(), 0);
        EXPECT_EQ(restart, 0);
    }
    page = Page(WEB_PAGE_ACTIONS, "shutdown=Shutdown", WEB_KEY_VALID);
    EXPECT_TRUE(Has(page, "205 Shutdown procedure started\r\n")) << page;
    EXPECT_EQ(shutdownCode.load(), 42);
    EXPECT_EQ(restart, 0);
    ShutdownReset();
    page = Page(WEB_PAGE_ACTIONS, "restart=Restart", WEB_KEY_VALID);
    EXPECT_TRUE(Has(page, "205 Restarting now\r\n")) << page;
    EXPECT_EQ(shutdownCode.load(), 53);
    EXPECT_EQ(restart, 1);
}

// With no login configured, only a client on this computer may act; with a
// login, the front's authorization decides.
TEST_F(WebPagesTest, RemoteClientWithoutLoginsIsRefused) {
    auto remote = [](tSession *session) { snprintf(session->addressText, sizeof session->addressText, "192.0.2.7"); };
    std::string page = Page(WEB_PAGE_ACTIONS, "renumber=2", WEB_KEY_VALID, remote);
    EXPECT_TRUE(Has(page, LOGIN_REFUSAL)) << page;
    EXPECT_EQ(renumber, 0);
    page = Page(WEB_PAGE_SERVERS, "2=Post", WEB_KEY_VALID, remote);
    EXPECT_TRUE(Has(page, LOGIN_REFUSAL)) << page;
    EXPECT_EQ(servers->mainServer, 0);
    page = Page(WEB_PAGE_ACTIONS, "renumber=2", WEB_KEY_VALID, [&](tSession *session) {
        remote(session);
        session->adminLogin = "admin";
        session->adminPass = "root";
    });
    EXPECT_FALSE(Has(page, "Action refused")) << page;
    EXPECT_EQ(renumber, 2);
    page = Page(WEB_PAGE_ACTIONS, "renumber=1", WEB_KEY_VALID);
    EXPECT_EQ(renumber, 1);
}

TEST_F(WebPagesTest, PanelFormsCarryTheKeyAndShowTheSettings) {
    renumber = 2;
    ::zombieDays = 5;
    lineTrigger = -200;
    std::string page = Page(WEB_PAGE_ACTIONS, "", WEB_KEY_NONE);
    const std::string form = "<form action=actions.htm method=GET><input type=hidden name=key value=" + key + ">";
    EXPECT_EQ(Count(page, "<form"), 8u) << page;
    EXPECT_EQ(Count(page, form), 8u) << page;
    EXPECT_TRUE(Has(page, "<input type=radio name=renumber value=2 checked>Numbers and Message-IDs")) << page;
    EXPECT_EQ(Count(page, " checked"), 1u);
    EXPECT_TRUE(Has(page, "<option value=5 selected>5</option>")) << page;
    EXPECT_TRUE(Has(page, "<option value=90 selected>90</option>")) << page;
    EXPECT_EQ(Count(page, " selected"), 2u);
    EXPECT_TRUE(Has(page, "Currently: For all articles above 200 lines\r\n")) << page;
    EXPECT_TRUE(Has(page, "name=threshold size=17 value=200>")) << page;
    for (const char *name : {"shutdown", "retrievd", "hidden", "disabled", "all", "binary", "allabove",
                             "binaryabove", "restart"})
        EXPECT_TRUE(Has(page, std::string("<input type=submit name=") + name + " ")) << name;
    // The threshold comes before the buttons that use it.
    EXPECT_LT(page.find("name=threshold"), page.find("name=allabove"));
    lineTrigger = 1;
    page = Page(WEB_PAGE_ACTIONS, "", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "Currently: For binary articles above 1 lines\r\n")) << page;
    EXPECT_TRUE(Has(page, "value=130>")) << page;
    lineTrigger = 0;
    EXPECT_TRUE(Has(Page(WEB_PAGE_ACTIONS, "", WEB_KEY_NONE), "Currently: Disabled\r\n"));
}

// The query actions of the other pages: with the key they answer in the
// page; without it the refusal comes first and the answer never.
TEST_F(WebPagesTest, PageActionsNeedTheKey) {
    int handle = TaskSchedule(&taskScheduler, [](void *, void *) -> time_t { return 0; }, nullptr, nullptr,
                              time(nullptr) + 3600, &taskCategories[TC_GROUPS], "later", 0);
    ASSERT_GT(handle, 0);
    const std::string alpha = Server(0)->displayName;
    const struct {
        int page;
        std::string query;
        std::string answer;
    } cases[] = {
        {WEB_PAGE_ACTIVE, "alt.test=Refresh", "200 Refresh scheduled\r\n"},
        {WEB_PAGE_ACTIVE, "alt.test=Filter", "200 0 filters applied, 0 matches, 0 articles examined\r\n"},
        {WEB_PAGE_ACTIVE, "alt.test=Rewrite", "200 group will be rewritten\r\n"},
        {WEB_PAGE_ASYNC, "31=Cancel", "400 Invalid or already downloaded article number 31.\r\n"},
        {WEB_PAGE_CONNECTED, "Close=All servers", "200 Closing all idle connections\r\n"},
        {WEB_PAGE_CONNECTED, "Close=" + alpha, "200 Closing idle connections to server " + alpha + ".\r\n"},
        {WEB_PAGE_SERVERS, "1=Explore", "200 Server " + alpha + " exploration scheduled.\r\n"},
        {WEB_PAGE_TASKS, std::to_string(handle) + "=Force", "200 task " + std::to_string(handle) + " forced ok\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        std::string page = Page(c.page, c.query, WEB_KEY_NONE);
        EXPECT_EQ(page.rfind(KEY_REFUSAL, 0), 0u) << page;
        EXPECT_FALSE(Has(page, c.answer)) << page;
        page = Page(c.page, c.query, WEB_KEY_VALID);
        EXPECT_FALSE(Has(page, "Action refused")) << page;
        EXPECT_EQ(page.rfind(c.answer, 0), 0u) << page;
    }
    EXPECT_EQ(refreshed, (std::vector<std::string>{"alt.test"}));
    // Unrecognised or empty queries act not and are not refused.
    for (int page : {WEB_PAGE_ACTIVE, WEB_PAGE_SERVERS, WEB_PAGE_POPULAR, WEB_PAGE_ASYNC})
        EXPECT_FALSE(Has(Page(page, "", WEB_KEY_NONE), "Action refused")) << page;
}

TEST_F(WebPagesTest, GroupAndServerStateChanges) {
    for (auto [page, group] : {std::pair{WEB_PAGE_ACTIVE, "misc.test"}, std::pair{WEB_PAGE_POPULAR, "esc.test"}}) {
        std::string query = std::string(group) + "=Deactivate";
        EXPECT_TRUE(Has(Page(page, query, WEB_KEY_WRONG), KEY_REFUSAL));
        EXPECT_EQ(GroupIsActive(&list, group), 1);
        std::string text = Page(page, query, WEB_KEY_VALID);
        EXPECT_TRUE(Has(text, "200 group has been deactivated\r\n")) << text;
        EXPECT_EQ(GroupIsActive(&list, group), 0) << group;
    }
    std::string active = Page(WEB_PAGE_ACTIVE, "", WEB_KEY_NONE);
    EXPECT_FALSE(Has(active, "misc.test")) << active;
    EXPECT_FALSE(Has(active, "esc.test")) << active;

    EXPECT_TRUE(Has(Page(WEB_PAGE_SERVERS, "2=Post", WEB_KEY_VALID), "is now the posting one.\r\n"));
    EXPECT_EQ(servers->mainServer, 2);
    EXPECT_TRUE(Has(Page(WEB_PAGE_SERVERS, "nopost=No+posting", WEB_KEY_NONE), KEY_REFUSAL));
    EXPECT_EQ(servers->mainServer, 2);
    EXPECT_TRUE(Has(Page(WEB_PAGE_SERVERS, "nopost=No+posting", WEB_KEY_VALID), "200 No posting server now.\r\n"));
    EXPECT_EQ(servers->mainServer, 0);

    EXPECT_TRUE(Has(Page(WEB_PAGE_SERVERS, "1=Delete", WEB_KEY_NONE), KEY_REFUSAL));
    EXPECT_EQ(Refs("alt.test", 1), " 1:11");
    std::string text = Page(WEB_PAGE_SERVERS, "1=Delete", WEB_KEY_VALID);
    EXPECT_TRUE(Has(text, "200 Deleting refs for server")) << text;
    EXPECT_EQ(Refs("alt.test", 1).rfind(" 0:", 0), 0u) << Refs("alt.test", 1);  // kept as a zombie
}

// Opening an inactive group's statistics or articles activates it: only
// with the key. An active group is shown either way.
TEST_F(WebPagesTest, GroupPagesActivateOnlyWithTheKey) {
    std::string page = Page(WEB_PAGE_ARTICLES, "alt.asleep", WEB_KEY_NONE);
    EXPECT_EQ(page.rfind(KEY_REFUSAL, 0), 0u) << page;
    EXPECT_EQ(GroupIsActive(&list, "alt.asleep"), 0);
    page = Page(WEB_PAGE_STATS, "alt.asleep=Update", WEB_KEY_VALID);
    EXPECT_FALSE(Has(page, "Action refused")) << page;
    EXPECT_EQ(GroupIsActive(&list, "alt.asleep"), 1);

    page = Page(WEB_PAGE_ARTICLES, "alt.test", WEB_KEY_NONE);
    EXPECT_FALSE(Has(page, "Action refused")) << page;
    EXPECT_TRUE(Has(page, "<td>new one</td>")) << page;
    page = Page(WEB_PAGE_STATS, "alt.test=Update", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "Statistics for alt.test")) << page;
    EXPECT_FALSE(Has(page, "Action refused")) << page;
    // An active group without an index yet gets one, and an exploration.
    ASSERT_EQ(GroupAddActive(&list, "alt.fresh"), E_OK);
    page = Page(WEB_PAGE_ARTICLES, "alt.fresh", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "List of articles")) << page;
    EXPECT_FALSE(Has(page, "412")) << page;
    EXPECT_EQ(refreshed, (std::vector<std::string>{"alt.asleep", "alt.fresh"}));
    // A group nobody lists is not made up.
    page = Page(WEB_PAGE_ARTICLES, "alt.nowhere", WEB_KEY_VALID);
    EXPECT_EQ(page.rfind("412 Cannot confirm group alt.nowhere", 0), 0u) << page;
    EXPECT_LT(GroupIsActive(&list, "alt.nowhere"), 0);
}

// Texts from Usenet and from the query are escaped wherever a page shows
// them.
TEST_F(WebPagesTest, OutsideTextsAreEscaped) {
    std::string page = Page(WEB_PAGE_ARTICLES, "esc.test", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "&lt;script&gt;alert(1)&lt;/script&gt; &amp; co")) << page;
    EXPECT_TRUE(Has(page, "Poster &lt;p @ example.org&gt;")) << page;
    EXPECT_FALSE(Has(page, "<script>")) << page;
    EXPECT_FALSE(Has(page, "<p@")) << page;

    page = Page(WEB_PAGE_STATS, "<script>x", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "412 Cannot confirm group &lt;script&gt;x")) << page;
    EXPECT_FALSE(Has(page, "<script>")) << page;

    free(Server(0)->diskName);
    Server(0)->diskName = strdup("<b>bold</b>");
    free(Server(0)->displayName);
    Server(0)->displayName = strdup("<b>bold</b> (1)");
    page = Page(WEB_PAGE_SERVERS, "", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "&lt;b&gt;bold&lt;/b&gt;")) << page;
    EXPECT_FALSE(Has(page, "<b>bold")) << page;
    page = Page(WEB_PAGE_CONNECTED, "", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "value=\"&lt;b&gt;bold&lt;/b&gt; (1)\" name=Close")) << page;
    EXPECT_FALSE(Has(page, "<b>bold")) << page;
}

// Every page without a query: what it begins with and holds.
TEST_F(WebPagesTest, PagesWithoutQuery) {
    lineTrigger = -300;
    const struct {
        int page;
        const char *begins;
        const char *holds;
    } cases[] = {
        {WEB_PAGE_LIST, "<b>All news-groups</b><p>(in non-tabulated format to not explode your web browser)<p>\r\n",
         "<b>alt.test</b><br>\r\n"},
        {WEB_PAGE_ACTIVE, "<form><table border=1 cellspacing=0><tr><th colspan=10>Active news-groups &nbsp; <input "
                          "type=submit value=Update></th></tr>\r\n</form>\r\n<tr><th>Stats</th><th>Articles</th>",
         "<td>async</td>"},
        {WEB_PAGE_ASYNC, "<h2>Async retrieval for all articles above 300 lines.</h2>\r\n", nullptr},
        {WEB_PAGE_ACCESSED, "<h2>Accessed news-groups</h2>", "Current clients"},
        {WEB_PAGE_CONNECTED, "<form><table border=1 cellspacing=0><tr><th colspan=10>Server connections",
         "Close idle connections to:"},
        {WEB_PAGE_SERVERS, "<form><table border=1 cellspacing=0><tr><th colspan=12>Status of servers", nullptr},
        {WEB_PAGE_TASKS, "<form><table border=1 cellspacing=0><tr><th colspan=6>Running and scheduled tasks",
         nullptr},
        {WEB_PAGE_POPULAR, "<form><table border=1 cellspacing=0><tr><th colspan=7>News-group popularity",
         ">alt.test</a>"},
        {WEB_PAGE_GLOBALSTATS, "", "Statistics for all groups"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        std::string page = Page(c.page, "", WEB_KEY_NONE);
        EXPECT_EQ(page.rfind(c.begins, 0), 0u) << page;
        if (c.holds) {
            EXPECT_TRUE(Has(page, c.holds)) << page;
        }
        EXPECT_FALSE(Has(page, "Action refused")) << page;
    }
}

// The group lists link to the pages that activate with the key, and their
// forms act with it.
TEST_F(WebPagesTest, ListsCarryTheKey) {
    const std::string field = "<input type=hidden name=key value=" + key + ">";
    std::string page = Page(WEB_PAGE_ACTIVE, "", WEB_KEY_NONE);
    EXPECT_EQ(page.rfind("<form><table border=1 cellspacing=0><tr><th colspan=10>Active news-groups", 0), 0u);
    EXPECT_TRUE(Has(page, "<a href=\"/stats.htm?alt.test&key=" + key + "\">Stats</a>")) << page;
    EXPECT_TRUE(Has(page, "<a href=\"/articles.htm?alt.test&key=" + key + "\">Articles</a>")) << page;
    EXPECT_TRUE(Has(page, "<form>" + field + "<td><input type=submit name=alt.test value=Refresh>")) << page;
    EXPECT_EQ(page.substr(page.size() - 10), "</table>\r\n");
    page = Page(WEB_PAGE_LIST, "", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "<a href=\"/articles.htm?alt.asleep&key=" + key + "\">Activate</a> alt.asleep<br>"))
        << page;
    page = Page(WEB_PAGE_POPULAR, "", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "<form>" + field + "<td><input type=submit name=alt.test value=Deactivate>")) << page;
    page = Page(WEB_PAGE_SERVERS, "", WEB_KEY_NONE);
    EXPECT_EQ(page.rfind("<form><table border=1 cellspacing=0><tr><th colspan=12>Status of servers &nbsp; " + field, 0),
              0u)
        << page;
    EXPECT_TRUE(Has(page, "<form>" + field + "<tr><td>1</td>")) << page;
    page = Page(WEB_PAGE_CONNECTED, "", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "<p><form>" + field + "<b>Close idle connections to:</b>")) << page;
    int handle = TaskSchedule(&taskScheduler, [](void *, void *) -> time_t { return 0; }, nullptr, nullptr,
                              time(nullptr) + 3600, &taskCategories[TC_GROUPS], "<i>later</i>", 0);
    ASSERT_GT(handle, 0);
    page = Page(WEB_PAGE_TASKS, "", WEB_KEY_NONE);
    EXPECT_TRUE(Has(page, "<td>&lt;i&gt;later&lt;/i&gt;</td><form>" + field + "<td><input type=submit name=" +
                              std::to_string(handle) + " value=Force>"))
        << page;
}

}  // namespace
