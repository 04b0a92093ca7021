// The client side of one NNTP conversation; see nntp.h.
#include "server/upstream/nntp.h"

#include "lib/dates.h"
#include "lib/log.h"
#include "lib/ping.h"
#include "lib/proxy.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/strings.h"
#include "lib/url.h"
#include "lib/wildmatch.h"
#include "server/settings/settings.h"
#include "server/upstream/pool.h"
#include "server/upstream/servers.h"
#include "server/upstream/tlsconnect.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

constexpr int LINE_SIZE = 2048 + 1;  // one response line or piece with its NUL
constexpr int AUTH_LINE_SIZE = 256;  // an AUTHINFO command

// Copies src into dst (size bytes), cut to fit.
void CopyCut(char *dst, const char *src, int size) {
    if (size <= 0) return;
    size_t n = strnlen(src, (size_t)size - 1);
    memmove(dst, src, n);
    dst[n] = 0;
}

const char *Name(const tNntp *nntp) {
    return nntp->server && nntp->server->displayName ? nntp->server->displayName : "server";
}

// Length of the command's first line, at most 80 characters.
int CommandHead(const char *text) {
    int n = 0;
    while (n < 80 && text[n] && text[n] != '\r' && text[n] != '\n') n++;
    return n;
}

void CountSent(tNntp *nntp, int n) {
    nntp->bytesSent += n;
    if (nntp->connection) nntp->connection->bytesSent += n;
}

void CountReceived(tNntp *nntp, int n) {
    nntp->bytesReceived += n;
    if (nntp->connection) nntp->connection->bytesReceived += n;
}

void MarkServerFailed(tServer *server, time_t when) {
    std::lock_guard<std::mutex> guard(server->lock);
    server->lastFailedConnectTime = when;
}

// Two failures of one conversation within 2 seconds mark the server as
// failing since the first of them.
void RecordIoFailure(tNntp *nntp) {
    time_t now = time(nullptr);
    if (nntp->lastIoFailure != 0 && now - nntp->lastIoFailure <= 2 && nntp->server)
        MarkServerFailed(nntp->server, nntp->lastIoFailure);
    nntp->lastIoFailure = now;
}

// The diagnostic of a wait cancelled through cancelSocket: the process is
// shutting down, or the client whose socket it is went away.
tDiag CancelDiag(int cancelSocket) {
    return (cancelSocket < 0 || cancelSocket == CancelSocketGet()) ? E_SHUTDOWN : E_CLIENT_DISCONNECTED;
}

tDiag FailWithLogV(tNntp *nntp, tDiag code, char *out, int outSize, const char *format, va_list args) {
    char text[512];
    if (FormatBoundedV(text, sizeof text, format, args) < 0) {
        // Truncated: the prefix is kept.
    }
    if (out) CopyCut(out, text, outSize);
    SetDiag(nntp, code, text);
    LogMessage(nntp->log, "%s.\n", text);
    return code;
}

tDiag FailInto(tNntp *nntp, tDiag code, char *out, int outSize, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
tDiag FailInto(tNntp *nntp, tDiag code, char *out, int outSize, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tDiag rc = FailWithLogV(nntp, code, out, outSize, format, args);
    va_end(args);
    return rc;
}

void KeepAliveMark(tNntp *nntp) {
    tServer *server = nntp->server;
    if (server->keepAlive || (server->flags & SF_KEEP_ALIVE_MARK)) return;
    LogMessage(nntp->log, "Marking server internally for keep-alive.\n");
    server->flags |= SF_KEEP_ALIVE_MARK;
}

// Adds line to a list of distinct welcome lines.
void AddBanner(tIniStringArray *list, const char *line) {
    char **texts = IniStrings(*list);
    for (int i = 0; texts && texts[i]; i++)
        if (strcmp(texts[i], line) == 0) return;
    tDynArray *a = &list->array;
    if (a->elemSize == 0) DynArrayInit(a, (int)sizeof(char *), 8, DA_DOUBLE);
    if (DynArrayGrow(a, 2) != 0) return;
    if (a->used > 0) a->used--;  // the null terminator goes after the new text
    if (DynArrayAddPointerCopy(a, line) != 0) {
        (void)DynArrayAddPointerCopy(a, nullptr);
        if (a->used == 1) a->used = 0;
        return;
    }
    (void)DynArrayAddPointerCopy(a, nullptr);
}

void Duration(char *buf, int size, int64_t seconds) {
    if (seconds < 0)
        (void)StrCopyBounded(buf, "none", size);
    else
        (void)DurationLabel(buf, size, seconds, false);
}

void FormatProxy(tNntp *nntp, const tUrl *url, char *buf, int size) {
    if (UrlFormat(url, buf, (size_t)size, 0, 1) < 0) {
        LogMessage(nntp->log, "Could not format URL: %s.\n", ProxyErrorText(SockLastError()));
        (void)StrCopyBounded(buf, "overflow", size);
    }
}

bool RealProxy(const tUrl *url) { return url && url->scheme != URL_NONE_GIVEN && url->scheme != URL_NO_PROXY; }

// Servers (by id) whose forbidden address the journal has explained.
std::mutex forbiddenToldLock;
std::set<int32_t> forbiddenTold;

// The forbidden-address check handed to the socket layer. The first refusal
// of a server in a run says in the journal which setting allows it.
int AddressFilter(const tConnectRequest *, void *context, const char *text) {
    tNntp *nntp = static_cast<tNntp *>(context);
    char **patterns = IniStrings(forbiddenIP);
    if (!patterns || PatternListMatch(text, patterns, 0) <= 0) return 0;
    if (enforceForbiddenIPs && nntp->server->enforceForbiddenIPs) {
        bool first;
        {
            std::lock_guard<std::mutex> guard(forbiddenToldLock);
            first = forbiddenTold.insert(nntp->server->id).second;
        }
        if (first)
            LogMessage(&journal, "Server %s is at %s, which the forbiddenIP setting (etc/mergator.ini) forbids to connect to; "
                    "to use a local or LAN server set enforceForbiddenIPs=0 in its section of etc/servers.ini.\n",
                    Name(nntp), text);
        return 1;
    }
    LogMessage(nntp->log, "Server has a forbidden IP address, but enforcing is disabled %s.\n",
               enforceForbiddenIPs ? "locally" : "globally");
    return 0;
}

void PingReport(void *context, const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogMessageV(static_cast<tLog *>(context), format, args);
    va_end(args);
}

// Replaces the conversation by a spare idle connection of its server.
bool UseSpare(tNntp *nntp) {
    tServerConnection *spare = nullptr;
    if (TakeSpareConnection(nntp->server, &spare) != E_OK) return false;
    NntpMoveIn(nntp, &spare->nntp);
    ReleaseConnection(spare, 0);
    SetDiag(nntp, E_OK, "Ok");
    return true;
}

// Reads and logs up to 15 lines following a welcome without a code.
void LogJunk(tNntp *nntp, int cancelSocket) {
    char saved[NNTP_DIAG_TEXT];
    memcpy(saved, nntp->diagText, sizeof saved);
    char line[LINE_SIZE];
    for (int i = 0; i < 15; i++) {
        if (ReadResponseLine(nntp, line, sizeof line, 10, cancelSocket, "server's bad welcome") < 0) break;
        (void)StrTrimEnd(line);
        LogMessage(nntp->log, "%s%s\n", i == 0 ? "Following junk: " : "", line);
    }
    memcpy(nntp->diagText, saved, sizeof saved);
}

bool Contains(const char *text, const char *word) { return strstr(text, word) != nullptr; }

}  // namespace

void NntpInit(tNntp *nntp, tServer *server, tLog *log) {
    memset(nntp, 0, sizeof *nntp);
    SockBufInit(&nntp->sb, -1);
    nntp->server = server;
    nntp->log = log;
}

void NntpForgetGroup(tNntp *nntp) { nntp->group[0] = 0; }

namespace {

// Gives the conversation socket (-1: none) with nothing of an earlier one:
// no group, no command sent ahead, no answer unread.
void SetSocket(tNntp *nntp, int socket) {
    SockBufInit(&nntp->sb, socket);
    NntpForgetGroup(nntp);
    nntp->readAheadCount = 0;
    nntp->answerUnread = 0;
}

}  // namespace

void NntpCloseSocket(tNntp *nntp) {
    if (nntp->sb.socket >= 0) SocketClose(nntp->sb.socket);
    SetSocket(nntp, -1);
}

void NntpAbandonAnswer(tNntp *nntp) { nntp->answerUnread = 1; }

namespace {

// Reads and drops one answer of a command sent ahead: its status line and,
// for an article, head or body, the lines up to the final dot. False (the
// socket closed) when the conversation broke or the text never ends.
bool DrainOneAnswer(tNntp *nntp) {
    char line[LINE_SIZE];
    tNntpLines reader{nntp, CancelSocketGet(), line, (int)sizeof line};
    int n = NntpReadLine(&reader, 0, 30, "read-ahead response");
    if (n <= 0) {
        NntpCloseSocket(nntp);
        return false;
    }
    int code = ReplyCode(line);
    if (code < 220 || code > 222) return true;
    // An article sent ahead is a small one; a server that talks on and on is
    // not waited for.
    for (int pieces = 0; pieces < 65536; pieces++) {
        n = NntpReadDataLine(&reader, 30, "read-ahead response");
        if (n == 0) return true;
        if (n < 0) break;
    }
    NntpCloseSocket(nntp);
    return false;
}

// Drops the answers of every command sent ahead, oldest first.
void DrainReadAhead(tNntp *nntp) {
    int count = nntp->readAheadCount;
    nntp->readAheadCount = 0;
    for (int i = 0; i < count && DrainOneAnswer(nntp); i++) {
    }
}

}  // namespace

bool NntpSendAhead(tNntp *nntp, const char *command) {
    if (nntp->readAheadCount >= NNTP_READ_AHEAD_DEPTH || !NntpConnected(nntp) ||
        strlen(command) >= sizeof nntp->readAhead[0])
        return false;
    // SendCommand would take the answers on their way for stale ones.
    const int count = nntp->readAheadCount;
    nntp->readAheadCount = 0;
    if (SendCommand(nntp, command) < 0 || !NntpConnected(nntp)) {
        // Answers may be on their way that nobody would expect.
        NntpCloseSocket(nntp);
        return false;
    }
    nntp->readAheadCount = count;
    strcpy(nntp->readAhead[nntp->readAheadCount++], command);
    return true;
}

bool NntpTakeReadAhead(tNntp *nntp, const char *command) {
    if (nntp->readAheadCount == 0 || !NntpConnected(nntp) || nntp->answerUnread ||
        strcmp(nntp->readAhead[0], command) != 0)
        return false;
    nntp->readAheadCount--;
    memmove(nntp->readAhead[0], nntp->readAhead[1], sizeof nntp->readAhead[0] * (size_t)nntp->readAheadCount);
    return true;
}

tDiag SetDiag(tNntp *nntp, tDiag code, const char *text) {
    char tls[NNTP_DIAG_TEXT];
    CopyCut(nntp->diagText, text ? text : UpstreamDiagText(nntp->server, code, tls, sizeof tls), sizeof nntp->diagText);
    return code;
}

tDiag FailWithLog(tNntp *nntp, tDiag code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tDiag rc = FailWithLogV(nntp, code, nullptr, 0, format, args);
    va_end(args);
    return rc;
}

int SendCommand(tNntp *nntp, const char *text) {
    int head = CommandHead(text);
    if (ShutdownRequested())
        return FailWithLog(nntp, E_SHUTDOWN, "Shutdown before sending '%.*s' to %s", head, text, Name(nntp));
    if (nntp->answerUnread && nntp->sb.socket >= 0) {
        // What arrives next may belong to an earlier command.
        LogMessage(nntp->log, "Closing the connection to %s: an earlier answer was not read to its end.\n",
                   Name(nntp));
        NntpCloseSocket(nntp);
        // Not a failure of the server's: no I/O failure is recorded.
        return FailWithLog(nntp, E_SOCKET, "Cannot send '%.*s' to %s: %s", head, text, Name(nntp),
                           ProxyErrorText(WSAENOTSOCK));
    }
    if (nntp->readAheadCount > 0 && nntp->sb.socket >= 0) DrainReadAhead(nntp);
    int length = (int)strlen(text);
    int sent = 0;
    while (sent < length) {
        int n = nntp->sb.socket >= 0 ? SendBytes(nntp->sb.socket, text + sent, length - sent)
                                     : SockFail(WSAENOTSOCK);
        if (n <= 0) {
            int error = SockLastError();
            if (sent > 0) nntp->answerUnread = 1;
            RecordIoFailure(nntp);
            return FailWithLog(nntp, E_SOCKET, "Cannot send '%.*s' to %s: %s", head, text, Name(nntp),
                               ProxyErrorText(error));
        }
        sent += n;
        CountSent(nntp, n);
    }
    if (ShutdownRequested()) {
        nntp->answerUnread = 1;
        return FailWithLog(nntp, E_SHUTDOWN, "Shutdown after sending '%.*s' to %s", head, text, Name(nntp));
    }
    return sent;
}

int ReadResponseLine(tNntp *nntp, char *buffer, int size, int timeout, int cancelSocket, const char *what) {
    // From here on, every failure leaves the answer (or its rest) unread.
    if (ShutdownRequested()) {
        nntp->answerUnread = 1;
        return FailInto(nntp, E_SHUTDOWN, buffer, size, "Shutdown before reading %s from %s", what, Name(nntp));
    }
    if (timeout > 0 && nntp->server && nntp->server->extraTime) timeout *= 3;
    int n = nntp->sb.socket >= 0 ? SockBufReadLine(&nntp->sb, buffer, size, timeout, cancelSocket)
                                 : SockFail(WSAENOTSOCK);
    if (n > 0) {
        CountReceived(nntp, n);
        if (ShutdownRequested()) {
            nntp->answerUnread = 1;
            return FailInto(nntp, E_SHUTDOWN, buffer, size, "Shutdown after reading %s from %s", what, Name(nntp));
        }
        return n;
    }
    nntp->answerUnread = 1;
    if (n == 0) {
        RecordIoFailure(nntp);
        return FailInto(nntp, E_CLOSED_BY_PEER, buffer, size, "Cannot read %s from %s, EOF encountered", what,
                        Name(nntp));
    }
    int error = SockLastError();
    if (error == ESOCK_TIMEOUT) nntp->readTimedOut = 1;
    RecordIoFailure(nntp);
    tDiag code = error == ESOCK_CANCELLED ? CancelDiag(cancelSocket) : E_SOCKET;
    return FailInto(nntp, code, buffer, size, "Cannot read %s from %s after %d s: %s", what, Name(nntp), timeout,
                    ProxyErrorText(error));
}

int ReadResponse(tNntp *nntp, char *buffer, int size, int timeout, const char *what) {
    return ReadResponseLine(nntp, buffer, size, timeout, CancelSocketGet(), what);
}

int NntpReadLine(tNntpLines *r, int start, int timeout, const char *what) {
    if (r->pending) {
        tDiag d = r->pending;
        r->pending = 0;
        return d;
    }
    int len = start;
    for (;;) {
        int n = ReadResponseLine(r->nntp, r->buf + len, r->size - len, timeout, r->cancelSocket, what);
        if (n < 0) {
            r->buf[len] = 0;
            if (len > start) {
                r->pending = n;
                r->midLine = true;
                return len - start;
            }
            return n;
        }
        len += n;
        r->midLine = r->buf[len - 1] != '\n';
        if (!r->midLine || len >= r->size - 1) return len - start;
    }
}


int NntpReadDataLine(tNntpLines *r, int timeout, const char *what) {
    bool lineStart = !r->midLine;
    int n = NntpReadLine(r, 0, timeout, what);
    if (n > 0 && lineStart && IsDotLine(r->buf)) return 0;
    return n;
}

int ClassifyWelcome(const char *line, int firstConnection, int moreProxies, int *keepAliveMark, tLog *log) {
    int code = ReplyCode(line);
    enum { OVERLOADED, LIMIT, MAINTAINED, OTHER } kind = OTHER;
    if (code == 400 && (Contains(line, "per-group") || Contains(line, "Server connection limit reached")))
        kind = OVERLOADED;
    else if (code == 400 && Contains(line, "limit reached"))
        kind = LIMIT;
    else if (code == 504 && Contains(line, "overloaded"))
        kind = OVERLOADED;
    else if (WildMatch(line, "502*to* many connections*", 0) || WildMatch(line, "400*too many*per host*", 0))
        kind = LIMIT;
    else if (code == 400 || (code == 502 && Contains(line, "Too many"))) {
        kind = OVERLOADED;
        for (const char *word : {"hrottl", "symlink", "Re-Making", "Server error", "No space"})
            if (Contains(line, word)) kind = MAINTAINED;
    } else if (code == 500 || (code == 502 && Contains(line, "limit reached")) ||
               WildMatch(line, "502 Too much downl*", 0))
        kind = LIMIT;

    if (kind == MAINTAINED) return E_SERVER_MAINTAINED;
    if (kind == OTHER) {
        if (!moreProxies) return E_NNTP_REFUSED;
        LogMessage(log, "NNTP connect refused: %s\n", line);
        return 1;
    }
    if (kind == LIMIT) {
        if (firstConnection) {
            LogMessage(log, "This is our first connection to this server. Assuming the server is overloaded "
                            "rather than that we reached the maximum allowed number of connections.\n");
        } else if (moreProxies) {
            LogMessage(log, "NNTP connect refused (limit exceeded?): %s\n", line);
            return 1;
        } else {
            return E_TOO_MANY_CONNECTIONS;
        }
    }
    *keepAliveMark = 1;
    return E_SERVER_OVERLOADED;
}

namespace {

// What one attempt of ConnectServer ends with besides E_OK and a failure.
enum { ATTEMPT_NEXT_PROXY = 1, ATTEMPT_AGAIN = 2 };

// One ConnectServer call: its arguments and what its attempts share.
struct tConnecting {
    tNntp *nntp;
    tServer *server;
    tServerDynamic *dyn;  // the server's statistics (a scratch record for a server without one)
    int pingAllowed;
    int timeout;
    int cancelSocket;
    time_t start;
    int proxyIndex = 0;   // which proxy (or chain) of the server the attempt goes through
    int eofRetried = 0;   // a connection closed too early has been tried again
    int authRetries = 0;  // logins repeated after a 503 answer
};

// The time limits of one attempt, in seconds.
struct tConnectTimeouts {
    int tcp;
    int welcome;
};

void LogNextProxy(tNntp *nntp) {
    if (nntp->server->privateProxy.array.used > 0)
        LogMessage(nntp->log, "Trying next private proxy for server.\n");
    else
        LogMessage(nntp->log, "Trying next proxy from group %d\n", nntp->server->url.proxyGroup);
}

// Logs the proxy, or the chain of two, an attempt goes through.
void LogProxy(tNntp *nntp, const tUrl *proxy) {
    char text[600];
    char text2[600];
    FormatProxy(nntp, proxy, text, sizeof text);
    if (proxy->next) {
        FormatProxy(nntp, proxy->next, text2, sizeof text2);
        LogMessage(nntp->log, "Using proxychain %s -> %s\n", text, text2);
    } else {
        LogMessage(nntp->log, "Using proxy %s\n", text);
    }
}

// The TCP and welcome time-outs of an attempt (logged): the caller's
// timeout (-1: no limit for TCP, 180 seconds for the welcome), lengthened
// for a server with extraConnectTime.
tConnectTimeouts ConnectTimeouts(const tConnecting *c) {
    tConnectTimeouts t{c->timeout, c->timeout < 0 ? 180 : c->timeout};
    if (c->server->extraConnectTime > 0) {
        int extended = 360 + 180 * (c->server->extraConnectTime - 1);
        if (c->timeout < 0)
            t.welcome = extended;
        else if (c->timeout < 360)
            t.welcome = t.tcp = extended;
    }
    char tcp[64];
    char welcome[64];
    Duration(tcp, sizeof tcp, t.tcp);
    Duration(welcome, sizeof welcome, t.welcome);
    LogMessage(c->nntp->log, "Connecting: TCP timeout %s, welcome timeout %s.\n", tcp, welcome);
    return t;
}

// Counts what a direct connection learnt of the server's name (known: the
// address remembered before, address: the IPv4 address now, used: the
// address connected to, "" when none) and remembers the address.
void RecordResolution(tConnecting *c, uint32_t known, uint32_t address, const char *used, int sock) {
    tNntp *nntp = c->nntp;
    tServerDynamic *dyn = c->dyn;
    char dotted[16];
    if (address != 0 && address == known) {
        LogMessage(nntp->log, "IP address is still the same.\n");
    } else if (address != 0 || used[0]) {
        // An IPv6 address (used without address) counts as resolved but is
        // not remembered: the store keeps IPv4.
        dyn->okResolves++;
        dyn->okResolvesSinceLastFailed++;
        dyn->failedResolvesSinceLastOk = 0;
        dyn->okResolveLastTime = (int32_t)c->start;
        LogMessage(nntp->log, "IP address resolved to %s\n", address != 0 ? AddressText(address, dotted) : used);
    } else {
        dyn->failedResolves++;
        dyn->failedResolvesSinceLastOk++;
        dyn->okResolvesSinceLastFailed = 0;
        LogMessage(nntp->log, "IP address did not resolve.\n");
    }
    dyn->ipAddr = address;
    // The address actually connected to, when it is not the one just named
    // (another address of the name, or an IPv6 one).
    if (sock >= 0 && used[0] && (address == 0 || strcmp(used, AddressText(address, dotted)) != 0))
        LogMessage(nntp->log, "Connected to address %s.\n", used);
}

// Opens a TCP connection to the server through proxy (or directly) within
// tcpTimeout seconds. A direct connection starts from the server's
// remembered address and records what its name resolved to. Returns the
// socket, or -1 with the socket error in *error.
int OpenTcp(tConnecting *c, const tUrl *proxy, int tcpTimeout, int *error) {
    tNntp *nntp = c->nntp;
    tServer *server = c->server;
    bool viaProxy = RealProxy(proxy);
    // The remembered address is the server's, so it serves only a direct
    // connection.
    uint32_t known = c->dyn->ipAddr;
    if (known) {
        char dotted[16];
        LogMessage(nntp->log, "IP address is already known as %s\n", AddressText(known, dotted));
    } else {
        LogMessage(nntp->log, "IP address is still unknown.\n");
    }
    tConnectRequest request{};
    request.host = server->url.host ? server->url.host : "";
    request.port = server->url.port;
    request.timeout = tcpTimeout;
    request.cancelSocket = c->cancelSocket;
    request.trace = TraceToLog;
    request.traceContext = nntp->log;
    request.addressFilter = AddressFilter;
    request.addressFilterContext = nntp;
    uint32_t address = known;
    request.cachedAddress = viaProxy ? nullptr : &address;
    char used[SOCK_ADDRESS_TEXT] = "";
    request.usedAddress = used;
    const char *prefix = nntp->log ? nntp->log->prefix : nullptr;
    if (nntp->log) nntp->log->prefix = nullptr;
    int sock = ChainConnect(proxy, &request);
    *error = sock < 0 ? SockLastError() : 0;
    if (nntp->log) nntp->log->prefix = prefix;
    if (!viaProxy) RecordResolution(c, known, address, used, sock);
    return sock;
}

// The failure a TCP connect error gives; *next when another proxy may fare
// better (and there is one).
tDiag TcpFailureDiag(int error, bool viaProxy, bool moreProxies, bool *next) {
    *next = false;
    if (error == WSAHOST_NOT_FOUND || error == EPROXY_HOST_NOT_FOUND) return E_HOST_NOT_FOUND;
    if (error == WSAECONNREFUSED || error == EPROXY_REFUSED) {
        *next = moreProxies;
        return E_TCP_REFUSED;
    }
    if (error == WSAETIMEDOUT || error == WSAEHOSTUNREACH || error == EPROXY_HOST_UNREACHABLE ||
        error == EPROXY_NETWORK_UNREACHABLE)
        return E_HOST_UNREACHABLE;
    if (error == EPROXY_NOT_ALLOWED || error == EPROXY_IMMEDIATE_SYNTAX || (error == ESOCK_ASYNC_CONNECT && viaProxy))
        *next = moreProxies;
    return E_HOST_UNREACHABLE;
}

// After a TCP failure with result, pings the host (when the caller allows
// it and the name resolves on this computer) to tell an unreachable host
// (E_HOST_UNREACHABLE) from one that answers but refused (E_TCP_REFUSED).
// Returns the failure to report.
tDiag PingHost(tConnecting *c, const tUrl *proxy, tDiag result) {
    tNntp *nntp = c->nntp;
    if (!c->pingAllowed || result == E_HOST_NOT_FOUND) return result;
    const char *host = c->server->url.host ? c->server->url.host : "";
    // A proxy that resolves the name itself was chosen so that the name
    // never reaches this computer's resolver: no ping then.
    const tUrl *lastHop = proxy;
    while (lastHop->next && RealProxy(lastHop->next)) lastHop = lastHop->next;
    if (ProxyResolvesRemotely(lastHop->scheme)) {
        LogMessage(nntp->log, "Not pinging %s: its name is resolved by the proxy only.\n", host);
        return result;
    }
    if (ShutdownRequested()) return FailWithLog(nntp, E_SHUTDOWN, "Shutdown when pinging server");
    if (Ping(host, verbose, PingReport, nntp->log) != 0) {
        int pingError = SockLastError();
        c->dyn->failedPings++;
        LogMessage(nntp->log, "Ping %s failed: %s.\n", host, ProxyErrorText(pingError));
        return E_HOST_UNREACHABLE;
    }
    c->dyn->okPings++;
    return E_TCP_REFUSED;
}

// Judges a failed TCP connection (error: the socket error): the failure, or
// ATTEMPT_NEXT_PROXY.
int TcpFailed(tConnecting *c, const tUrl *proxy, int error, bool moreProxies) {
    tNntp *nntp = c->nntp;
    tServerDynamic *dyn = c->dyn;
    dyn->failedTcpConnects++;
    if (verbose) LogMessage(nntp->log, "Error %d (%s) on connect.\n", error, ProxyErrorText(error));
    if (dyn->ipAddr) {
        LogMessage(nntp->log, "Will not use resolved IP address next time.\n");
        dyn->ipAddr = 0;
    }
    if (error == ESOCK_CANCELLED)
        return FailWithLog(nntp, CancelDiag(c->cancelSocket), "Connecting to %s cancelled", Name(nntp));
    if (error == ESOCK_FORBIDDEN_IP) {
        LogMessage(nntp->log, "TCP connection to %s failed: %s.\n", Name(nntp), DiagText(E_FORBIDDEN_IP));
        return SetDiag(nntp, E_FORBIDDEN_IP, nullptr);
    }
    bool next = false;
    tDiag result = TcpFailureDiag(error, RealProxy(proxy), moreProxies, &next);
    LogMessage(nntp->log, "TCP connection to %s failed: %s.\n", Name(nntp), ProxyErrorText(error));
    SetDiag(nntp, result, ProxyErrorText(error));
    if (next) {
        LogNextProxy(nntp);
        return ATTEMPT_NEXT_PROXY;
    }
    return PingHost(c, proxy, result);
}

// The proxy/TCP step of an attempt: the connection to the server through
// proxy (or directly). E_OK with the socket in *sock, ATTEMPT_NEXT_PROXY or
// a failure.
int ConnectTransport(tConnecting *c, const tUrl *proxy, bool moreProxies, int tcpTimeout, int *sock) {
    int error = 0;
    *sock = OpenTcp(c, proxy, tcpTimeout, &error);
    if (*sock < 0) return TcpFailed(c, proxy, error, moreProxies);
    c->dyn->okTcpConnects++;
    char text[64];
    Duration(text, sizeof text, time(nullptr) - c->start);
    LogMessage(c->nntp->log, "TCP connection obtained in %s.\n", text);
    return E_OK;
}

// A connection that closed (or failed) during the welcome or the login
// (rc: the failure; when: "on connect" or "during authentication"): a
// cancellation ends the connecting; the first such close closes the socket
// and asks for ATTEMPT_AGAIN; a second one gives E_CONNECT_EOFS.
int ClosedEarly(tConnecting *c, int rc, const char *when) {
    tNntp *nntp = c->nntp;
    if (rc == E_SHUTDOWN || rc == E_CLIENT_DISCONNECTED) return rc;
    if (!c->eofRetried) {
        c->eofRetried = 1;
        LogMessage(nntp->log, "Unexpected close %s, one more try.\n", when);
        NntpCloseSocket(nntp);
        return ATTEMPT_AGAIN;
    }
    KeepAliveMark(nntp);
    return SetDiag(nntp, E_CONNECT_EOFS, nullptr);
}

// A login refused with code: the first three 503 answers close the socket
// and ask for ATTEMPT_AGAIN; else E_BAD_AUTH.
int LoginRefused(tConnecting *c, int code) {
    if (code == 503 && c->authRetries < 3) {
        c->authRetries++;
        NntpCloseSocket(c->nntp);
        return ATTEMPT_AGAIN;
    }
    return E_BAD_AUTH;
}

// AUTHINFO USER and PASS with the login of the server's URL. E_OK,
// ATTEMPT_AGAIN (the socket closed) or a failure.
int Authenticate(tConnecting *c) {
    tNntp *nntp = c->nntp;
    tServer *server = c->server;
    const char *login = server->url.login;
    const char *password = server->url.password ? server->url.password : "";
    char command[AUTH_LINE_SIZE];
    char line[LINE_SIZE];

    if (FormatBounded(command, sizeof command, "AUTHINFO USER %s\r\n", login) < 0)
        return SetDiag(nntp, E_BUFFER_TOO_SMALL, nullptr);
    int rc = SendCommand(nntp, command);
    if (rc >= 0) rc = ReadResponseLine(nntp, line, sizeof line, 60, c->cancelSocket, "AUTHINFO USER response");
    if (rc < 0) return ClosedEarly(c, rc, "during authentication");
    int code = ReplyCode(line);
    if (code != 381) {
        (void)StrTrimEnd(line);
        LogMessage(nntp->log, "AUTHINFO USER %s failed: %s\n", login, line);
        SetDiag(nntp, E_BAD_AUTH, line);
        return LoginRefused(c, code);
    }
    if (FormatBounded(command, sizeof command, "AUTHINFO PASS %s\r\n", password) < 0)
        return SetDiag(nntp, E_BUFFER_TOO_SMALL, nullptr);
    if ((rc = SendCommand(nntp, command)) < 0) return ClosedEarly(c, rc, "during authentication");
    for (int answers = 0;; answers++) {
        rc = ReadResponseLine(nntp, line, sizeof line, 60, c->cancelSocket, "AUTHINFO PASS response");
        if (rc < 0) return ClosedEarly(c, rc, "during authentication");
        code = ReplyCode(line);
        if (code == 281) return E_OK;
        (void)StrTrimEnd(line);
        // The password is not written to the log; the login names the attempt.
        LogMessage(nntp->log, "AUTHINFO PASS %s failed: %s\n", login, line);
        if (server->ignoreLoginFailure) {
            LogMessage(nntp->log, "Ignoring login failure as requested.\n");
            return E_OK;
        }
        if (strncmp(line, "waiting", 7) == 0 && answers < 8) continue;
        SetDiag(nntp, E_BAD_AUTH, line);
        return LoginRefused(c, code);
    }
}

// Reads the welcome line into line (size bytes), passing over up to 100
// lines without a reply code; *code gets its code. Returns the read's result.
int ReadWelcome(tConnecting *c, int timeout, char *line, int size, int *code) {
    for (int lines = 0;; lines++) {
        int rc = ReadResponseLine(c->nntp, line, size, timeout, c->cancelSocket, "server welcome");
        if (rc < 0) return rc;
        *code = ReplyCode(line);
        if (*code >= 0 || lines >= 100) return rc;
    }
}

// A refused welcome line (code: its reply code): ATTEMPT_NEXT_PROXY (the
// socket closed) or the failure ClassifyWelcome gives.
int WelcomeRefused(tConnecting *c, int code, const char *line, bool moreProxies) {
    tNntp *nntp = c->nntp;
    tServer *server = c->server;
    AddBanner(&c->dyn->failedBanners, line);
    int mark = 0;
    int firstConnection;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        firstConnection = server->connections <= 1;
    }
    int verdict = ClassifyWelcome(line, firstConnection, moreProxies, &mark, nntp->log);
    if (verdict == 1) {
        NntpCloseSocket(nntp);
        LogNextProxy(nntp);
        return ATTEMPT_NEXT_PROXY;
    }
    if (mark) KeepAliveMark(nntp);
    tDiag result = SetDiag(nntp, verdict, line[0] ? line : nullptr);
    LogMessage(nntp->log, "NNTP connect refused: %s\n", line);
    if (code == 0) LogJunk(nntp, c->cancelSocket);
    return result;
}

// The welcome step on the new connection: the welcome line (not awaited
// from a blindLogin server), then the login when the server's URL has one.
// E_OK, ATTEMPT_NEXT_PROXY, ATTEMPT_AGAIN or a failure.
int Welcome(tConnecting *c, int welcomeTimeout, bool moreProxies) {
    tNntp *nntp = c->nntp;
    tServer *server = c->server;
    if (server->blindLogin) {
        LogMessage(nntp->log, "Not waiting for welcome message.\n");
        return E_OK;
    }
    char line[LINE_SIZE];
    int code = 0;
    int rc = ReadWelcome(c, welcomeTimeout, line, sizeof line, &code);
    if (rc < 0) return ClosedEarly(c, rc, "on connect");
    (void)StrTrimEnd(line);
    if (code != 200 && code != 201) return WelcomeRefused(c, code, line, moreProxies);
    server->flags |= code == 200 ? SF_WELCOME_200 : SF_WELCOME_201;
    LogMessage(nntp->log, "%s\n", line);
    AddBanner(&c->dyn->okBanners, line);
    if (tDiag tls = UpstreamStartTls(nntp, welcomeTimeout, c->cancelSocket); tls != E_OK) return tls;
    if (!server->url.login || !server->url.login[0]) return E_OK;
    return Authenticate(c);
}

// One attempt through the proxy (or chain) at c->proxyIndex: E_OK (the
// conversation is connected), ATTEMPT_NEXT_PROXY, ATTEMPT_AGAIN or a
// failure.
int ConnectAttempt(tConnecting *c) {
    tNntp *nntp = c->nntp;
    tServer *server = c->server;
    if (ShutdownRequested()) return FailWithLog(nntp, E_SHUTDOWN, "Shutdown when connecting to server");
    tUrl hops[2];
    tUrl more[2];
    const tUrl *proxy = ServerProxyAt(server->servers, server, c->proxyIndex, hops);
    if (!proxy && c->proxyIndex == 0)
        return FailWithLog(nntp, E_BAD_PROXY_ID, "Server %s references inexisting proxy id %d", Name(nntp),
                           server->url.proxyGroup);
    if (!proxy) {
        LogMessage(nntp->log, "No other proxies for server %s, considering as unreachable.\n", Name(nntp));
        return SetDiag(nntp, E_HOST_UNREACHABLE, "All proxies refused connection");
    }
    bool moreProxies = ServerProxyAt(server->servers, server, c->proxyIndex + 1, more) != nullptr;
    if (RealProxy(proxy)) LogProxy(nntp, proxy);
    tConnectTimeouts timeouts = ConnectTimeouts(c);
    int sock = -1;
    int rc = ConnectTransport(c, proxy, moreProxies, timeouts.tcp, &sock);
    if (rc != E_OK) return rc;
    SetSocket(nntp, sock);
    if ((rc = UpstreamTlsBegin(nntp, timeouts.welcome, c->cancelSocket)) != E_OK) return rc;
    return Welcome(c, timeouts.welcome, moreProxies);
}

// Ends a successful ConnectServer: logged, counted, the server no longer
// failing.
tDiag Connected(tConnecting *c) {
    char text[64];
    Duration(text, sizeof text, time(nullptr) - c->start);
    LogMessage(c->nntp->log, "Connected to %s in %s.\n", Name(c->nntp), text);
    MarkServerFailed(c->server, 0);
    c->dyn->okNntpConnects++;
    c->dyn->connectFirstFailedAfterLastOk = 0;
    SetDiag(c->nntp, E_OK, "Ok");
    return E_OK;
}

// Ends a failed ConnectServer with result: the socket closed, logged,
// counted, the server marked failed now.
tDiag NotConnected(tConnecting *c, tDiag result) {
    NntpCloseSocket(c->nntp);
    char text[64];
    Duration(text, sizeof text, time(nullptr) - c->start);
    LogMessage(c->nntp->log, "Could not connect to %s after %s.\n", Name(c->nntp), text);
    MarkServerFailed(c->server, time(nullptr));
    c->dyn->failedNntpConnects++;
    if (c->dyn->connectFirstFailedAfterLastOk == 0) c->dyn->connectFirstFailedAfterLastOk = (int32_t)c->start;
    return result;
}

}  // namespace

tDiag ConnectServer(tNntp *nntp, int pingAllowed, int timeout, int cancelSocket) {
    tServerDynamic scratch;  // statistics of a server without a record go nowhere
    tServerDynamic *dyn = nntp->server->dynamic ? nntp->server->dynamic : &scratch;
    tConnecting c{nntp, nntp->server, dyn, pingAllowed, timeout, cancelSocket, time(nullptr)};
    // Each attempt that asks for another either moves on to the next proxy
    // or repeats once (a close, a 503 to the login); a spare connection of
    // the server that turned up meanwhile does as well.
    for (int attempt = 0;; attempt++) {
        if (attempt > 0 && UseSpare(nntp)) {
            LogMessage(nntp->log, "Found a spare NNTP connection.\n");
            return Connected(&c);
        }
        int rc = ConnectAttempt(&c);
        if (rc == E_OK) return Connected(&c);
        if (rc < 0) return NotConnected(&c, rc);
        if (rc == ATTEMPT_NEXT_PROXY) c.proxyIndex++;
    }
}

tDiag KeepAlive(tNntp *nntp) {
    if (!NntpConnected(nntp)) return SetDiag(nntp, E_LOST_KEEP_ALIVE, "Lost kept-alive server");
    char line[LINE_SIZE];
    int rc = SendCommand(nntp, "MODE READER\r\n");
    if (rc >= 0) rc = ReadResponse(nntp, line, sizeof line, 30, "MODE READER response");
    if (rc >= 0) {
        int code = ReplyCode(line);
        if (code == 200 || code == 201) {
            LogMessage(nntp->log, "Keep-alive ok (%d) for %s.\n", code, Name(nntp));
            return E_OK;
        }
        (void)StrTrimEnd(line);
        LogMessage(nntp->log, "Keep-alive for %s replied: %s\n", Name(nntp), line);
    }
    NntpCloseSocket(nntp);
    return SetDiag(nntp, E_LOST_KEEP_ALIVE, "Lost kept-alive server");
}

void Quit(tNntp *nntp) {
    if (!NntpConnected(nntp)) return;
    char line[LINE_SIZE];
    if (SendCommand(nntp, "QUIT\r\n") >= 0 && ReadResponse(nntp, line, sizeof line, 5, "QUIT response") >= 0) {
        int code = ReplyCode(line);
        if (code != 205 && code != 200 && code != 503 && code != 400) {
            (void)StrTrimEnd(line);
            LogMessage(nntp->log, "QUIT failed for %s: %s\n", Name(nntp), line);
        }
    }
    NntpCloseSocket(nntp);
}

tDiag QuitAndMarkFailed(tNntp *nntp, tDiag code, const char *text) {
    Quit(nntp);
    MarkServerFailed(nntp->server, time(nullptr));
    return SetDiag(nntp, code, text);
}

tDiag CloseAndMarkFailed(tNntp *nntp, tDiag code, const char *text) {
    NntpCloseSocket(nntp);
    MarkServerFailed(nntp->server, time(nullptr));
    return SetDiag(nntp, code, text);
}

void NntpMoveIn(tNntp *nntp, tNntp *donor) {
    if (NntpConnected(nntp)) SocketClose(nntp->sb.socket);
    tLog *log = nntp->log;
    tServerConnection *connection = nntp->connection;
    int reconnects = nntp->reconnects + 1;
    int noReconnect = nntp->noReconnect;
    memcpy(static_cast<void *>(nntp), donor, sizeof *nntp);
    nntp->log = log;
    nntp->connection = connection;
    nntp->reconnects = reconnects;
    nntp->noReconnect = noReconnect;
    SetSocket(donor, -1);
    SetDiag(nntp, E_OK, "Ok");
}

tDiag Reconnect(tNntp *nntp, int timeout, int cancelSocket, const tRequester *requester) {
    bool wasConnected = NntpConnected(nntp);
    if (wasConnected) {
        LogMessage(nntp->log, "Closing and reconnecting.\n");
        NntpCloseSocket(nntp);
    }
    if (nntp->noReconnect) return SetDiag(nntp, E_RECONNECT_DISABLED, nullptr);
    if (ShutdownRequested()) return FailWithLog(nntp, E_SHUTDOWN, "Shutdown when trying to reconnect");
    time_t lastFailed;
    {
        std::lock_guard<std::mutex> guard(nntp->server->lock);
        lastFailed = nntp->server->lastFailedConnectTime;
    }
    if (lastFailed != 0 && time(nullptr) - lastFailed < 60) {
        LogMessage(nntp->log, "Not attempting %sconnect, last failed tentative is too recent.\n",
                   wasConnected ? "re" : "");
        return SetDiag(nntp, E_FAILURE_TOO_RECENT, nullptr);
    }
    if (wasConnected && UseSpare(nntp)) {
        LogMessage(nntp->log, "Switching to a spare NNTP connection.\n");
        return E_OK;
    }
    tServerConnection *connection = nullptr;
    tDiag rc = RequestConnection(nntp->server, requester, nntp->log, timeout, cancelSocket, &connection);
    if (rc != E_OK) {
        LogMessage(nntp->log, "%sonnect failed: %s.\n", wasConnected ? "Rec" : "C", DiagText(rc));
        return SetDiag(nntp, rc, nullptr);
    }
    NntpMoveIn(nntp, &connection->nntp);
    ReleaseConnection(connection, 0);
    return E_OK;
}
