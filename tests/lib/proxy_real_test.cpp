// Proxy exchanges against real proxy servers: dante (SOCKS5, SOCKS4),
// microsocks (SOCKS5 with login), tinyproxy (HTTP CONNECT) and a chain of
// two of them, each relaying to a local echo peer.
#include <string>

#include <gtest/gtest.h>

#include "lib/diag.h"
#include "lib/proxy.h"
#include "tests/support/fakepeer.h"
#include "tests/support/tracetext.h"
#include "tests/support/proxies.h"

namespace {

// A proxy hop parsed from text; the port is appended.
struct tHop {
    tUrl url = {};
    tHop(const std::string &prefix, int port) {
        std::string text = prefix + ":" + std::to_string(port);
        const char *rest = UrlParse(text.c_str(), &url);
        EXPECT_NE(rest, nullptr) << text;
    }
    ~tHop() { UrlRelease(&url); }
};

// Sends a line through s and expects it back from the echo peer.
void ExpectEcho(int s) {
    ASSERT_GE(s, 0) << ProxyErrorText(SockLastError());
    EXPECT_EQ(SendText(s, "ping through proxy\r\n"), 20);
    char buf[21] = {};
    EXPECT_EQ(ReadExact(s, buf, 20, 20, -1), 20);
    EXPECT_STREQ(buf, "ping through proxy\r\n");
    SocketClose(s);
}

#define START_OR_SKIP(call, proxy) \
    if (!(call)) GTEST_SKIP() << (proxy).error

TEST(RealProxy, DanteSocks5AndSocks4) {
    tRealProxy dante;
    START_OR_SKIP(dante.StartDante(), dante);
    tFakePeer echo(std::vector<tFakeScript>(4, tFakeScript().Echo()));
    tTraceText trace;
    tConnectRequest r = TracedRequest("127.0.0.1", echo.port(), 20, &trace);
    for (const char *scheme : {"socks5://127.0.0.1", "socks5b://127.0.0.1", "socks4b://127.0.0.1"}) {
        SCOPED_TRACE(scheme);
        tHop hop(scheme, dante.port);
        if (hop.url.scheme == URL_SOCKS5B) {
            // The short variant leaves the bound address in the stream.
            int s = ChainConnect(&hop.url, &r);
            ASSERT_GE(s, 0) << ProxyErrorText(SockLastError());
            char rest[6];
            EXPECT_EQ(ReadExact(s, rest, 6, 20, -1), 6);
            ExpectEcho(s);
        } else {
            ExpectEcho(ChainConnect(&hop.url, &r));
        }
    }
    // Destination by name: SOCKS5 sends it, the proxy resolves it.
    r.host = "localhost";
    tHop hop("socks5://127.0.0.1", dante.port);
    ExpectEcho(ChainConnect(&hop.url, &r));
}

// dante has no SOCKS4a (the fake proxies cover it); for SOCKS5 by name its
// log shows the request as it arrived.
TEST(RealProxy, DanteResolvesTheNameForSocks5h) {
    tRealProxy dante;
    START_OR_SKIP(dante.StartDante(true), dante);
    tFakePeer echo(tFakeScript().Echo());
    tTraceText trace;
    tConnectRequest r = TracedRequest("localhost", echo.port(), 20, &trace);
    tHop hop("socks5h://127.0.0.1", dante.port);
    ExpectEcho(ChainConnect(&hop.url, &r));
    EXPECT_NE(trace.text.find("Sending: 05 01 00 03 09 l o c a l h o s t"), std::string::npos) << trace.text;
    // The name, not an address, reached the proxy.
    std::string log = ReadWholeFile(dante.dir / "danted.log");
    EXPECT_NE(log.find("ATYP: 3 address: localhost." + std::to_string(echo.port())), std::string::npos);
}

TEST(RealProxy, DanteRefusesAClosedPort) {
    tRealProxy dante;
    START_OR_SKIP(dante.StartDante(), dante);
    tTraceText trace;
    tConnectRequest r = TracedRequest("127.0.0.1", FreeLoopbackPort(), 20, &trace);
    tHop hop("socks5://127.0.0.1", dante.port);
    EXPECT_EQ(ChainConnect(&hop.url, &r), -1);
    EXPECT_EQ(SockLastError(), EPROXY_REFUSED) << ProxyErrorText(SockLastError());
    tHop hop4("socks4b://127.0.0.1", dante.port);
    EXPECT_EQ(ChainConnect(&hop4.url, &r), -1);
    EXPECT_EQ(SockLastError(), EPROXY_NETWORK_UNREACHABLE) << ProxyErrorText(SockLastError());
}

TEST(RealProxy, MicrosocksLogin) {
    tRealProxy micro;
    START_OR_SKIP(micro.StartMicrosocks("user1", "pass word"), micro);
    tFakePeer echo(tFakeScript().Echo());
    tTraceText trace;
    tConnectRequest r = TracedRequest("127.0.0.1", echo.port(), 20, &trace);
    tHop good("socks5://user1:pass+word@127.0.0.1", micro.port);
    ExpectEcho(ChainConnect(&good.url, &r));
    EXPECT_NE(trace.text.find("Sending: 01 05 u s e r 1 09 p a s s 20 w o r d\n"), std::string::npos)
        << trace.text;

    tHop bad("socks5://user1:wrong@127.0.0.1", micro.port);
    EXPECT_EQ(ChainConnect(&bad.url, &r), -1);
    EXPECT_EQ(SockLastError(), EPROXY_INTERMEDIATE_SYNTAX) << ProxyErrorText(SockLastError());

    tHop none("socks5://127.0.0.1", micro.port);
    EXPECT_EQ(ChainConnect(&none.url, &r), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "No common authentication method found with proxy");
}

TEST(RealProxy, TinyproxyConnectAndRefusal) {
    tFakePeer echo(tFakeScript().Echo());
    tRealProxy tiny;
    START_OR_SKIP(tiny.StartTinyproxy({echo.port()}), tiny);
    tTraceText trace;
    tConnectRequest r = TracedRequest("127.0.0.1", echo.port(), 20, &trace);
    tHop hop("https://127.0.0.1", tiny.port);
    ExpectEcho(ChainConnect(&hop.url, &r));
    EXPECT_EQ(trace.text.rfind("Sending: CONNECT 127.0.0.1:" + std::to_string(echo.port()) +
                                   " HTTP/1.0\nReceived: HTTP/1.0 200 ",
                               0),
              0u)
        << trace.text;

    // A port not listed in ConnectPort is refused with 403.
    trace.text.clear();
    r.port = echo.port() == 65535 ? 1 : echo.port() + 1;
    EXPECT_EQ(ChainConnect(&hop.url, &r), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "Proxy says connection not allowed");
    EXPECT_NE(trace.text.find("403"), std::string::npos) << trace.text;
}

TEST(RealProxy, TinyproxyBasicLogin) {
    tFakePeer echo(std::vector<tFakeScript>(2, tFakeScript().Echo()));
    tRealProxy tiny;
    START_OR_SKIP(tiny.StartTinyproxy({echo.port()}, "user1", "s3cret"), tiny);
    tTraceText trace;
    tConnectRequest r = TracedRequest("127.0.0.1", echo.port(), 20, &trace);

    tHop good("https://user1:s3cret@127.0.0.1", tiny.port);
    ExpectEcho(ChainConnect(&good.url, &r));
    EXPECT_NE(trace.text.find("Sending: Proxy-Authorization: Basic (login user1)\n"), std::string::npos)
        << trace.text;
    EXPECT_EQ(trace.text.find("s3cret"), std::string::npos) << trace.text;

    struct {
        const char *url;
        const char *message;
    } refused[] = {
        {"https://user1:wrong@127.0.0.1", "Proxy refused the login name or password"},
        {"https://127.0.0.1", "Proxy asks for login name"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.url);
        trace.text.clear();
        tHop hop(c.url, tiny.port);
        EXPECT_EQ(ChainConnect(&hop.url, &r), -1);
        EXPECT_STREQ(ProxyErrorText(SockLastError()), c.message);
        // tinyproxy answers a CONNECT without valid credentials with 401
        // rather than 407; both mean the same to us.
        EXPECT_TRUE(trace.text.find(" 407 ") != std::string::npos || trace.text.find(" 401 ") != std::string::npos)
            << trace.text;
    }
}

TEST(RealProxy, ChainOfSocks5ThenHttpConnect) {
    tFakePeer echo(tFakeScript().Echo());
    tRealProxy dante, tiny;
    START_OR_SKIP(dante.StartDante(), dante);
    START_OR_SKIP(tiny.StartTinyproxy({echo.port()}), tiny);
    tTraceText trace;
    tConnectRequest r = TracedRequest("127.0.0.1", echo.port(), 20, &trace);
    tHop first("socks5://127.0.0.1", dante.port);
    tHop second("https://127.0.0.1", tiny.port);
    first.url.next = &second.url;
    ExpectEcho(ChainConnect(&first.url, &r));
    // The SOCKS5 hop was asked for the HTTP proxy, the HTTP proxy for the echo peer.
    EXPECT_NE(trace.text.find("Sending: 05 01 00 03 09 1 2 7 . 0 . 0 . 1"), std::string::npos) << trace.text;
    EXPECT_NE(trace.text.find("CONNECT 127.0.0.1:" + std::to_string(echo.port())), std::string::npos);
}

}  // namespace
