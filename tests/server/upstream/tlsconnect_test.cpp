// TLS with an upstream server: nntps:// directly and through every proxy
// kind (dante SOCKS4 and SOCKS5, microsocks with a login, tinyproxy HTTP
// CONNECT), the session resumed on reconnection, STARTTLS offered, missing,
// refused or followed by bytes in clear, and a server that does not speak
// TLS. A scripted TLS news server stands in for the real ones (the
// end-to-end test with INN is tests/nntp/tls_test.py).
#include "server/upstream/tlsconnect.h"

#include "lib/sockbuf.h"
#include "lib/tls.h"
#include "server/upstream/nntp.h"
#include "tests/server/upstream/upstreamfixture.h"
#include "tests/support/loopback.h"
#include "tests/support/proxies.h"

#include <mutex>
#include <string>

namespace {

// How the scripted server begins a conversation.
enum tOpening {
    TLS_AT_ONCE,      // handshake first, then "200 secure"
    CLEAR_ONLY,       // "200 plain" and never TLS
    STARTTLS_OK,      // lists STARTTLS, answers 382
    STARTTLS_NONE,    // lists no STARTTLS
    STARTTLS_580,     // lists it, refuses it
    STARTTLS_INJECT,  // 382 followed at once by a forged welcome in clear
};

struct tTlsNews {
    tTlsContext *context;
    tOpening opening;
    std::mutex lock;
    std::string commands;  // every command received, one a line; guarded by lock
    tLoopbackServer server;

    tTlsNews(tTlsContext *c, tOpening o)
        : context(c), opening(o), server([this](int conn, int) { Serve(conn); }) {}
    ~tTlsNews() { server.Stop(); }

    std::string Commands() {
        std::lock_guard<std::mutex> guard(lock);
        return commands;
    }

    void Serve(int conn) {
        if (opening == TLS_AT_ONCE) {
            if (TlsAccept(context, conn, 30, -1) != 0) return;
            SendText(conn, "200 secure\r\n");
        } else {
            SendText(conn, "200 plain\r\n");
        }
        tSockBuf sb;
        SockBufInit(&sb, conn);
        char line[512];
        while (server.Readable(conn, 30000) && SockBufReadLine(&sb, line, sizeof line, 30, -1) > 0) {
            std::string command(line, strcspn(line, "\r\n"));
            {
                std::lock_guard<std::mutex> guard(lock);
                commands += command + (TlsOn(conn) ? " (tls)\n" : "\n");
            }
            if (command == "CAPABILITIES") {
                SendText(conn, opening == STARTTLS_NONE ? "101 caps\r\nVERSION 2\r\nREADER\r\n.\r\n"
                                                        : "101 caps\r\nVERSION 2\r\nREADER\r\nSTARTTLS\r\n.\r\n");
            } else if (command == "STARTTLS" && opening == STARTTLS_580) {
                SendText(conn, "580 no TLS today\r\n");
            } else if (command == "STARTTLS") {
                SendText(conn, opening == STARTTLS_INJECT ? "382 go\r\n200 forged\r\n" : "382 go\r\n");
                if (TlsAccept(context, conn, 30, -1) != 0) break;
                SockBufInit(&sb, conn);
            } else if (command.rfind("AUTHINFO USER", 0) == 0) {
                SendText(conn, "381 password\r\n");
            } else if (command.rfind("AUTHINFO PASS", 0) == 0) {
                SendText(conn, "281 welcome\r\n");
            } else if (command == "QUIT") {
                SendText(conn, "205 bye\r\n");
                break;
            } else {
                SendText(conn, "200 ok\r\n");
            }
        }
        TlsEnd(conn);  // the loopback server closes the descriptor itself
    }
};

struct TlsUpstream : UpstreamFixture {
    static tTempDir *certs;
    static void SetUpTestSuite() {
        certs = new tTempDir;
        tRunResult r = RunProgram("/bin/sh", {MgSource("tests/support/tlscerts.sh"), certs->path});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }

    tTlsContext *serverTls = nullptr;
    tNntp nntp{};

    void SetUp() override {
        UpstreamFixture::SetUp();
        serverTls = TlsServerContextCreate((*certs / "server.pem").c_str(), (*certs / "server.key").c_str());
        ASSERT_NE(serverTls, nullptr) << TlsLastDetail();
    }
    void TearDown() override {
        NntpCloseSocket(&nntp);
        UpstreamFixture::TearDown();
        TlsContextRelease(serverTls);
    }
    void Open(const std::string &url, const std::string &keys = "") {
        LoadServer(0, "tlsCaFile=" + (*certs / "ca.pem") + "\n" + keys, url);
        NntpInit(&nntp, Server(), &journal);
    }
};
tTempDir *TlsUpstream::certs = nullptr;

int Count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

std::string Port(const tTlsNews &news) { return std::to_string(news.server.port()); }

TEST_F(TlsUpstream, NntpsWorksThroughEveryProxyKindAndResumesTheSession) {
    tTlsNews news(serverTls, TLS_AT_ONCE);
    tRealProxy dante, micro, tiny;
    if (!dante.StartDante()) GTEST_SKIP() << dante.error;
    if (!micro.StartMicrosocks("user1", "pass1")) GTEST_SKIP() << micro.error;
    if (!tiny.StartTinyproxy({news.server.port()})) GTEST_SKIP() << tiny.error;
    const std::string proxies[] = {
        "",
        "privateProxy=socks5://127.0.0.1:" + std::to_string(dante.port) + "\n",
        "privateProxy=socks4b://127.0.0.1:" + std::to_string(dante.port) + "\n",
        "privateProxy=socks5h://user1:pass1@127.0.0.1:" + std::to_string(micro.port) + "\n",
        "privateProxy=https://127.0.0.1:" + std::to_string(tiny.port) + "\n",
    };
    int connections = 0;
    for (const std::string &proxy : proxies) {
        SCOPED_TRACE(proxy);
        if (started) {
            NntpCloseSocket(&nntp);
            PoolRelease(servers.get());
            ServersRelease(servers.get());
            started = false;
        }
        Open("nntps://localhost:" + Port(news), proxy);
        // Twice: the second connection resumes the first one's session.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(ConnectServer(&nntp, 0, 30, CancelSocketGet()), E_OK) << Journal();
            EXPECT_TRUE(TlsOn(nntp.sb.socket));
            char line[64];
            ASSERT_GT(SendCommand(&nntp, "DATE\r\n"), 0);
            ASSERT_GT(ReadResponse(&nntp, line, sizeof line, 30, "DATE response"), 0);  // takes the tickets in
            Quit(&nntp);
        }
        // The conversation writes to the journal here.
        std::string log = Journal();
        EXPECT_EQ(Count(log, "TLS with "), 2 * ++connections) << log;
        // Only the very first handshake is a full one: the session store
        // outlives the servers' reload.
        EXPECT_EQ(Count(log, ", session resumed."), 2 * connections - 1) << log;
        if (!proxy.empty()) {
            EXPECT_TRUE(Has(log, "Using proxy " + proxy.substr(proxy.find('=') + 1, 10))) << log;
        }
    }
    EXPECT_TRUE(Has(news.Commands(), "DATE (tls)\nQUIT (tls)\n")) << news.Commands();
    EXPECT_FALSE(Has(news.Commands(), "QUIT\n"));  // nothing in clear
}

TEST_F(TlsUpstream, StartTlsGoesOnOnlyOverTls) {
    struct tCase {
        tOpening opening;
        tDiag expected;
        const char *diag;      // start of the diagnostic text
        const char *commands;  // what the server received
    } cases[] = {
        {STARTTLS_OK, E_OK, "Ok", "CAPABILITIES\nSTARTTLS\nAUTHINFO USER u (tls)\nAUTHINFO PASS p (tls)\nQUIT (tls)\n"},
        // The forged welcome after 382 came in clear: dropped, never read as an answer.
        {STARTTLS_INJECT, E_OK, "Ok", "CAPABILITIES\nSTARTTLS\nAUTHINFO USER u (tls)\nAUTHINFO PASS p (tls)\nQUIT (tls)\n"},
        {STARTTLS_NONE, E_TLS_NOT_OFFERED, "Server does not offer STARTTLS", "CAPABILITIES\n"},
        {STARTTLS_580, E_TLS_NOT_OFFERED, "Server refused STARTTLS: 580 no TLS today", "CAPABILITIES\nSTARTTLS\n"},
    };
    for (const tCase &c : cases) {
        SCOPED_TRACE(c.diag);
        tTlsNews news(serverTls, c.opening);
        if (started) {
            NntpCloseSocket(&nntp);
            PoolRelease(servers.get());
            ServersRelease(servers.get());
            started = false;
        }
        // A login: it must never travel in clear.
        Open("u:p@localhost:" + Port(news), "startTls=1\n");
        int failedBefore = Server()->dynamic->failedNntpConnects;
        tDiag rc = ConnectServer(&nntp, 0, 30, CancelSocketGet());
        EXPECT_EQ(rc, c.expected) << Journal();
        EXPECT_EQ(std::string(nntp.diagText).rfind(c.diag, 0), 0u) << nntp.diagText;
        if (rc == E_OK) {
            Quit(&nntp);
        } else {
            EXPECT_FALSE(NntpConnected(&nntp));
            EXPECT_EQ(Server()->dynamic->failedNntpConnects, failedBefore + 1);
            EXPECT_NE(Server()->lastFailedConnectTime, 0);
            EXPECT_TRUE(Has(Journal(), std::string("TLS with ") + Server()->displayName + " failed: " + c.diag))
                << Journal();
        }
        news.server.Stop();
        EXPECT_EQ(news.Commands(), c.commands);
    }
}

TEST_F(TlsUpstream, StartTlsWithBlindLoginNeverGoesOnInClear) {
    tTlsNews news(serverTls, STARTTLS_OK);
    Open("u:p@localhost:" + Port(news), "startTls=1\nblindLogin=1\n");
    EXPECT_EQ(ConnectServer(&nntp, 0, 30, CancelSocketGet()), E_TLS_NOT_OFFERED);
    news.server.Stop();
    EXPECT_EQ(news.Commands(), "");
}

TEST_F(TlsUpstream, ServerInClearOnTheTlsPortIsAFailedConnection) {
    tTlsNews news(serverTls, CLEAR_ONLY);
    Open("nntps://localhost:" + Port(news));
    EXPECT_EQ(ConnectServer(&nntp, 0, 30, CancelSocketGet()), E_TLS_FAILED);
    EXPECT_TRUE(Has(nntp.diagText, "TLS handshake failed")) << nntp.diagText;
    EXPECT_EQ(Server()->dynamic->failedNntpConnects, 1);
    char text[TLS_DETAIL_SIZE];
    EXPECT_TRUE(Has(UpstreamDiagText(Server(), E_TLS_FAILED, text, sizeof text), "TLS handshake failed"));
    // A later success forgets the failure.
    tTlsNews good(serverTls, TLS_AT_ONCE);
    Server()->url.port = good.server.port();
    Server()->lastFailedConnectTime = 0;
    ASSERT_EQ(ConnectServer(&nntp, 0, 30, CancelSocketGet()), E_OK);
    EXPECT_STREQ(UpstreamDiagText(Server(), E_TLS_FAILED, text, sizeof text), DiagText(E_TLS_FAILED));
    Quit(&nntp);
}

}  // namespace
