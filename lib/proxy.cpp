// Proxy exchanges and chains; see proxy.h.
#include "lib/proxy.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/diag.h"

namespace {

// ---- Traces ----

// "Sending:" or "Received:" and each byte as " %02X" (or, with names, bytes
// 33..127 as " %c"); the byte text is cut at 256 characters.
void TraceBlock(tTraceFn trace, void *context, const char *what, const unsigned char *bytes, int size,
                bool names) {
    // Without a trace function nothing is formatted, so tracing costs nothing when it is off.
    if (!trace) return;
    // text holds at most 256 characters plus the terminator. Hex pieces are three characters each,
    // so 85 bytes fill 255 characters and the 86th would make 258 and is cut.
    char text[260];
    int len = 0;
    text[0] = '\0';
    for (int i = 0; i < size; i++) {
        char one[4];
        // A piece is " %c" (2 characters) or " %02X" (3 characters), so one[4] always holds it
        // with its terminator.
        int n = names && bytes[i] >= 33 && bytes[i] <= 127 ? snprintf(one, sizeof one, " %c", bytes[i])
                                                           : snprintf(one, sizeof one, " %02X", bytes[i]);
        if (len + n > 256) break;
        // Copying n + 1 bytes carries the terminator along, so text is a valid string after every
        // piece.
        memcpy(text + len, one, (size_t)n + 1);
        len += n;
    }
    trace(context, "%s:%s\n", what, text);
}

// Sends a whole block, tracing it; a short send fails with
// EPROXY_SEND_ABORTED, a failed one traces " <error>\n".
int SendBlock(const tProxyIo *io, const unsigned char *bytes, int size, bool names, tTraceFn trace,
              void *context) {
    // The block is traced before it is sent, so the trace shows what was attempted even when the
    // send fails.
    TraceBlock(trace, context, "Sending", bytes, size, names);
    int n = io->send(io->context, bytes, size);
    // A negative count is a socket error: its text is traced after the block, and the error goes
    // to SockFail.
    if (n < 0) {
        int err = SockLastError();
        if (trace) trace(context, " <%s>\n", ProxyErrorText(err));
        return SockFail(err);
    }
    // A short count is not retried; any partial send fails the exchange.
    if (n != size) return SockFail(EPROXY_SEND_ABORTED);
    return 0;
}

int ReadBlock(const tProxyIo *io, unsigned char *bytes, int size, tTraceFn trace, void *context) {
    // The block is traced only once all size bytes have arrived. A short read returns -1 with
    // nothing traced.
    if (io->readExact(io->context, bytes, size) != size) return -1;
    TraceBlock(trace, context, "Received", bytes, size, false);
    return 0;
}

// ---- Byte streams on sockets ----

struct tSockIo {
    // The connected socket every read and send uses.
    int socket;
    // Read limit taken from ProxyReadSeconds for the request.
    int seconds;
    // Passed to every read, alongside the limit.
    int cancelSocket;
};

int SockReadExact(void *context, void *buffer, int size) {
    tSockIo *s = (tSockIo *)context;
    return ReadExact(s->socket, buffer, size, s->seconds, s->cancelSocket);
}

// Used only to show what a refusing proxy adds after its status line: a
// proxy that keeps the connection open without saying more must not hold
// the caller for the whole read limit, so this waits at most 2 seconds.
int SockReadSome(void *context, void *buffer, int size) {
    tSockIo *s = (tSockIo *)context;
    // Worked: a limit of 30 or a negative limit becomes 2, and a limit of 1 stays 1.
    int seconds = s->seconds < 0 || s->seconds > 2 ? 2 : s->seconds;
    return RecvWithin(s->socket, buffer, size, seconds, s->cancelSocket);
}

int SockSend(void *context, const void *bytes, int size) {
    tSockIo *s = (tSockIo *)context;
    return SendBytes(s->socket, bytes, size);
}

// The returned tProxyIo keeps sio as its context, so sio must outlive every use of it. Each caller
// keeps both in the same block.
tProxyIo MakeSockIo(tSockIo *sio, int socket, const tConnectRequest *request) {
    sio->socket = socket;
    sio->seconds = ProxyReadSeconds(request);
    sio->cancelSocket = request->cancelSocket;
    return tProxyIo{SockReadExact, SockReadSome, SockSend, sio};
}

// The socket to talk to proxy on: the given one, or a new direct connection.
int ReachProxy(int socket, const tUrl *proxy, const tConnectRequest *request) {
    // A socket from the caller already leads to this proxy through an earlier hop and is used as
    // it is.
    if (socket >= 0) return socket;
    // Only host, port, timeout, cancel socket and trace are carried over; everything else stays
    // zero, so the request's own target is not what gets connected here.
    tConnectRequest toProxy = {};
    toProxy.host = proxy->host ? proxy->host : "";
    toProxy.port = proxy->port;
    toProxy.timeout = request->timeout;
    toProxy.cancelSocket = request->cancelSocket;
    toProxy.trace = request->trace;
    toProxy.traceContext = request->traceContext;
    return DirectConnect(&toProxy);
}

// Reads one line byte by byte into line (1024 bytes), tracing each
// character. Returns its length without the line feed, or -1 (a line longer
// than 1023 bytes fails with EPROXY_INTERMEDIATE_SYNTAX).
int ReadTracedLine(const tProxyIo *io, char *line, tTraceFn trace, void *context) {
    int len = 0;
    for (;;) {
        char c;
        if (io->readExact(io->context, &c, 1) != 1) return -1;
        // Each character is traced as it arrives, the line feed included, so the trace shows a
        // partial line when a read fails.
        if (trace) trace(context, "%c", c);
        if (c == '\n') break;
        // The length is checked before storing, so at most 1023 characters are kept and the
        // terminator always fits in 1024 bytes.
        if (len >= 1023) return SockFail(EPROXY_INTERMEDIATE_SYNTAX);
        line[len++] = c;
    }
    line[len] = '\0';
    return len;
}

}  // namespace

// ---- SOCKS5 ----

int Socks5Exchange(const tProxyIo *io, const tUrl *proxy, const char *host, int port, tTraceFn trace,
                   void *traceContext) {
    // An empty login counts as no login.
    bool hasLogin = proxy->login && proxy->login[0];
    unsigned char buf[600];

    // Greeting.
    int n;
    if (hasLogin) {
        // Greeting with version 5. With a login, methods 0 and 2 are offered, otherwise only 0;
        // the proxy's choice comes back in buf[1] and is checked below.
        const unsigned char g[] = {5, 2, 0, 2};
        n = SendBlock(io, g, 4, false, trace, traceContext);
    } else {
        const unsigned char g[] = {5, 1, 0};
        n = SendBlock(io, g, 3, false, trace, traceContext);
    }
    if (n < 0) return -1;
    if (ReadBlock(io, buf, 2, trace, traceContext) < 0) return -1;
    if (buf[0] != 5) return SockFail(EPROXY_IMMEDIATE_SYNTAX);
    // Method 2 asks for login and password; without a login the exchange fails here.
    if (buf[1] == 2) {
        if (!hasLogin) return SockFail(EPROXY_LOGIN_REQUIRED);
        const char *password = proxy->password ? proxy->password : "";
        size_t loginLen = strlen(proxy->login), passLen = strlen(password);
        // Login under 254 bytes and login plus password under 253 keep each length in one byte.
        // They also keep the sub-negotiation at most 3 + 252 = 255 bytes, well inside buf.
        if (loginLen >= 254 || passLen + loginLen >= 253) return SockFail(ESOCK_BUFFER_OVERFLOW);
        int len = 0;
        buf[len++] = 1;
        buf[len++] = (unsigned char)loginLen;
        memcpy(buf + len, proxy->login, loginLen);
        len += (int)loginLen;
        buf[len++] = (unsigned char)passLen;
        memcpy(buf + len, password, passLen);
        len += (int)passLen;
        // The credentials are traced with printable bytes shown as characters.
        if (SendBlock(io, buf, len, true, trace, traceContext) < 0) return -1;
        if (ReadBlock(io, buf, 2, trace, traceContext) < 0) return -1;
        if (buf[1] != 0) return SockFail(EPROXY_INTERMEDIATE_SYNTAX);
    } else if (buf[1] != 0) {
        return SockFail(EPROXY_NO_AUTH_METHOD);
    }

    // Connect request by name.
    size_t hostLen = strlen(host);
    // A name under 251 bytes keeps its length in one byte and the request at most 5 + 250 + 2 =
    // 257 bytes.
    if (hostLen >= 251) return SockFail(ESOCK_BUFFER_OVERFLOW);
    int len = 0;
    buf[len++] = 5;
    buf[len++] = 1;
    buf[len++] = 0;
    // Address type 3 sends the host as a name, followed by its length byte, so the name is never
    // looked up here.
    buf[len++] = 3;
    buf[len++] = (unsigned char)hostLen;
    memcpy(buf + len, host, hostLen);
    len += (int)hostLen;
    // The port goes high byte first: port 119 is sent as 0x00 0x77.
    buf[len++] = (unsigned char)((port >> 8) & 0xff);
    buf[len++] = (unsigned char)(port & 0xff);
    if (SendBlock(io, buf, len, true, trace, traceContext) < 0) return -1;

    // Reply.
    if (ReadBlock(io, buf, 4, trace, traceContext) < 0) return -1;
    // The four reply bytes are version, status, a reserved byte and the bound address type. Status
    // 0 goes on; every other listed status maps to its own error.
    if (buf[0] != 5) return SockFail(EPROXY_INTERMEDIATE_SYNTAX);
    switch (buf[1]) {
    case 0: break;
    case 1: return SockFail(EPROXY_HOST_NOT_FOUND);
    case 2: return SockFail(EPROXY_NOT_ALLOWED);
    case 3: return SockFail(EPROXY_NETWORK_UNREACHABLE);
    case 4: return SockFail(EPROXY_HOST_UNREACHABLE);
    case 5: return SockFail(EPROXY_REFUSED);
    case 6: return SockFail(EPROXY_TTL_EXPIRED);
    case 7: return SockFail(EPROXY_COMMAND_UNSUPPORTED);
    case 8: return SockFail(EPROXY_ADDRESS_UNSUPPORTED);
    default: return SockFail(EPROXY_UNDOCUMENTED);
    }
    // The bound address is read and dropped so the stream is left at the tunnel's first byte. That
    // is 4 + 2 bytes for IPv4, a length byte and then that many plus 2 for a name, or 16 + 2 for
    // IPv6.
    switch (buf[3]) {
    case 1:  // IPv4 address and port
        // With URL_SOCKS5B the six IPv4 address and port bytes are not read and stay in the
        // stream.
        if (proxy->scheme == URL_SOCKS5B) return 0;
        return ReadBlock(io, buf, 6, trace, traceContext);
    case 3:  // name: length, name, port
        if (ReadBlock(io, buf, 1, trace, traceContext) < 0) return -1;
        // The largest length, 255, reads 257 bytes, inside buf's 600.
        return ReadBlock(io, buf, buf[0] + 2, trace, traceContext);
    case 4:  // IPv6 address and port
        return ReadBlock(io, buf, 18, trace, traceContext);
    default:
        return SockFail(EPROXY_INTERMEDIATE_SYNTAX);
    }
}

// ---- SOCKS4 ----

namespace {

// A SOCKS4 request for address:port, with name after the user id when given
// (SOCKS4a), and its reply; sixMore reads the six further bytes of "socks4".
int Socks4Request(const tProxyIo *io, const tUrl *proxy, uint32_t address, const char *name, int port,
                  bool sixMore, tTraceFn trace, void *traceContext) {
    // The user id field is filled from proxy->password; without one, only the terminator is sent.
    const char *user = proxy->password ? proxy->password : "";
    size_t userLen = strlen(user);
    // The user id with its terminator must fit 120 bytes and a name with its terminator 256. These
    // are the parts buf reserves after the 8 fixed bytes.
    if (userLen + 1 > 120) return SockFail(ESOCK_BUFFER_OVERFLOW);
    size_t nameLen = name ? strlen(name) : 0;
    if (name && nameLen + 1 > 256) return SockFail(ESOCK_BUFFER_OVERFLOW);
    unsigned char buf[8 + 120 + 256];
    int len = 0;
    buf[len++] = 4;
    buf[len++] = 1;
    buf[len++] = (unsigned char)((port >> 8) & 0xff);
    buf[len++] = (unsigned char)(port & 0xff);
    // The address is copied as stored, so callers pass it in network byte order (inet_pton's
    // s_addr or htonl).
    memcpy(buf + len, &address, 4);
    len += 4;
    memcpy(buf + len, user, userLen + 1);
    len += (int)userLen + 1;
    if (name) {
        memcpy(buf + len, name, nameLen + 1);
        len += (int)nameLen + 1;
    }
    // The block is traced as characters when it carries a user id or a name, and as hex otherwise.
    if (SendBlock(io, buf, len, userLen > 0 || name, trace, traceContext) < 0) return -1;
    // The reply is 8 bytes: a zero version byte, the status, then a port and an address that are
    // not used.
    if (ReadBlock(io, buf, 8, trace, traceContext) < 0) return -1;
    if (buf[0] != 0) return SockFail(EPROXY_IMMEDIATE_SYNTAX);
    // Only 0x5a goes on; 0x5b maps to an unreachable network, and any other status fails as a
    // syntax error.
    if (buf[1] == 0x5b) return SockFail(EPROXY_NETWORK_UNREACHABLE);
    if (buf[1] != 0x5a) return SockFail(EPROXY_INTERMEDIATE_SYNTAX);
    if (sixMore) return ReadBlock(io, buf, 6, trace, traceContext);
    return 0;
}

// A dotted IPv4 address written as such (no lookup); false for a name.
bool DottedAddress(const char *host, uint32_t *address) {
    struct in_addr a;
    // inet_pton accepts only a full dotted quad, so "10.1" or a host name returns false and leaves
    // address untouched.
    if (inet_pton(AF_INET, host, &a) != 1) return false;
    *address = a.s_addr;
    return true;
}

}  // namespace

int Socks4Exchange(const tProxyIo *io, const tUrl *proxy, uint32_t address, int port, tTraceFn trace,
                   void *traceContext) {
    // Only URL_SOCKS4 reads the six further bytes; URL_SOCKS4B does not.
    return Socks4Request(io, proxy, address, nullptr, port, proxy->scheme == URL_SOCKS4, trace, traceContext);
}

int Socks4aExchange(const tProxyIo *io, const tUrl *proxy, const char *host, int port, tTraceFn trace,
                    void *traceContext) {
    return Socks4Request(io, proxy, htonl(1), host, port, false, trace, traceContext);
}

bool ProxyResolvesRemotely(int scheme) { return scheme == URL_SOCKS4A || scheme == URL_SOCKS5H; }

// ---- HTTP CONNECT ----

namespace {

// Standard base64 of size bytes into out (4 * ((size + 2) / 3) + 1 bytes).
void Base64(const unsigned char *in, size_t size, char *out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    // Each 3 input bytes become 4 characters. A last group of 1 byte gives 2 characters and "==",
    // a group of 2 bytes gives 3 characters and "=", so "ab" becomes "YWI=".
    for (size_t i = 0; i < size; i += 3) {
        unsigned v = (unsigned)in[i] << 16;
        if (i + 1 < size) v |= (unsigned)in[i + 1] << 8;
        if (i + 2 < size) v |= in[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < size ? alphabet[v & 63] : '=';
    }
    out[o] = '\0';
}

}  // namespace

int HttpProxyExchange(const tProxyIo *io, const tUrl *proxy, const char *host, int port, tTraceFn trace,
                      void *traceContext, int *status) {
    *status = 0;
    // proxy may be null here; then no credentials are sent.
    bool hasLogin = proxy && proxy->login && proxy->login[0];
    // An IPv6 literal is written in brackets, as in a URL.
    bool bracket = strchr(host, ':') != nullptr;
    char request[1400];
    int n = snprintf(request, sizeof request, "CONNECT %s%s%s:%d HTTP/1.0\r\n", bracket ? "[" : "", host,
                     bracket ? "]" : "", port);
    if (n < 0 || (size_t)n >= sizeof request) return SockFail(ESOCK_BUFFER_OVERFLOW);
    // n - 2 leaves the CR LF out of the trace.
    if (trace) trace(traceContext, "Sending: %.*s\n", n - 2, request);
    if (hasLogin) {
        // Basic credentials: base64 of "login:password". The trace names the
        // login only; the password never reaches a log.
        char plain[300], encoded[404];
        int p = snprintf(plain, sizeof plain, "%s:%s", proxy->login, proxy->password ? proxy->password : "");
        // plain keeps at most 299 characters, whose base64 needs 4 * 100 + 1 = 401 bytes, so
        // encoded (404 bytes) always has room.
        if (p < 0 || (size_t)p >= sizeof plain) return SockFail(ESOCK_BUFFER_OVERFLOW);
        Base64((const unsigned char *)plain, (size_t)p, encoded);
        // plain is cleared as soon as it is encoded, so the password text does not stay in the
        // stack buffer.
        memset(plain, 0, sizeof plain);
        int h = snprintf(request + n, sizeof request - (size_t)n, "Proxy-Authorization: Basic %s\r\n", encoded);
        if (h < 0 || (size_t)h >= sizeof request - (size_t)n) return SockFail(ESOCK_BUFFER_OVERFLOW);
        n += h;
        if (trace) trace(traceContext, "Sending: Proxy-Authorization: Basic (login %s)\n", proxy->login);
    }
    // Three bytes are copied (CR, LF and the terminator), but only the two line-end bytes are
    // counted and sent.
    if ((size_t)n + 3 > sizeof request) return SockFail(ESOCK_BUFFER_OVERFLOW);
    memcpy(request + n, "\r\n", 3);
    n += 2;
    int sent = io->send(io->context, request, n);
    // The request, which may hold the encoded credentials, is cleared right after sending,
    // whatever the outcome.
    memset(request, 0, sizeof request);
    if (sent < 0) return -1;
    if (sent != n) return SockFail(EPROXY_SEND_ABORTED);

    if (trace) trace(traceContext, "Received: ");
    char line[1024];
    int len = 0, total = 0;
    bool firstLine = true;
    for (;;) {
        char c;
        if (io->readExact(io->context, &c, 1) != 1) {
            int err = SockLastError();
            if (trace) trace(traceContext, "\n");
            return SockFail(err);
        }
        if (trace) trace(traceContext, "%c", c);
        // total counts bytes across the whole reply, so only the first five bytes must spell
        // "HTTP/"; any other start fails at once.
        if (total < 5 && c != "HTTP/"[total]) return SockFail(EPROXY_IMMEDIATE_SYNTAX);
        total++;
        if (c != '\n') {
            // As in ReadTracedLine, at most 1023 bytes of a line are kept.
            if (len >= 1023) return SockFail(EPROXY_INTERMEDIATE_SYNTAX);
            line[len++] = c;
            continue;
        }
        line[len] = '\0';
        // This point is reached only after a 200. Header lines are skipped until an empty one
        // ("\r" or nothing) ends the reply, so the tunnel data starts right after that blank line.
        if (!firstLine) {
            if (len == 0 || line[0] == '\r' || line[0] == '\n') return 0;
            len = 0;
            continue;
        }
        firstLine = false;
        len = 0;
        // The second blank-separated token is the status.
        const char *p = line;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r') p++;
        while (*p == ' ' || *p == '\t') p++;
        // The status is the token after the first blank: "HTTP/1.0 200 Connection established"
        // gives 200. A line without a second token fails.
        if (*p == '\0' || *p == '\r') return SockFail(EPROXY_INTERMEDIATE_SYNTAX);
        *status = atoi(p);
        // On 200 the loop goes on to skip the headers, and status keeps 200 for the caller.
        if (*status == 200) continue;
        // For any other status, and only when tracing, whatever the proxy sends next within
        // readSome's short wait is traced, up to 1023 bytes.
        if (trace) {
            char more[1024];
            int got = io->readSome(io->context, more, 1023);
            if (got > 0) {
                more[got] = '\0';
                // strlen stops at an embedded zero byte, so only the text before it is checked for
                // a final line feed.
                size_t shown = strlen(more);
                trace(traceContext, "Proxy also said: %s%s", more,
                      shown > 0 && more[shown - 1] == '\n' ? "" : "\n");
            }
        }
        // status stays set on failure too; HttpProxyConnect retries by address only after a 404.
        if (*status == 403 || *status == 404) return SockFail(EPROXY_NOT_ALLOWED);
        // 407 (or 401, which some proxies send to a CONNECT): the proxy wants
        // credentials, or did not accept those sent.
        if (*status == 407 || *status == 401) return SockFail(hasLogin ? EPROXY_LOGIN_REFUSED : EPROXY_LOGIN_REQUIRED);
        return SockFail(EPROXY_REFUSED);
    }
}

// ---- Line-based relay ----

int SunProxyExchange(const tProxyIo *io, const char *host, int port, tTraceFn trace, void *traceContext) {
    char request[1100];
    // The request is the bare host, a blank, the port and a line feed: host h on port 119 gives "h
    // 119\n".
    int n = snprintf(request, sizeof request, "%s %d\n", host, port);
    if (n < 0 || (size_t)n >= sizeof request) return SockFail(ESOCK_BUFFER_OVERFLOW);
    if (trace) trace(traceContext, "Sending: %s", request);
    int sent = io->send(io->context, request, n);
    if (sent < 0) return -1;
    if (sent != n) return SockFail(EPROXY_SEND_ABORTED);
    if (trace) trace(traceContext, "Received: ");
    char line[1024];
    // Exactly two reply lines are read; the exchange succeeds only when neither holds one of the
    // refusal phrases.
    for (int i = 0; i < 2; i++) {
        if (ReadTracedLine(io, line, trace, traceContext) < 0) {
            // A failed read or an overlong line traces the error text and fails with it.
            int err = SockLastError();
            if (trace) trace(traceContext, "<%s>\n", ProxyErrorText(err));
            return SockFail(err);
        }
        if (strstr(line, "Connection refused")) return SockFail(EPROXY_REFUSED);
        if (strstr(line, "are not allowed")) return SockFail(EPROXY_NOT_ALLOWED);
        if (strstr(line, "unknown host")) return SockFail(EPROXY_HOST_NOT_FOUND);
    }
    return 0;
}

// ---- On sockets ----

int Socks5Connect(int socket, const tUrl *proxy, const tConnectRequest *request) {
    // After a failed exchange CloseAndFail closes the socket, whether it was given or made here.
    socket = ReachProxy(socket, proxy, request);
    if (socket < 0) return -1;
    tSockIo sio;
    tProxyIo io = MakeSockIo(&sio, socket, request);
    if (Socks5Exchange(&io, proxy, request->host, request->port, request->trace, request->traceContext) < 0)
        return CloseAndFail(socket);
    return socket;
}

int Socks4Connect(int socket, const tUrl *proxy, const tConnectRequest *request) {
    uint32_t address = 0;
    bool byName = false;
    // With SOCKS4A the proxy may receive the name; the other SOCKS4 schemes resolve the host
    // locally first.
    if (proxy->scheme == URL_SOCKS4A) {
        // The proxy resolves names; only a written address is sent as one.
        if (strchr(request->host, ':')) {  // SOCKS4 carries no IPv6 address
            // The given socket is closed before failing.
            SocketClose(socket);
            return SockFail(EPROXY_ADDRESS_UNSUPPORTED);
        }
        // A written dotted address is sent as an address even with SOCKS4A; only a name goes by
        // name.
        byName = !DottedAddress(request->host, &address);
    } else if (Resolve(request->host, &address, nullptr) < 0) {
        return CloseAndFail(socket);
    }
    // The checks above run before the proxy is reached, so a bad host fails without connecting to
    // it.
    socket = ReachProxy(socket, proxy, request);
    if (socket < 0) return -1;
    tSockIo sio;
    tProxyIo io = MakeSockIo(&sio, socket, request);
    int rc = byName ? Socks4aExchange(&io, proxy, request->host, request->port, request->trace, request->traceContext)
                    : Socks4Exchange(&io, proxy, address, request->port, request->trace, request->traceContext);
    if (rc < 0) return CloseAndFail(socket);
    return socket;
}

int SunProxyConnect(int socket, const tUrl *proxy, const tConnectRequest *request) {
    socket = ReachProxy(socket, proxy, request);
    if (socket < 0) return -1;
    tSockIo sio;
    tProxyIo io = MakeSockIo(&sio, socket, request);
    if (SunProxyExchange(&io, request->host, request->port, request->trace, request->traceContext) < 0)
        return CloseAndFail(socket);
    return socket;
}

int HttpProxyConnect(int socket, const tUrl *proxy, const tConnectRequest *request) {
    // direct records whether the connection to the proxy is made here. Only then can a retry
    // reconnect, because the first failure closes the socket.
    bool direct = socket < 0;
    const char *host = request->host;
    char dotted[16];
    // At most two tries: the host as given, then its resolved address after a 404.
    for (bool retried = false;; retried = true) {
        socket = ReachProxy(socket, proxy, request);
        if (socket < 0) return -1;
        tSockIo sio;
        tProxyIo io = MakeSockIo(&sio, socket, request);
        int status = 0;
        if (HttpProxyExchange(&io, proxy, host, request->port, request->trace, request->traceContext, &status) == 0)
            return socket;
        // The socket is closed on every failure, and -1 makes ReachProxy connect afresh on the
        // retry.
        CloseAndFail(socket);
        socket = -1;
        if (status != 404) return -1;
        uint32_t address;
        // There is no retry after a second 404, for a socket from an earlier hop, for a host
        // starting with a digit, or when the lookup fails.
        if (retried || !direct || (host[0] >= '0' && host[0] <= '9') || Resolve(host, &address, nullptr) < 0)
            return SockFail(EPROXY_NOT_ALLOWED);
        host = AddressText(address, dotted);
        if (request->trace) request->trace(request->traceContext, "Trying IP address %s\n", host);
    }
}

// ---- Chains ----

int ChainConnect(const tUrl *firstHop, const tConnectRequest *request) {
    // With no proxy the target is reached directly.
    if (!firstHop) return DirectConnect(request);
    tConnectRequest hopRequest = *request;
    int socket = -1;
    // Each hop is asked to reach the next hop, and the last hop the requested host. The socket one
    // hop returns is handed to the next, which talks through it.
    for (const tUrl *hop = firstHop; hop; hop = hop->next) {
        const tUrl *next = hop->next;
        // A following hop of URL_NONE_GIVEN or URL_NO_PROXY ends the chain, making this hop the
        // last one.
        bool last = !next || next->scheme == URL_NONE_GIVEN || next->scheme == URL_NO_PROXY;
        // target is a per-hop copy; hopRequest keeps the requested host and port throughout.
        tConnectRequest target = hopRequest;
        if (!last) {
            target.host = next->host ? next->host : "";
            target.port = next->port;
        }
        switch (hop->scheme) {
        case URL_NONE_GIVEN:
        case URL_NO_PROXY:
            // "No proxy" works only as the sole hop: an earlier socket or any hop after it is a
            // chaining error.
            if (socket >= 0 || !last) {
                SocketClose(socket);
                return SockFail(EPROXY_BAD_CHAINING);
            }
            socket = DirectConnect(&hopRequest);
            break;
        case URL_FTPPROXY:
            // An FTP proxy must be the last hop. A socket from an earlier hop is kept as it is;
            // otherwise the proxy's own host and port are connected to.
            if (!last) {
                SocketClose(socket);
                return SockFail(EPROXY_BAD_CHAINING);
            }
            if (socket < 0) {
                tConnectRequest toProxy = hopRequest;
                toProxy.host = hop->host ? hop->host : "";
                toProxy.port = hop->port;
                socket = DirectConnect(&toProxy);
            }
            break;
        case URL_TUNNEL: {
            // A tunnel must come first because it opens its own connection; a port of 0 takes the
            // target's port.
            if (socket >= 0) {
                SocketClose(socket);
                return SockFail(EPROXY_BAD_CHAINING);
            }
            tConnectRequest toTunnel = hopRequest;
            toTunnel.host = hop->host ? hop->host : "";
            toTunnel.port = hop->port != 0 ? hop->port : target.port;
            socket = DirectConnect(&toTunnel);
            break;
        }
        case URL_SUN: socket = SunProxyConnect(socket, hop, &target); break;
        case URL_SOCKS5:
        case URL_SOCKS5B:
        case URL_SOCKS5H: socket = Socks5Connect(socket, hop, &target); break;
        case URL_SOCKS4:
        case URL_SOCKS4B:
        case URL_SOCKS4A: socket = Socks4Connect(socket, hop, &target); break;
        case URL_HTTPS: socket = HttpProxyConnect(socket, hop, &target); break;
        default:
            SocketClose(socket);
            return SockFail(EPROXY_BAD_TYPE);
        }
        if (socket < 0) return -1;
        // Only the first connection may use the request's cached address; later hops get none.
        hopRequest.cachedAddress = nullptr;
        if (last) return socket;
    }
    return socket;
}
