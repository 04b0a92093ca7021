// The HTTP front of the web administration, driven over loopback TCP: the
// request reading, the requests closed without an answer, the page lookup,
// Basic authorization, the answer headers and the pages that never act
// (frame set, help, script, menu), and what reaches the client's log.
#include "server/web/websession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "lib/log.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "server/nntp/clients.h"
#include "server/web/webpages.h"
#include "server/web/webstatic.h"
#include "tests/support/loopback.h"
#include "tests/support/paths.h"

namespace {

struct tLogins {
    const char *adminLogin = nullptr, *adminPass = nullptr, *userLogin = nullptr, *userPass = nullptr;
};

// What one connection got back.
struct tReply {
    std::string text;  // everything received
    bool closed;       // the server closed the connection within the wait
};

std::string Base64(const std::string &in) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size()) v |= (unsigned char)in[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < in.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string Basic(const std::string &login, const std::string &password) {
    return "Authorization: Basic " + Base64(login + ":" + password) + "\r\n";
}

std::string OkHeaders() {
    return std::string("HTTP/1.1 200 OK\r\nServer: Mergator 4.5 (") + WebBuildDate() + ")\r\nConnection: close\r\n";
}

// A page with the html wrapper around body.
std::string HtmlPage(const std::string &title, const std::string &body) {
    return OkHeaders() + "Content-type: text/html\r\n\r\n<html>\r\n<title>" + title +
           "</title>\r\n<body bgcolor=white>\r\n" + body + "</body>\r\n</html>\r\n";
}

const char kUnauthorized[] =
    "HTTP/1.1 401 Authorization Required\r\n"
    "WWW-Authenticate: Basic realm=\"Mergator\"\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
    "<HTML><HEAD>\r\n"
    "<TITLE>401 Authorization Required</TITLE>\r\n"
    "</HEAD><BODY>\r\n"
    "<H1>Authorization Required</H1>\r\n"
    "You must provide a login name and a password to access this server.\r\n"
    "</BODY></HTML>\r\n";

constexpr int kNntpPort = 11119;

class WebSessionTest : public ::testing::Test {
protected:
    tTempDir dir;
    std::string oldCwd;
    int listener = -1;
    int port = 0;

    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ShutdownReset();
        ASSERT_EQ(CancelSocketCreate(), 0);
        listener = ListenLoopback(&port);
        ASSERT_GE(listener, 0);
    }

    void TearDown() override {
        close(listener);
        CancelSocketClose();
        ShutdownReset();
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
    }

    // Connects to the listener and runs a web session on the accepted end,
    // which logs to "web.log". The client's descriptor; the thread in *thread.
    int Start(const tLogins &logins, std::thread *thread) {
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(client, (sockaddr *)&address, sizeof address), 0);
        int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(server, 0);
        tSession *session = SessionAllocate();
        session->isWeb = 1;
        session->nntpPort = kNntpPort;
        session->adminLogin = logins.adminLogin;
        session->adminPass = logins.adminPass;
        session->userLogin = logins.userLogin;
        session->userPass = logins.userPass;
        EXPECT_EQ(LogOpen(&session->log, "web.log", SESSION_LOG_MAX_SIZE), E_OK);
        SockBufInit(&session->conversation, server);
        *thread = std::thread(WebSessionRun, session);
        return client;
    }

    // Reads until the server closes (at most 30 s of silence).
    static tReply Collect(int client) {
        tReply reply{"", false};
        char buffer[4096];
        while (Readable(client, -1, 30000)) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                reply.closed = true;
                break;
            }
            reply.text.append(buffer, (size_t)n);
        }
        return reply;
    }

    // Sends request (then ends the sending side when shut) and collects the
    // reply.
    tReply Ask(const std::string &request, const tLogins &logins = {}, bool shut = false) {
        std::thread thread;
        int client = Start(logins, &thread);
        SendAll(client, request);
        if (shut) shutdown(client, SHUT_WR);
        tReply reply = Collect(client);
        close(client);
        thread.join();
        return reply;
    }

    std::string Body(const std::string &reply) {
        size_t start = reply.find("<body bgcolor=white>\r\n");
        size_t end = reply.rfind("</body>\r\n");
        if (start == std::string::npos || end == std::string::npos || end < start) return "(no body)";
        start += strlen("<body bgcolor=white>\r\n");
        return reply.substr(start, end - start);
    }

    void Write(const std::string &name, const std::string &content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
};

TEST(WebPageLookup, FindsThePageAndDecodesTheQuery) {
    struct tCase {
        const char *path;
        int page;
        const char *query;
    } cases[] = {
        {"/", WEB_PAGE_INDEX, ""},
        {"/index.htm", WEB_PAGE_INDEX, ""},
        {"/SERVERS.HTM?3=Explore", WEB_PAGE_SERVERS, "3=Explore"},
        {"/actions.htm?threshold=200&allabove=x", WEB_PAGE_ACTIONS, "threshold=200&allabove=x"},
        {"/stats.htm?alt.test%2Bbin+x%41", WEB_PAGE_STATS, "alt.test+bin xA"},
        {"/scripts.js", WEB_PAGE_SCRIPTS, ""},
        {"/globalstats.htm", WEB_PAGE_GLOBALSTATS, ""},
        // The name is a prefix; what follows it is a query only after "?".
        {"/left.html", WEB_PAGE_LEFT, ""},
        {"/tasks.htm/x?y", WEB_PAGE_TASKS, ""},
        {"/popular.htm?", WEB_PAGE_POPULAR, ""},
        {"/nothing.htm", -1, ""},
        {"/?x", -1, ""},
        {"index.htm", -1, ""},
        {"", -1, ""},
    };
    for (const tCase &c : cases) {
        SCOPED_TRACE(c.path);
        char query[64];
        strcpy(query, "old");
        EXPECT_EQ(WebPageLookup(c.path, query, sizeof query), c.page);
        if (c.page >= 0) {
            EXPECT_STREQ(query, c.query);
        }
    }
}

TEST(WebPageLookup, AQueryMustFitDecoded) {
    char query[8];
    EXPECT_EQ(WebPageLookup("/tasks.htm?1234567", query, sizeof query), WEB_PAGE_TASKS);
    EXPECT_STREQ(query, "1234567");
    EXPECT_EQ(WebPageLookup("/tasks.htm?%31%32%33%34%35%36%37", query, sizeof query), WEB_PAGE_TASKS);
    EXPECT_STREQ(query, "1234567");
    EXPECT_EQ(WebPageLookup("/tasks.htm?12345678", query, sizeof query), -1);
}

TEST(WebStatic, BuildDateForms) {
    EXPECT_TRUE(std::regex_match(WebBuildDate(), std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                            "[ 123][0-9] [0-9]{4}")))
        << WebBuildDate();
    EXPECT_EQ(std::string(WebBuildDateTime()).substr(0, 12), std::string(WebBuildDate()) + " ");
    EXPECT_TRUE(std::regex_match(WebBuildDateTime() + 12, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << WebBuildDateTime();
}

TEST(WebStatic, MenuLinksEveryPageWithHintsOnAlternatingRows) {
    char menu[8192];
    int n = WebMenuText(menu, sizeof menu, "::1", 119);
    ASSERT_GT(n, 0);
    std::string text(menu, (size_t)n);
    EXPECT_NE(text.find("<script language=\"JavaScript\" src=\"scripts.js\"></script>"), std::string::npos);
    EXPECT_NE(text.find("id=\"hint\""), std::string::npos);
    EXPECT_NE(text.find(std::string("<th>Mergator 4.5<br>") + WebBuildDate() + "<hr></th>"), std::string::npos);
    // Each entry in order: its link and its hint.
    const char *entries[][2] = {
        {"servers.htm", "List of news-servers configured for use by Mergator, along with their status."},
        {"connected.htm", "List of open news-server connections."},
        {"list.htm", "List of all news-groups which can be accessed."},
        {"active.htm",
         "List of <i>active</i> news-groups, ie. those for which Mergator maintains a list of available articles."},
        {"popular.htm", "Usage statistics for each news-group."},
        {"accessed.htm", "News-groups which are currently accessed and the incoming connections."},
        {"actions.htm", "Control panel which allows to issue commands."},
        {"help.htm", "Displays the html manual."},
        {"globalstats.htm", "Display which news-servers have each news-group and how good they are."},
        {"telnet://[::1]:119", "Opens a telnet window to Mergator."},
        {"async.htm", "List of articles which are being retrieved asynchronously, along with their status."},
        {"tasks.htm", "List of tasks scheduled for execution or running in Mergator."},
        {"mailto:support@localhost?subject=Mergator 4.5", "Send support question to author."},
    };
    size_t at = 0;
    for (auto &entry : entries) {
        SCOPED_TRACE(entry[0]);
        at = text.find(std::string("<a href=\"") + entry[0], at);
        ASSERT_NE(at, std::string::npos);
        size_t end = text.find("</tr>", at);
        EXPECT_NE(text.substr(at, end - at).find(std::string("show('") + entry[1] + "')"), std::string::npos);
    }
    EXPECT_NE(text.find("<b>Actions</b>"), std::string::npos);
    // Rows alternate: grey, white, grey ...
    std::regex row("<tr( bgcolor=#E0E0E0)?><td><a ");
    int index = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it, ++index)
        EXPECT_EQ((*it)[1].matched, index % 2 == 0) << index;
    EXPECT_EQ(index, 13);
    // Too small a buffer fails whole.
    EXPECT_EQ(WebMenuText(menu, 100, "127.0.0.1", 119), -1);
}

TEST_F(WebSessionTest, FrameSetAndItsPathsAnswerByteExact) {
    std::string expected = OkHeaders() +
                           "Content-type: text/html\r\n\r\n<html>\r\n<title>Mergator</title>\r\n"
                           "<frameset cols=\"110,*\">\r\n<frame name=left src=left.htm>\r\n"
                           "<frame name=right src=servers.htm>\r\n</frameset>\r\n<noframes>\r\n"
                           "This page uses frames, but your browser does not support them.</noframes>\r\n"
                           "</html>\r\n";
    for (const char *request : {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "get /Index.htm HTTP/1.0\r\n\r\n",
                                "GET HTTP://localhost:8000/ HTTP/1.1\r\n\n"}) {
        SCOPED_TRACE(request);
        tReply reply = Ask(request);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.text, expected);
    }
}

TEST_F(WebSessionTest, ScriptHasItsOwnHeaders) {
    tReply reply = Ask("GET /scripts.js HTTP/1.1\r\n\r\n");
    std::string headers = OkHeaders() + "Content-Type: application/x-javascript\r\nLast-Modified: " +
                          WebBuildDateTime() + "\r\n\r\n";
    EXPECT_EQ(reply.text, headers + WEB_HINT_SCRIPT);
    for (const char *part : {"document.all", "document.layers", "function show(text)", "function hide()",
                             "<table cellspacing=0 cellpadding=5 bgcolor=#FFE0B0><tr><td class=text>", "- 30",
                             "+ 10", "scrollTop", "pageX"})
        EXPECT_NE(reply.text.find(part), std::string::npos) << part;
}

TEST_F(WebSessionTest, MenuNamesThisConnectionAndTheNntpPort) {
    tReply reply = Ask("GET http://example.org:8000/left.htm HTTP/1.1\r\n\r\n");
    char menu[8192];
    ASSERT_GT(WebMenuText(menu, sizeof menu, "127.0.0.1", kNntpPort), 0);
    EXPECT_EQ(reply.text, HtmlPage("Left bar", menu));
    EXPECT_NE(reply.text.find("telnet://127.0.0.1:11119"), std::string::npos);
}

TEST_F(WebSessionTest, HelpPageIsTheWorkDirectorysHelpFile) {
    struct tCase {
        const char *winHelp, *help;  // file contents, null for none
        const char *body;
    } cases[] = {
        {"<h1>Windows help</h1>\r\nline two\n", "<h1>Other</h1>\n", "<h1>Windows help</h1>\r\nline two\n"},
        {nullptr, "<h1>Help</h1>\nno final line break", "<h1>Help</h1>\nno final line break"},
        {nullptr, nullptr, "Cannot find help file.\n"},
    };
    for (const tCase &c : cases) {
        SCOPED_TRACE(c.body);
        unlink("mg-win.htm");
        unlink("mergator.htm");
        if (c.winHelp) Write("mg-win.htm", c.winHelp);
        if (c.help) Write("mergator.htm", c.help);
        tReply reply = Ask("GET /help.htm HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.text, HtmlPage("Help", c.body));
    }
    // A help file longer than any line buffer arrives whole.
    std::string big;
    for (int i = 0; i < 2000; i++) big += "line " + std::to_string(i) + (i % 7 ? "\n" : std::string(5000, 'x') + "\n");
    Write("mg-win.htm", big);
    EXPECT_EQ(Body(Ask("GET /help.htm HTTP/1.1\r\n\r\n").text), big);
}

TEST_F(WebSessionTest, MalformedRequestsAreClosedWithoutAnswer) {
    std::string longQuery(512, 'q');
    struct tCase {
        std::string request;
        bool shut;  // the client ends its sending side after the request
    } cases[] = {
        {"GET /nothing.htm HTTP/1.1\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
        {"GETS / HTTP/1.1\r\n\r\n", false},
        {"GET\r\n\r\n", false},
        {"\r\n", false},
        {"GET http://host:8000 HTTP/1.1\r\n\r\n", false},
        {"GET /left.htm?" + longQuery + " HTTP/1.1\r\n\r\n", false},
        {"GET /left.htm?" + std::string(SESSION_LINE_SIZE, 'x') + " HTTP/1.1\r\n\r\n", false},
        // The stream ends before the empty line.
        {"GET / HTTP/1.1\r\nHost: x\r\n", true},
        {"GET / HTTP/1.1", true},
    };
    for (const tCase &c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        tReply reply = Ask(c.request, {}, c.shut);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.text, "");
    }
    // The longest query that fits is answered; over-long header lines are
    // skipped.
    tReply reply = Ask("GET /left.htm?" + longQuery.substr(1) + " HTTP/1.1\r\nCookie: " +
                       std::string(SESSION_LINE_SIZE * 2, 'c') + "\r\n\r\n");
    EXPECT_EQ(reply.text.substr(0, OkHeaders().size()), OkHeaders());
}

TEST_F(WebSessionTest, BasicAuthorizationOpensThePages) {
    tLogins admin{"root", "adminpw", "reader", "userpw"};
    tLogins adminNoPass{"root", "", "reader", "userpw"};
    tLogins userOnly{nullptr, nullptr, "reader", "userpw"};
    tLogins none{};
    struct tCase {
        const char *name;
        tLogins logins;
        std::string headers;
        bool served;
    } cases[] = {
        {"no login set", none, "", true},
        {"no credentials", admin, "", false},
        {"administrator", admin, Basic("root", "adminpw"), true},
        {"any case", admin, "AUTHORIZATION: bAsIc " + Base64("root:adminpw") + "\r\n", true},
        {"user while an administrator is set", admin, Basic("reader", "userpw"), false},
        {"wrong password", admin, Basic("root", "userpw"), false},
        {"password prefix", admin, Basic("root", "adminp"), false},
        {"not Basic", admin, "Authorization: Digest " + Base64("root:adminpw") + "\r\n", false},
        {"no colon", admin, "Authorization: Basic " + Base64("rootadminpw") + "\r\n", false},
        {"corrupt", admin, "Authorization: Basic cm9v*DphZG1pbnB3\r\n", false},
        {"proxy header", admin, "Proxy-" + Basic("root", "adminpw"), false},
        {"empty admin password takes the user's", adminNoPass, Basic("root", "userpw"), true},
        {"empty admin password is not empty", adminNoPass, Basic("root", ""), false},
        {"user only", userOnly, Basic("reader", "userpw"), true},
        {"user only, wrong", userOnly, Basic("reader", "adminpw"), false},
        {"user only, none", userOnly, "Host: x\r\n", false},
        {"second header valid", admin, Basic("x", "y") + Basic("root", "adminpw"), true},
    };
    for (const tCase &c : cases) {
        SCOPED_TRACE(c.name);
        tReply reply = Ask("GET /left.htm HTTP/1.1\r\n" + c.headers + "\r\n", c.logins);
        EXPECT_TRUE(reply.closed);
        if (c.served) {
            EXPECT_EQ(reply.text.substr(0, OkHeaders().size()), OkHeaders());
        } else {
            EXPECT_EQ(reply.text, kUnauthorized);
        }
    }
}

TEST_F(WebSessionTest, LogHasTheRequestButNoCredentials) {
    std::string secret = Base64("root:adminpw");
    std::string proxySecret = Base64("proxy:pw");
    tReply reply = Ask("GET /index.htm HTTP/1.1\r\nUser-Agent: test agent\r\nauthorization: Basic " + secret +
                           "\r\nProxy-Authorization: Basic " + proxySecret + "\r\n\r\n",
                       tLogins{"root", "adminpw", nullptr, nullptr});
    EXPECT_EQ(reply.text.substr(0, OkHeaders().size()), OkHeaders());
    std::string log = ReadWholeFile(dir / "web.log");
    EXPECT_NE(log.find("GET /index.htm HTTP/1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("User-Agent: test agent"), std::string::npos);
    EXPECT_NE(log.find("Authorization: ********"), std::string::npos);
    EXPECT_NE(log.find("Proxy-Authorization: ********"), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find(proxySecret), std::string::npos) << log;
    EXPECT_EQ(log.find("adminpw"), std::string::npos);
    // The answer is logged too.
    EXPECT_NE(log.find("<frameset"), std::string::npos);
}

TEST_F(WebSessionTest, ShutdownEndsAWaitingRequest) {
    std::thread thread;
    int client = Start({}, &thread);
    SendAll(client, "GET / HTTP/1.1\r\n");
    // The request line is in; the session waits for the rest.
    for (int i = 0; i < 3000 && ReadWholeFile(dir / "web.log").find("GET /") == std::string::npos; i++)
        usleep(10000);
    RequestShutdown(1);
    tReply reply = Collect(client);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.text, "");
    close(client);
    thread.join();
}

}  // namespace
