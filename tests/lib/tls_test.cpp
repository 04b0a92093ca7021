// TLS over the socket layer: verification outcomes with certificates made
// by the openssl command (CA-signed, expired, wrong name, self-signed,
// pinned), transfers through the line reader and the socket layer,
// readiness of data held inside the session, resumption, time-outs and
// cancellation of a handshake, and the end of a session.
#include "lib/tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "lib/diag.h"
#include "lib/sock.h"
#include "lib/sockbuf.h"
#include "tests/support/paths.h"

namespace {

class Tls : public ::testing::Test {
protected:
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
    static std::string Cert(const std::string &name) { return *certs / name; }
    static tTlsContext *Server(const std::string &name) {
        return TlsServerContextCreate(Cert(name + ".pem").c_str(), Cert(name + ".key").c_str());
    }
};
tTempDir *Tls::certs = nullptr;

// A connected stream socket pair; both ends closed through the socket layer.
struct tPair {
    int client = -1, server = -1;
    tPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = fds[0];
        server = fds[1];
    }
    ~tPair() {
        SocketClose(client);
        SocketClose(server);
    }
};

// Both handshakes at once; the results of TlsConnect and TlsAccept, and the
// client's error and detail.
struct tOutcome {
    // client and server hold the return values of TlsConnect and TlsAccept, which the tests expect
    // to be 0 on success and -1 on failure.
    int client, server, error;
    std::string detail;
};

// Runs TlsAccept on a second thread while this thread runs TlsConnect over the same pair, because
// each side blocks until the other answers. host is the name the client checks the certificate
// against.
tOutcome Handshake(tPair *pair, tTlsContext *client, tTlsContext *server, const char *host = "localhost") {
    tOutcome o{};
    std::thread t([&] { o.server = TlsAccept(server, pair->server, 30, -1); });
    o.client = TlsConnect(client, pair->client, host, 563, 30, -1);
    // The client's error and detail are read right after TlsConnect, before the shutdown and join
    // that follow.
    o.error = SockLastError();
    o.detail = TlsLastDetail();
    // Without the shutdown, a failed client would leave the server's TlsAccept waiting out its
    // time-out of 30 before join could return.
    if (o.client != 0) SocketShutdown(pair->client);  // the server's handshake ends too
    t.join();
    return o;
}

// Gives the SHA-256 fingerprint in the form openssl prints it, by keeping what follows the first
// '=' of its output.
std::string Fingerprint(const std::string &path) {
    tRunResult r = RunProgram("/bin/sh", {"-c", "openssl x509 -in '" + path + "' -noout -fingerprint -sha256"});
    std::string out = r.out;
    size_t eq = out.find('=');
    // Output without an '=' gives an empty string. The trailing line ending is stripped so the
    // result can be searched for inside a detail text.
    out = eq == std::string::npos ? "" : out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Each case builds fresh contexts and a fresh pair, so no session or verification state passes
// from one case to the next. inDetail is text that the client's detail must contain.
TEST_F(Tls, VerificationOutcomesNameTheFaultAndTheSubject) {
    struct tCase {
        const char *serverCert;
        const char *host;
        bool withCa;  // the test CA as the client's CA file, else the system store
        int error;    // 0: accepted
        const char *inDetail;
    } cases[] = {
        {"server", "localhost", true, 0, ""},
        {"server", "127.0.0.1", true, 0, ""},
        {"expired", "localhost", true, ETLS_CERT_EXPIRED, "CN=localhost"},
        {"wrong", "localhost", true, ETLS_CERT_WRONG_NAME, "CN=other.invalid"},
        {"server", "news.example.org", true, ETLS_CERT_WRONG_NAME, "not for news.example.org"},
        {"self", "localhost", true, ETLS_CERT_UNKNOWN_ISSUER, "self-signed"},
        {"server", "localhost", false, ETLS_CERT_UNKNOWN_ISSUER, "CN=localhost"},
    };
    for (const tCase &c : cases) {
        SCOPED_TRACE(std::string(c.serverCert) + " as " + c.host);
        tTlsContext *server = Server(c.serverCert);
        ASSERT_NE(server, nullptr) << TlsLastDetail();
        // With withCa false the CA argument is null and the client uses the system store. The
        // table expects even the valid server certificate to fail there with
        // ETLS_CERT_UNKNOWN_ISSUER.
        tTlsContext *client = TlsClientContextCreate(c.withCa ? Cert("ca.pem").c_str() : nullptr, nullptr);
        ASSERT_NE(client, nullptr) << TlsLastDetail();
        tPair pair;
        tOutcome o = Handshake(&pair, client, server, c.host);
        if (c.error == 0) {
            EXPECT_EQ(o.client, 0) << o.detail;
            EXPECT_EQ(o.server, 0);
            // After a successful handshake, TlsOn must report a session on the client end.
            EXPECT_TRUE(TlsOn(pair.client));
        } else {
            EXPECT_EQ(o.client, -1);
            EXPECT_EQ(o.error, c.error) << o.detail;
            EXPECT_NE(o.detail.find(c.inDetail), std::string::npos) << o.detail;
            // After a failed verification, no session may be left on the client end.
            EXPECT_FALSE(TlsOn(pair.client));
        }
        // Both ends are closed, and marked -1 for tPair's destructor, before the two contexts are
        // released.
        SocketClose(pair.client);
        pair.client = -1;
        TlsContextRelease(client);
        SocketClose(pair.server);
        pair.server = -1;
        TlsContextRelease(server);
    }
}

// SSL_CERT_FILE is set only around TlsClientContextCreate and restored before the handshake.
// Success therefore shows that the store is read when the context is made, not at each connection.
TEST_F(Tls, SystemStoreHonoursSslCertFile) {
    const char *old = getenv("SSL_CERT_FILE");
    // The value is copied because the setenv that follows may invalidate the pointer getenv
    // returned.
    std::string saved = old ? old : "";
    setenv("SSL_CERT_FILE", Cert("ca.pem").c_str(), 1);
    tTlsContext *client = TlsClientContextCreate(nullptr, nullptr);
    if (old)
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
    ASSERT_NE(client, nullptr);
    tTlsContext *server = Server("server");
    {
        tPair pair;
        tOutcome o = Handshake(&pair, client, server);
        EXPECT_EQ(o.client, 0) << o.detail;
    }
    TlsContextRelease(client);
    TlsContextRelease(server);
}

TEST_F(Tls, PinnedFingerprintAcceptsItsCertificateOnly) {
    std::string pin = Fingerprint(Cert("self.pem"));
    // A SHA-256 digest is 32 bytes, printed as 64 hex digits with 31 colons between the pairs,
    // which makes 95 characters.
    ASSERT_EQ(pin.size(), 95u) << pin;
    tTlsContext *server = Server("self");
    std::string lower = pin;
    for (char &ch : lower) ch = (char)tolower((unsigned char)ch);
    std::string bare;
    for (char ch : pin) {
        if (ch != ':') bare += ch;
    }
    // Any spelling of the right pin, whatever the name: the pin replaces the checks.
    for (const std::string &spelling : {pin, lower, bare}) {
        // Upper case with colons, lower case, and bare hex digits must all be accepted. The host
        // other.invalid fits neither certificate name, so success means the pin alone decides.
        tTlsContext *client = TlsClientContextCreate(nullptr, spelling.c_str());
        ASSERT_NE(client, nullptr) << spelling;
        tPair pair;
        tOutcome o = Handshake(&pair, client, server, "other.invalid");
        EXPECT_EQ(o.client, 0) << o.detail;
        TlsContextRelease(client);
    }
    // The CA-signed certificate of the same name is not the pinned one.
    tTlsContext *other = Server("server");
    // On a mismatch the detail must name both the presented certificate's subject and its actual
    // fingerprint in openssl's spelling, so it can be compared with the pin.
    tTlsContext *client = TlsClientContextCreate(nullptr, pin.c_str());
    {
        tPair pair;
        tOutcome o = Handshake(&pair, client, other);
        EXPECT_EQ(o.client, -1);
        EXPECT_EQ(o.error, ETLS_FINGERPRINT);
        EXPECT_NE(o.detail.find("CN=localhost"), std::string::npos) << o.detail;
        EXPECT_NE(o.detail.find(Fingerprint(Cert("server.pem"))), std::string::npos) << o.detail;
    }
    TlsContextRelease(client);
    TlsContextRelease(other);
    TlsContextRelease(server);
}

TEST_F(Tls, BadSetupIsRefusedWithAReason) {
    unsigned char fp[TLS_FINGERPRINT_SIZE];
    // 66 hex digits are more than the 64 of a SHA-256 fingerprint.
    std::string tooLong(66, 'a');
    // The bad pins are empty, too short, not hex, two bytes with a colon, and too long.
    for (const char *bad : {"", "AB", "zz", "AB:CD", tooLong.c_str()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(TlsParseFingerprint(bad, fp), -1);
    }
    EXPECT_EQ(TlsClientContextCreate(nullptr, "12:34"), nullptr);
    EXPECT_EQ(SockLastError(), ETLS_SETUP);
    EXPECT_EQ(TlsClientContextCreate(Cert("missing.pem").c_str(), nullptr), nullptr);
    EXPECT_NE(std::string(TlsLastDetail()).find("missing.pem"), std::string::npos) << TlsLastDetail();
    // self.key belongs to self.pem, not to server.pem, so the mismatched pair must be refused.
    EXPECT_EQ(TlsServerContextCreate(Cert("server.pem").c_str(), Cert("self.key").c_str()), nullptr);
    EXPECT_EQ(SockLastError(), ETLS_SETUP);
    EXPECT_STREQ(SockErrorText(ETLS_CERT_EXPIRED), "Server certificate has expired");
}

TEST_F(Tls, TransfersGoThroughTheSessionAndEndWithTheStream) {
    tTlsContext *server = Server("server");
    tTlsContext *client = TlsClientContextCreate(Cert("ca.pem").c_str(), nullptr);
    tPair pair;
    ASSERT_EQ(Handshake(&pair, client, server).client, 0);
    char description[128];
    EXPECT_NE(std::string(TlsDescribe(pair.client, description, sizeof description)).find("TLS"),
              std::string::npos);

    // 1 MB of lines one way, a reply the other way, then the closing alert.
    std::string big;
    for (int i = 0; big.size() < 1000000; i++) big += "line " + std::to_string(i) + "\r\n";
    // The writer sends everything and waits for the 4-byte reply before closing its end. Closing
    // last makes the end of the stream the final thing the client reads.
    std::thread writer([&] {
        EXPECT_EQ(SendBytes(pair.server, big.data(), (int)big.size()), (int)big.size());
        char reply[64];
        EXPECT_EQ(RecvWithin(pair.server, reply, sizeof reply, 30, -1), 4);
        SocketClose(pair.server);
        pair.server = -1;
    });
    tSockBuf sb;
    SockBufInit(&sb, pair.client);
    std::string got;
    char line[100];
    int n;
    // Each line is at most a dozen bytes, well inside the 100-byte buffer. A positive n is one
    // line with its CRLF, since got must equal big byte for byte.
    while ((n = SockBufReadLine(&sb, line, sizeof line, 30, -1)) > 0) {
        got.append(line, (size_t)n);
        if (got.size() == big.size()) {
            // The reply goes out as soon as everything has arrived, while the loop keeps reading.
            // The writer's close then makes the next read return 0.
            EXPECT_EQ(SendText(pair.client, "done"), 4);
        }
    }
    EXPECT_EQ(n, 0);  // the end of the stream, not a failure
    EXPECT_TRUE(got == big);
    writer.join();
    TlsContextRelease(client);
    TlsContextRelease(server);
}

TEST_F(Tls, DataHeldInsideTheSessionCountsAsReadable) {
    tTlsContext *server = Server("server");
    tTlsContext *client = TlsClientContextCreate(Cert("ca.pem").c_str(), nullptr);
    tPair pair;
    ASSERT_EQ(Handshake(&pair, client, server).client, 0);
    std::string record(8000, 'x');
    // 8000 bytes fit within one TLS record. The client's first read can take in the whole record
    // while returning only 100 bytes.
    ASSERT_EQ(SendBytes(pair.server, record.data(), (int)record.size()), 8000);
    char part[100];
    ASSERT_EQ(RecvWithin(pair.client, part, sizeof part, 30, -1), 100);
    // The socket itself has nothing left to read; the session does.
    EXPECT_EQ(WaitReadable(pair.client, 0), 1);
    int cancel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, cancel), 0);
    // While cancel[1] is open, cancel[0] has nothing to read, so the held data wins and the wait
    // returns 1 at once.
    EXPECT_EQ(WaitReadableOrCancel(pair.client, 0, cancel[0]), 1);
    // Closing the peer leaves cancel[0] readable at end of stream. Cancellation is then reported
    // even though the session still holds data.
    close(cancel[1]);
    EXPECT_EQ(WaitReadableOrCancel(pair.client, 0, cancel[0]), -1);
    EXPECT_EQ(SockLastError(), ESOCK_CANCELLED);
    close(cancel[0]);
    // Once the session is drained, waits behave as in clear.
    char rest[8000];
    // got starts at the 100 bytes already read, and reads continue until all 8000 are taken.
    int got = 100;
    while (got < 8000) {
        int n = RecvWithin(pair.client, rest, sizeof rest, 30, -1);
        ASSERT_GT(n, 0);
        got += n;
    }
    // With a time-out of 0 and nothing held or pending, the wait must report ESOCK_TIMEOUT.
    EXPECT_EQ(WaitReadable(pair.client, 0), -1);
    EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);
    TlsContextRelease(client);
    TlsContextRelease(server);
}

// The same two contexts serve three connections. Round 0 makes a full handshake, and rounds 1 and
// 2 must resume a session from an earlier round.
TEST_F(Tls, ASecondConnectionResumesTheSession) {
    tTlsContext *server = Server("server");
    tTlsContext *client = TlsClientContextCreate(Cert("ca.pem").c_str(), nullptr);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        tPair pair;
        ASSERT_EQ(Handshake(&pair, client, server).client, 0);
        EXPECT_EQ(TlsResumed(pair.client), round > 0);
        // TLS 1.3 sends the session after the handshake: one exchange takes it in.
        ASSERT_EQ(SendText(pair.server, "ok\r\n"), 4);
        char buf[8];
        ASSERT_EQ(RecvWithin(pair.client, buf, sizeof buf, 30, -1), 4);
    }
    TlsContextRelease(client);
    TlsContextRelease(server);
}

TEST_F(Tls, HandshakeEndsOnTimeOutCancellationAndAPlainPeer) {
    tTlsContext *client = TlsClientContextCreate(Cert("ca.pem").c_str(), nullptr);
    {
        tPair silent;  // never answers
        // The server end never writes, so only the time-out of 1 can end the handshake.
        EXPECT_EQ(TlsConnect(client, silent.client, "localhost", 563, 1, -1), -1);
        EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);
    }
    {
        tPair silent;
        int cancel[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, cancel), 0);
        // Closing cancel[1] first makes cancel[0] readable before the handshake starts. The
        // time-out is -1 here, so the cancel descriptor is what ends the handshake.
        close(cancel[1]);
        EXPECT_EQ(TlsConnect(client, silent.client, "localhost", 563, -1, cancel[0]), -1);
        EXPECT_EQ(SockLastError(), ESOCK_CANCELLED);
        close(cancel[0]);
    }
    {
        tPair plain;  // a news server in clear
        // 23 is the length of "200 news server ready\r\n": 21 characters plus CRLF.
        ASSERT_EQ(SendText(plain.server, "200 news server ready\r\n"), 23);
        // The clear-text greeting is no TLS reply, so the handshake fails with ETLS_HANDSHAKE and
        // no session is left on the socket.
        EXPECT_EQ(TlsConnect(client, plain.client, "localhost", 563, 30, -1), -1);
        EXPECT_EQ(SockLastError(), ETLS_HANDSHAKE);
        EXPECT_NE(std::string(TlsLastDetail()).find("TLS handshake failed"), std::string::npos);
        EXPECT_FALSE(TlsOn(plain.client));
    }
    TlsContextRelease(client);
}

}  // namespace
