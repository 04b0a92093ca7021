#include "lib/sock.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib/diag.h"
#include "lib/proxy.h"
#include "lib/shutdown.h"
#include "lib/wakepair.h"
#include "tests/support/fakepeer.h"
#include "tests/support/loopback.h"
#include "tests/support/tracetext.h"

namespace {

// inet_addr gives the address in network byte order, the form in which Resolve's results, the
// cache and LocalOnlyDecide's input are compared here.
uint32_t Ip(const char *dotted) { return inet_addr(dotted); }

// cancelSocket is -1 so that no descriptor, 0 included, acts as cancel socket; the trace is hooked
// up only when a collector is given.
tConnectRequest Request(const char *host, int port, int timeout, tTraceText *trace = nullptr) {
    tConnectRequest r = {};
    r.host = host;
    r.port = port;
    r.timeout = timeout;
    r.cancelSocket = -1;
    if (trace) {
        r.trace = CollectTrace;
        r.traceContext = trace;
    }
    return r;
}

// A listener on 127.0.0.1 whose accept queue is full, so that a further
// connect is never answered.
struct tBlackHole {
    int listener = -1;
    int port = 0;
    // Three connects that the listener never accepts, kept open until destruction so that the
    // queue stays full.
    int fillers[3] = {-1, -1, -1};
    // Listening with backlog 0 and parking three non-blocking connects in the queue leaves no
    // room, so the connect under test gets no answer and runs into its time limit. The 100 ms
    // pause lets each connect settle before the next one.
    tBlackHole() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, (struct sockaddr *)&a, sizeof a);
        listen(listener, 0);
        getsockname(listener, (struct sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        for (int &f : fillers) {
            f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(f, (struct sockaddr *)&a, sizeof a);
            usleep(100000);
        }
    }
    ~tBlackHole() {
        for (int f : fillers) close(f);
        close(listener);
    }
};

// A port on 127.0.0.1 where nobody listens.
int ClosedPort() {
    // Binding to port 0 makes the system choose a free port, which getsockname reads back. Closing
    // the socket then leaves that port with no listener, so a connect to it is refused.
    int s = TcpSocket(nullptr, nullptr);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, (struct sockaddr *)&a, sizeof a);
    getsockname(s, (struct sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// A code counts only as three digits followed by a space or by CRLF; a hyphen marks a continuation
// line, reported negated, so "211-more" gives -211. Everything else gives 0: two digits, a bare
// "200", "200\n" without CR, four digits, a letter, a leading space, the empty string and null.
TEST(Sock, ReplyCodeTable) {
    struct {
        const char *text;
        int code;
    } cases[] = {
        {"211 1234 1 1234 group", 211}, {"211-more", -211}, {"21", 0},        {"200\r\n", 200},
        {"200", 0},                     {"2000 x", 0},      {"20a x", 0},     {"", 0},
        {" 200 x", 0},                  {"480 auth", 480},  {"200\n", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(ReplyCode(c.text), c.code) << c.text;
    EXPECT_EQ(ReplyCode(nullptr), 0);
}

TEST(Sock, LocalOnlyDecision) {
    auto decide = [](std::initializer_list<const char *> dotted) {
        std::vector<uint32_t> a;
        for (const char *d : dotted) a.push_back(Ip(d));
        return LocalOnlyDecide(a.data(), (int)a.size());
    };
    SockSetLastError(0);
    EXPECT_EQ(decide({"127.0.0.1", "10.0.0.5"}), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "All network connections are local-only");
    EXPECT_EQ(decide({"127.0.0.1", "10.1.2.3"}), 0);
    EXPECT_EQ(decide({"127.0.1.1", "10.0.0.255"}), -1);
    EXPECT_EQ(decide({"10.0.1.0"}), 0);
    EXPECT_EQ(decide({"192.168.1.2"}), 0);
    EXPECT_EQ(decide({}), -1);
    // IPv6 interface addresses: only those that reach beyond this computer.
    struct {
        const char *address;
        bool out;
    } six[] = {{"::1", false}, {"fe80::1", false}, {"febf::1", false}, {"::", false},
               {"::ffff:192.168.1.2", false}, {"2001:db8::5", true}, {"fd00::1", true}, {"fec0::1", true}};
    // Loopback, link-local fe80 to febf, the unspecified address and IPv4-mapped addresses stay
    // inside, while documentation, unique-local fd00 and site-local fec0 addresses reach out.
    for (const auto &c : six) {
        unsigned char bytes[16];
        ASSERT_EQ(inet_pton(AF_INET6, c.address, bytes), 1) << c.address;
        EXPECT_EQ(Ipv6ReachesOut(bytes), c.out) << c.address;
    }
    // This machine: either answer, but never a name or address failure.
    int rc = LocalOnlyCheck();
    if (rc < 0) {
        EXPECT_EQ(SockLastError(), ESOCK_LOCAL_ONLY);
    }
}

// A dotted literal comes back as that address, and names match regardless of case. Given a
// tDynArray, Resolve also fills it, with its first entry equal to the returned address.
TEST(Sock, ResolveAddressesNamesAndFailures) {
    uint32_t a = 0;
    ASSERT_EQ(Resolve("127.0.0.9", &a, nullptr), 0);
    EXPECT_EQ(a, Ip("127.0.0.9"));
    a = 0;
    ASSERT_EQ(Resolve("LocalHost", &a, nullptr), 0);
    EXPECT_EQ(a, Ip("127.0.0.1"));
    tDynArray all;
    DynArrayInit(&all, sizeof(uint32_t), 4, 0);
    ASSERT_EQ(Resolve("localhost", &a, &all), 0);
    ASSERT_GE(all.used, 1);
    EXPECT_EQ(static_cast<uint32_t *>(all.buf)[0], a);
    DynArrayFree(&all);
    SockSetLastError(0);
    EXPECT_EQ(Resolve("no-such-host.invalid", &a, nullptr), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "Host not found");
    char text[16];
    EXPECT_STREQ(AddressText(Ip("10.20.30.40"), text), "10.20.30.40");
}

// The port is passed both ways: 0 in lets the system choose, and the chosen port comes back.
TEST(Sock, TcpSocketBindsAndReportsThePort) {
    int port = 0;
    int s = TcpSocket(&port, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_GT(port, 0);
    // The same fixed port again with address reuse set.
    close(s);
    // Passing the old port back in asks for that exact port, which binds although the previous
    // socket on it was only just closed.
    int again = port;
    s = TcpSocket(&again, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(again, port);
    close(s);
}

// The peer serves two connections in turn: "ab" then silence, and "xy" then a close.
TEST(Sock, ReadsEndByTimeLimitOrEndOfStream) {
    tFakePeer peer(std::vector<tFakeScript>{tFakeScript().Send("ab").Stall(), tFakeScript().Send("xy").Close()});
    tConnectRequest r = Request("127.0.0.1", peer.port(), 5);
    int s = DirectConnect(&r);
    ASSERT_GE(s, 0);
    char buf[8];
    EXPECT_EQ(ReadExact(s, buf, 2, 5, -1), 2);
    // The peer stalls: the next read ends by the time limit.
    SockSetLastError(0);
    // After the two bytes the peer sends nothing more, so both RecvWithin and ReadExact end at the
    // time limit of 1 with ESOCK_TIMEOUT.
    EXPECT_EQ(RecvWithin(s, buf, 1, 1, -1), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "Operation timed out");
    EXPECT_EQ(ReadExact(s, buf, 1, 1, -1), -1);
    EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);
    close(s);

    s = DirectConnect(&r);
    ASSERT_GE(s, 0);
    // The second connection gets "xy" and then a close. Asking for three bytes fails with the
    // proxy layer's "closed unexpectedly" error, even on a direct socket.
    EXPECT_EQ(ReadExact(s, buf, 3, 5, -1), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "Proxy closed connection unexpectedly");
    close(s);
}

TEST(Sock, AcceptWithinTimesOutThenAccepts) {
    int port = 0;
    int l = TcpSocket(&port, nullptr);
    ASSERT_GE(l, 0);
    ASSERT_EQ(listen(l, 4), 0);
    // With a limit of 0 and no pending connection, AcceptWithin fails with ESOCK_TIMEOUT.
    EXPECT_EQ(AcceptWithin(l, 0), -1);
    EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);
    tConnectRequest r = Request("127.0.0.1", port, 5);
    int c = DirectConnect(&r);
    ASSERT_GE(c, 0);
    int a = AcceptWithin(l, 5);
    ASSERT_GE(a, 0);
    // SendText returns the byte count, 5, with no terminator sent; buf is zeroed, so the five
    // bytes read form a C string.
    EXPECT_EQ(SendText(c, "hello"), 5);
    char buf[8] = {};
    EXPECT_EQ(ReadExact(a, buf, 5, 5, -1), 5);
    EXPECT_STREQ(buf, "hello");
    close(a);
    close(c);
    close(l);
}

// Three failures: a refusal from a port with no listener, an unknown name reported as
// WSAHOST_NOT_FOUND, and a rejection by the address filter.
TEST(Sock, DirectConnectFailures) {
    tTraceText trace;
    int closed = ClosedPort();
    tConnectRequest r = Request("127.0.0.1", closed, 5, &trace);
    SockSetLastError(0);
    EXPECT_EQ(DirectConnect(&r), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "Connection refused");

    r.host = "no-such-host.invalid";
    EXPECT_EQ(DirectConnect(&r), -1);
    EXPECT_EQ(SockLastError(), WSAHOST_NOT_FOUND);

    // The address filter sees the resolved address and can forbid it.
    tFakePeer peer(tFakeScript().Close());
    r = Request("127.0.0.1", peer.port(), 5);
    std::string seen;
    r.addressFilterContext = &seen;
    // The filter gets the dotted text of the resolved address, and returning 1 forbids the
    // connection although the peer listens.
    r.addressFilter = [](const tConnectRequest *, void *ctx, const char *address) {
        *(std::string *)ctx = address;
        return 1;
    };
    EXPECT_EQ(DirectConnect(&r), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "IP address is forbidden to connect to");
    EXPECT_EQ(seen, "127.0.0.1");
}

// An IPv6 literal is connected to as written and reported as the address
// used; it is never put into the IPv4 cache. A listener made by TcpSocket
// answers it as well as IPv4.
TEST(Sock, Ipv6LiteralIsConnectedAndReported) {
    int port = 0;
    int l = TcpSocket(&port, nullptr);
    ASSERT_GE(l, 0) << ProxyErrorText(SockLastError());
    ASSERT_EQ(listen(l, 4), 0);
    tConnectRequest r = Request("::1", port, 5);
    // used starts as "x" so the checks show that DirectConnect overwrote it.
    char used[SOCK_ADDRESS_TEXT] = "x";
    uint32_t cached = 0;
    r.usedAddress = used;
    r.cachedAddress = &cached;
    int s = DirectConnect(&r);
    // These errors mean the host has no IPv6 loopback, so the test is skipped rather than failed.
    if (s < 0 && (SockLastError() == WSAEAFNOSUPPORT || SockLastError() == WSAEADDRNOTAVAIL ||
                  SockLastError() == WSAENETUNREACH)) {
        close(l);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_GE(s, 0) << ProxyErrorText(SockLastError());
    EXPECT_STREQ(used, "::1");
    EXPECT_EQ(cached, 0u);
    close(s);

    // The same request over IPv4 fills both outputs: the address text and the cache.
    r.host = "127.0.0.1";
    s = DirectConnect(&r);
    ASSERT_GE(s, 0) << ProxyErrorText(SockLastError());
    EXPECT_STREQ(used, "127.0.0.1");
    EXPECT_EQ(cached, Ip("127.0.0.1"));
    close(s);
    close(l);
}

TEST(Sock, StaleCachedAddressIsForgottenAndResolvedAgain) {
    tFakePeer peer(tFakeScript().Send("ok").Close());
    tTraceText trace;
    tConnectRequest r = Request("127.0.0.1", peer.port(), 5, &trace);
    // Nobody listens on 127.0.0.2 at this port: refused at once.
    uint32_t cached = Ip("127.0.0.2");
    // A refused connect to the cached address makes DirectConnect drop it, trace "Forgetting
    // cached IP address.", resolve the host again and store the new address, 127.0.0.1.
    r.cachedAddress = &cached;
    int s = DirectConnect(&r);
    ASSERT_GE(s, 0) << ProxyErrorText(SockLastError());
    EXPECT_EQ(trace.text, "Forgetting cached IP address.\n");
    EXPECT_EQ(cached, Ip("127.0.0.1"));
    char buf[2];
    EXPECT_EQ(ReadExact(s, buf, 2, 5, -1), 2);
    close(s);

    // The same in blocking mode (no time limit, no cancel socket), where the
    // refusal comes from connect itself.
    tFakePeer blocking(tFakeScript().Send("ok").Close());
    trace.text.clear();
    r.port = blocking.port();
    // A limit of -1, with no cancel socket, selects the blocking connect.
    r.timeout = -1;
    cached = Ip("127.0.0.2");
    s = DirectConnect(&r);
    ASSERT_GE(s, 0) << ProxyErrorText(SockLastError());
    EXPECT_EQ(trace.text, "Forgetting cached IP address.\n");
    EXPECT_EQ(cached, Ip("127.0.0.1"));
    EXPECT_EQ(ReadExact(s, buf, 2, 5, -1), 2);
    close(s);
    // Restores the time limit for the rest of the test.
    r.timeout = 5;

    // Without a cache nothing is retried or traced; a fresh address is stored.
    trace.text.clear();
    cached = 0;
    tFakePeer peer2(tFakeScript().Close());
    r.port = peer2.port();
    s = DirectConnect(&r);
    ASSERT_GE(s, 0);
    // A successful connect stores the address it used in the cache.
    EXPECT_EQ(cached, Ip("127.0.0.1"));
    EXPECT_EQ(trace.text, "");
    close(s);
}

// A connect that runs out of time is not treated as a stale cache: the address stays, nothing is
// traced and no second attempt is made.
TEST(Sock, ConnectTimeOutIsNotRetriedAndKeepsTheCache) {
    tBlackHole hole;
    tTraceText trace;
    tConnectRequest r = Request("127.0.0.1", hole.port, 1, &trace);
    uint32_t cached = Ip("127.0.0.1");
    r.cachedAddress = &cached;
    EXPECT_EQ(DirectConnect(&r), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "Operation timed out");
    EXPECT_EQ(cached, Ip("127.0.0.1"));
    EXPECT_EQ(trace.text, "");
}

TEST(Sock, WakePairSignalsWaitsAndTimesOut) {
    tWakePair pair;
    ASSERT_EQ(WakePairCreate(&pair), 0);
    // A limit of 0 with nothing signalled times out at once.
    EXPECT_EQ(WakePairWait(&pair, 0, -1), -1);
    EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);
    // Each signal queues one byte and each wait takes one, so two signals let two waits succeed
    // and the third time out.
    ASSERT_EQ(WakePairSignal(&pair), 0);
    ASSERT_EQ(WakePairSignal(&pair), 0);
    EXPECT_EQ(WakePairWait(&pair, -1, -1), 0);
    EXPECT_EQ(WakePairWait(&pair, 1000, -1), 0);
    EXPECT_EQ(WakePairWait(&pair, 0, -1), -1);
    // Taking a byte never waits.
    EXPECT_EQ(WakePairTake(&pair), 0);
    ASSERT_EQ(WakePairSignal(&pair), 0);
    // WakePairTake returns 1 when it took a byte and 0 when there was none.
    EXPECT_EQ(WakePairTake(&pair), 1);
    EXPECT_EQ(WakePairTake(&pair), 0);
    // Signalled from another thread while waiting without limit.
    std::thread t([&] { WakePairSignal(&pair); });
    // Whether the thread signals before or during this wait, the byte stays queued, so the wait
    // returns 0 either way.
    EXPECT_EQ(WakePairWait(&pair, -1, -1), 0);
    t.join();
    // A closed write end ends an unlimited wait instead of spinning.
    close(pair.writeEnd);
    pair.writeEnd = -1;
    EXPECT_EQ(WakePairWait(&pair, -1, -1), -1);
    WakePairClose(&pair);
    // WakePairClose marks the closed ends as -1.
    EXPECT_EQ(pair.readEnd, -1);
}

// Every kind of wait given the process-wide cancellation socket ends with
// "Operation cancelled" once a shutdown is requested.
TEST(Sock, ShutdownCancelsEveryWait) {
    // Creates the process-wide cancel socket that RequestShutdown later makes readable.
    ASSERT_EQ(CancelSocketCreate(), 0);
    int cancel = CancelSocketGet();
    ASSERT_GE(cancel, 0);
    tBlackHole hole;
    tFakePeer stalled(std::vector<tFakeScript>(4, tFakeScript().Stall()));
    tWakePair pair;
    ASSERT_EQ(WakePairCreate(&pair), 0);

    auto connected = [&] {
        tConnectRequest r = Request("127.0.0.1", stalled.port(), 30);
        return DirectConnect(&r);
    };
    // Three connections to the stalled peer: s1 for RecvWithin, s2 for WaitReadableOrCancel and s3
    // as the connection Socks5Connect runs its exchange on, so the empty proxy URL there is never
    // connected to.
    int s1 = connected(), s2 = connected(), s3 = connected();
    ASSERT_GE(s1, 0);
    ASSERT_GE(s2, 0);
    ASSERT_GE(s3, 0);

    // Each task returns the error it ended with, or 0 if its wait succeeded. DirectConnect and the
    // SOCKS5 exchange get a limit of -1, so only the cancellation can end them.
    std::vector<std::pair<const char *, std::function<int()>>> waits = {
        {"RecvWithin", [&] { char b; return RecvWithin(s1, &b, 1, 600, cancel) < 0 ? SockLastError() : 0; }},
        {"WaitReadableOrCancel", [&] { return WaitReadableOrCancel(s2, -1, cancel) < 0 ? SockLastError() : 0; }},
        {"WakePairWait", [&] { return WakePairWait(&pair, -1, cancel) < 0 ? SockLastError() : 0; }},
        {"DirectConnect",
         [&] {
             tConnectRequest r = Request("127.0.0.1", hole.port, -1);
             r.cancelSocket = cancel;
             int s = DirectConnect(&r);
             if (s >= 0) close(s);
             return s < 0 ? SockLastError() : 0;
         }},
        {"Socks5 exchange",
         [&] {
             tConnectRequest r = Request("dest", 119, -1);
             r.cancelSocket = cancel;
             tUrl proxy = {};
             proxy.scheme = URL_SOCKS5;
             int s = Socks5Connect(s3, &proxy, &r);
             return s < 0 ? SockLastError() : 0;
         }},
    };
    std::vector<std::future<int>> results;
    for (auto &w : waits) results.push_back(std::async(std::launch::async, w.second));
    // Sleeping 200 ms first lets every task enter its wait, so the test covers waits that are
    // already blocked when the shutdown comes.
    usleep(200000);
    RequestShutdown(3);
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(waits[i].first);
        // The 60-second bound turns a wait that was never cancelled into a failure instead of an
        // endless test.
        ASSERT_EQ(results[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        int err = results[i].get();
        EXPECT_EQ(err, ESOCK_CANCELLED) << ProxyErrorText(err);
    }
    // After the request the socket stays readable: new waits end at once.
    EXPECT_EQ(WaitReadableOrCancel(s2, -1, cancel), -1);
    EXPECT_STREQ(ProxyErrorText(SockLastError()), "Operation cancelled");
    char b;
    EXPECT_EQ(RecvWithin(s1, &b, 1, 600, cancel), -1);
    EXPECT_EQ(SockLastError(), ESOCK_CANCELLED);

    WakePairClose(&pair);
    // After closing, CancelSocketGet reports -1.
    CancelSocketClose();
    EXPECT_EQ(CancelSocketGet(), -1);

    // Created while a shutdown is already requested: readable at once.
    ASSERT_EQ(CancelSocketCreate(), 0);
    EXPECT_EQ(WaitReadableOrCancel(s2, 10000, CancelSocketGet()), -1);
    EXPECT_EQ(SockLastError(), ESOCK_CANCELLED);
    CancelSocketClose();
    // ShutdownReset clears the request; without it a cancel socket created later would again be
    // readable at once.
    ShutdownReset();

    // A new run gets a fresh socket that waits again.
    ASSERT_EQ(CancelSocketCreate(), 0);
    // A limit of 0 now times out, since nothing is pending on s2 or on the fresh cancel socket.
    EXPECT_EQ(WaitReadableOrCancel(s2, 0, CancelSocketGet()), -1);
    EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);
    CancelSocketClose();
    close(s1);
    close(s2);
}

}  // namespace

// A reader's socket given as cancel socket: its next commands (pipelined
// before the answer) neither cancel a wait nor get consumed; its close or
// reset cancels at once.
TEST(Sock, ReaderSocketCancelsOnlyWhenClosedOrReset) {
    // Runs once with an orderly close of the reader and once with a reset.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        int port = 0;
        int listener = ListenLoopback(&port);
        ASSERT_GE(listener, 0);
        tConnectRequest r = Request("127.0.0.1", port, 10);
        int reader = DirectConnect(&r);
        ASSERT_GE(reader, 0);
        int session = accept(listener, nullptr, nullptr);
        ASSERT_GE(session, 0);
        // The socket pair stands for an upstream connection that never becomes readable, so only
        // the cancel socket can end waits on it.
        int upstream[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, upstream), 0);

        const char commands[] = "ARTICLE 2\r\nHEAD 3\r\n";
        // Sends the 19 bytes of both commands (sizeof minus the terminator) before any answer, as
        // a pipelining reader would.
        ASSERT_EQ(send(reader, commands, sizeof commands - 1, 0), (ssize_t)sizeof commands - 1);
        // Waiting until session is readable makes sure the commands have arrived before the
        // checks.
        ASSERT_EQ(WaitReadable(session, 10000), 1);
        EXPECT_FALSE(SocketClosedByPeer(session));
        // Pending data on the cancel socket is not a cancellation: this wait and the wake-pair
        // wait both run to their limit of 100.
        EXPECT_EQ(WaitReadableOrCancel(upstream[0], 100, session), -1);
        EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);
        tWakePair pair;
        ASSERT_EQ(WakePairCreate(&pair), 0);
        EXPECT_EQ(WakePairWait(&pair, 100, session), -1);
        EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);
        char peek[64];
        // The peek still finds all 19 bytes, so neither wait consumed the pipelined commands.
        EXPECT_EQ(recv(session, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), (ssize_t)sizeof commands - 1);

        if (reset) {
            // A linger time of 0 makes close send a reset instead of an orderly end.
            struct linger hard = {1, 0};
            setsockopt(reader, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(reader);
        ASSERT_EQ(WaitReadable(session, 10000), 1);
        // The close is detected although, in the closed case, the 19 peeked bytes were never read.
        EXPECT_TRUE(SocketClosedByPeer(session));
        EXPECT_EQ(WaitReadableOrCancel(upstream[0], -1, session), -1);
        EXPECT_EQ(SockLastError(), ESOCK_CANCELLED);
        EXPECT_EQ(WakePairWait(&pair, -1, session), -1);
        EXPECT_EQ(SockLastError(), ESOCK_CANCELLED);
        // The descriptor -1 is reported as not closed by a peer.
        EXPECT_FALSE(SocketClosedByPeer(-1));

        WakePairClose(&pair);
        close(upstream[0]);
        close(upstream[1]);
        close(session);
        close(listener);
    }
}
