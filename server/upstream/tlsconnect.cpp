// TLS with upstream servers; see tlsconnect.h.
#include "server/upstream/tlsconnect.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>

#include "lib/log.h"
#include "lib/sock.h"
#include "lib/tls.h"
#include "lib/url.h"
#include "server/upstream/nntp.h"
#include "server/upstream/servers.h"

namespace {

// Guards both contexts and lastFailures.
std::mutex lock;
// "caFile\nfingerprint" -> context, for the rest of the process (never
// destroyed, so the contexts stay reachable to the end); guarded by lock.
std::map<std::string, tTlsContext *> &contexts = *new std::map<std::string, tTlsContext *>;
std::map<const tServer *, std::string> lastFailures;  // guarded by lock

const char *Name(const tServer *server) {
    // Falls back to "server" when there is no server or no display name, so log lines always name
    // something.
    return server && server->displayName ? server->displayName : "server";
}

const char *Text(const char *s) { return s ? s : ""; }

void KeepFailure(const tServer *server, const char *text) {
    std::lock_guard<std::mutex> guard(lock);
    // Empty text erases the entry, so a successful handshake clears the failure detail left by an
    // earlier attempt.
    if (text[0])
        lastFailures[server] = text;
    else
        lastFailures.erase(server);
}

// The context for server's trust settings, made on first use. Null with the
// detail in TlsLastDetail.
tTlsContext *ContextFor(const tServer *server) {
    // Null settings become empty strings, so null and empty trust settings share one key. Servers
    // with the same CA file and fingerprint share a context.
    std::string key = std::string(Text(server->tlsCaFile)) + "\n" + Text(server->tlsFingerprint);
    std::lock_guard<std::mutex> guard(lock);
    auto found = contexts.find(key);
    if (found != contexts.end()) return found->second;
    // The context is created under the lock, so two threads cannot make duplicates for one key. A
    // failed creation is not cached and is tried again on the next call.
    tTlsContext *context = TlsClientContextCreate(server->tlsCaFile, server->tlsFingerprint);
    if (context) contexts[key] = context;
    return context;
}

// Logs the detail and keeps it for UpstreamDiagText before setting the connection's diagnostic.
tDiag Fail(tNntp *nntp, tDiag code, const char *detail) {
    LogMessage(nntp->log, "TLS with %s failed: %s.\n", Name(nntp->server), detail);
    KeepFailure(nntp->server, detail);
    return SetDiag(nntp, code, detail);
}

}  // namespace

// An nntps URL means the handshake starts right after connecting. Other schemes rely on STARTTLS
// later.
bool UpstreamTlsAtOnce(const tServer *server) { return server->url.scheme == URL_NNTPS; }

tDiag UpstreamTlsBegin(tNntp *nntp, int timeout, int cancelSocket) {
    if (UpstreamTlsAtOnce(nntp->server)) return UpstreamTlsHandshake(nntp, timeout, cancelSocket);
    // STARTTLS with blindLogin is refused before any traffic, since the welcome it skips is needed
    // first.
    if (nntp->server->startTls && nntp->server->blindLogin)
        return Fail(nntp, E_TLS_NOT_OFFERED, "STARTTLS needs the welcome, which blindLogin skips");
    return E_OK;
}

tDiag UpstreamTlsHandshake(tNntp *nntp, int timeout, int cancelSocket) {
    tServer *server = nntp->server;
    tTlsContext *context = ContextFor(server);
    if (!context) return Fail(nntp, E_TLS_FAILED, TlsLastDetail());
    const char *host = Text(server->url.host);
    if (TlsConnect(context, nntp->sb.socket, host, server->url.port, timeout, cancelSocket) != 0) {
        int error = SockLastError();
        if (error == ESOCK_CANCELLED) {
            // A negative cancelSocket, or the process-wide cancel socket, means shutdown. Any
            // other socket means the client side went away.
            tDiag code = (cancelSocket < 0 || cancelSocket == CancelSocketGet()) ? E_SHUTDOWN : E_CLIENT_DISCONNECTED;
            LogMessage(nntp->log, "TLS handshake with %s cancelled.\n", Name(server));
            return SetDiag(nntp, code, nullptr);
        }
        // Errors in the certificate range, and fingerprint mismatches, are reported as
        // E_TLS_CERTIFICATE rather than as generic TLS failures.
        bool certificate = (error >= ETLS_CERT_EXPIRED && error <= ETLS_CERT_INVALID) || error == ETLS_FINGERPRINT;
        // Prefers the TLS library's detail, falling back to the text for the error code.
        const char *detail = TlsLastDetail()[0] ? TlsLastDetail() : ProxyErrorText(error);
        return Fail(nntp, certificate ? E_TLS_CERTIFICATE : E_TLS_FAILED, detail);
    }
    char description[128];
    LogMessage(nntp->log, "TLS with %s: %s%s.\n", Name(server), TlsDescribe(nntp->sb.socket, description, sizeof description),
               TlsResumed(nntp->sb.socket) ? ", session resumed" : "");
    KeepFailure(server, "");
    return E_OK;
}

tDiag UpstreamStartTls(tNntp *nntp, int timeout, int cancelSocket) {
    tServer *server = nntp->server;
    // Does nothing when STARTTLS is not configured or TLS is already running on the socket.
    if (!server->startTls || TlsOn(nntp->sb.socket)) return E_OK;
    char line[2048 + 1];
    int rc = SendCommand(nntp, "CAPABILITIES\r\n");
    if (rc >= 0) rc = ReadResponseLine(nntp, line, sizeof line, timeout, cancelSocket, "CAPABILITIES response");
    if (rc < 0) return rc;
    bool offered = false;
    // Only a 101 reply carries a list. Any other code leaves offered false, so the upgrade fails
    // as not offered.
    if (ReplyCode(line) == 101) {
        // The list ends with "."; a bounded number of lines.
        for (int lines = 0;; lines++) {
            rc = ReadResponseLine(nntp, line, sizeof line, timeout, cancelSocket, "CAPABILITIES list");
            if (rc < 0) return rc;
            if (strcmp(line, ".\r\n") == 0 || strcmp(line, ".\n") == 0) break;
            // The count is checked after the end test, so a list of up to 1001 lines is accepted.
            if (lines > 1000) return Fail(nntp, E_TLS_NOT_OFFERED, "Endless capability list");
            // Matches STARTTLS case-insensitively as a whole word, alone or followed by arguments.
            // "STARTTLSX" does not count.
            if (strncasecmp(line, "STARTTLS", 8) == 0 && (line[8] == '\r' || line[8] == '\n' || line[8] == ' '))
                offered = true;
        }
    }
    if (!offered) return Fail(nntp, E_TLS_NOT_OFFERED, SockErrorText(ETLS_NO_STARTTLS));
    rc = SendCommand(nntp, "STARTTLS\r\n");
    if (rc >= 0) rc = ReadResponseLine(nntp, line, sizeof line, timeout, cancelSocket, "STARTTLS response");
    if (rc < 0) return rc;
    // 382 is the only reply that lets the handshake proceed.
    if (ReplyCode(line) != 382) {
        // Drops the line ending and keeps at most 60 characters of the refusal for the diagnostic.
        line[strcspn(line, "\r\n")] = 0;
        char detail[NNTP_DIAG_TEXT];
        snprintf(detail, sizeof detail, "%s: %.60s", SockErrorText(ETLS_STARTTLS_REFUSED), line);
        return Fail(nntp, E_TLS_NOT_OFFERED, detail);
    }
    // Whatever came in clear after the answer is dropped: only what the
    // session protects counts.
    SockBufInit(&nntp->sb, nntp->sb.socket);
    return UpstreamTlsHandshake(nntp, timeout, cancelSocket);
}

char *UpstreamTlsLastFailure(const tServer *server, char *text, int size) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = lastFailures.find(server);
    // With no stored failure, text becomes an empty string. Otherwise the stored detail is copied
    // in, cut to size.
    snprintf(text, (size_t)size, "%s", found == lastFailures.end() ? "" : found->second.c_str());
    return text;
}

const char *UpstreamDiagText(const tServer *server, tDiag code, char *text, int size) {
    // For TLS codes, the stored per-server detail is used when present. Otherwise the generic
    // diagnostic text is returned.
    if ((code == E_TLS_FAILED || code == E_TLS_CERTIFICATE || code == E_TLS_NOT_OFFERED) && server &&
        UpstreamTlsLastFailure(server, text, size)[0])
        return text;
    return DiagText(code);
}
