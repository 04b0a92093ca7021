// TLS over the socket layer's sockets; see tls.h.
#include "lib/tls.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/diag.h"
#include "lib/sock.h"

// Shared state for every connection made from one SSL_CTX, created by NewContext and filled by
// TlsClientContextCreate or TlsServerContextCreate; TlsContextRelease frees the stored sessions,
// the SSL_CTX and the struct.
struct tTlsContext {
    SSL_CTX *ctx = nullptr;
    bool server = false;
    // Set only by TlsClientContextCreate after TlsParseFingerprint succeeds; VerifyCallback and
    // TlsConnect both switch on it.
    bool pinned = false;                            // fingerprint replaces the usual checks
    unsigned char fingerprint[TLS_FINGERPRINT_SIZE]{};
    std::mutex lock;                                // guards sessions
    // Each value holds one session reference that the map owns: NewSession frees the previous
    // value before replacing it, and TlsContextRelease frees all values.
    std::map<std::string, SSL_SESSION *> sessions;  // "host:port" -> last session received
};

namespace {

// One socket's TLS session.
struct tTlsConn {
    // Owned by this struct and freed in FreeConn; the SSL in turn owns the BIO set on it in
    // NewConn.
    SSL *ssl = nullptr;
    tTlsContext *context = nullptr;
    // Left empty for server connections, so NewSession keeps no session for them.
    std::string sessionKey;  // client: where new sessions are kept
    int verifyError = 0;     // first verification failure (X509_V_ERR_...), 0 = none
    char subject[256] = "";  // subject of the certificate that failed, or of the server's
};

// The socket -> session table. A slot is set after a successful handshake
// and cleared before the socket is closed, by the thread owning the socket.
constexpr int TLS_MAX_SOCKETS = 65536;
// Indexed by socket number; ConnOf and TlsEnd reject numbers outside [0, TLS_MAX_SOCKETS), and
// NewConn refuses them before a handshake, so no index ever goes out of range.
std::atomic<tTlsConn *> table[TLS_MAX_SOCKETS];

// Per thread, so a failure described on one thread is never overwritten by another; the public
// entry points reset it to "" before they start.
thread_local char lastDetail[TLS_DETAIL_SIZE];

// Loads with acquire so that a connection published with a release store by TlsConnect or
// TlsAccept is seen fully built.
tTlsConn *ConnOf(int socket) {
    if (socket < 0 || socket >= TLS_MAX_SOCKETS) return nullptr;
    return table[socket].load(std::memory_order_acquire);
}

// Set once in Init; NewConn stores the tTlsConn under it, and VerifyCallback and NewSession read
// it back from the SSL inside OpenSSL callbacks.
int connIndex = -1;  // SSL ex_data index of the tTlsConn
std::once_flag initOnce;

void Init() {
    // call_once makes concurrent first calls safe and gives every later caller the same index.
    std::call_once(initOnce, [] {
        OPENSSL_init_ssl(0, nullptr);
        connIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
}

void Detail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Detail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Output longer than TLS_DETAIL_SIZE - 1 characters is cut off, and the result always ends in
    // a NUL.
    vsnprintf(lastDetail, sizeof lastDetail, format, args);
    va_end(args);
}

// The reason of OpenSSL's oldest queued error ("" when none); empties the queue.
const char *OpenSslReason(char *text, size_t size) {
    // Only the oldest error is described; ERR_clear_error then drops the rest, so a later
    // SSL_get_error or reason is not confused by older entries.
    unsigned long e = ERR_get_error();
    text[0] = '\0';
    if (e != 0) {
        const char *reason = ERR_reason_error_string(e);
        if (reason)
            snprintf(text, size, "%s", reason);
        else
            ERR_error_string_n(e, text, size);
    }
    ERR_clear_error();
    return text;
}

// Writes the name as one RFC 2253 line into text, cut off at size; text stays "" for a null name
// or when the memory BIO cannot be made.
void NameText(X509_NAME *name, char *text, size_t size) {
    text[0] = '\0';
    if (!name) return;
    BIO *mem = BIO_new(BIO_s_mem());
    if (!mem) return;
    if (X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253) >= 0) {
        char *data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        // The memory BIO's data carries no NUL, so the %.*s precision bounds the copy to n bytes.
        if (n > 0) snprintf(text, size, "%.*s", (int)n, data);
    }
    BIO_free(mem);
}

// ---- The transport: the socket without blocking and without SIGPIPE ----

int BioWrite(BIO *bio, const char *data, int size) {
    // Clearing the retry flags first means OpenSSL sees a retry only when this call actually hit
    // EAGAIN.
    BIO_clear_retry_flags(bio);
    int fd = (int)BIO_get_fd(bio, nullptr);
    for (;;) {
        // MSG_DONTWAIT keeps this send from blocking even though the socket stays in blocking mode
        // for its owner, and MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error in
        // place of a SIGPIPE.
        ssize_t n = send(fd, data, (size_t)size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return (int)n;
        if (errno == EINTR) continue;
        // With the retry flag set, SSL_get_error reports SSL_ERROR_WANT_WRITE, and the caller
        // waits in WaitFor before repeating the call.
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int BioRead(BIO *bio, char *data, int size) {
    BIO_clear_retry_flags(bio);
    int fd = (int)BIO_get_fd(bio, nullptr);
    for (;;) {
        ssize_t n = recv(fd, data, (size_t)size, MSG_DONTWAIT);
        // recv returning 0 is the peer's end of stream; the EOF flag tells OpenSSL so, which
        // SSL_OP_IGNORE_UNEXPECTED_EOF (set in NewContext) turns into a normal end of stream.
        if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        if (n >= 0) return (int)n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

BIO_METHOD *bioMethod = nullptr;
std::once_flag bioOnce;

// A socket BIO whose transfers never block: waits are ours (poll), bounded
// and cancellable.
BIO *NewBio(int socket) {
    // The method is built once for the process. If BIO_meth_new fails, bioMethod stays null and
    // every NewBio returns null, which NewConn reports as ETLS_SETUP.
    std::call_once(bioOnce, [] {
        const BIO_METHOD *base = BIO_s_socket();
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "mergator socket");
        if (!m) return;
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        // Only read and write are replaced. Control, create and destroy come from the standard
        // socket BIO, so BIO_set_fd and BIO_get_fd work as usual.
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        bioMethod = m;
    });
    if (!bioMethod) return nullptr;
    BIO *bio = BIO_new(bioMethod);
    // BIO_NOCLOSE leaves the descriptor open when the SSL and its BIO are freed; the socket's
    // owner closes it.
    if (bio) BIO_set_fd(bio, socket, BIO_NOCLOSE);
    return bio;
}

// Waits for events on socket within the deadline (negative: none), watching
// cancelSocket. 0, or -1 with ESOCK_TIMEOUT or ESOCK_CANCELLED.
int WaitFor(int socket, short events, std::chrono::steady_clock::time_point deadline, bool limited,
            int cancelSocket) {
    for (;;) {
        int ms = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            // Clamps the remaining time to poll's int range: a deadline already passed gives 0
            // (one non-blocking check), and one more than about 24.8 days away gives 0x7fffffff
            // ms.
            ms = left.count() < 0 ? 0 : left.count() > 0x7fffffff ? 0x7fffffff : (int)left.count();
        }
        // The second entry is passed to poll only when cancelSocket >= 0, so its contents do not
        // matter otherwise.
        struct pollfd p[2] = {{socket, events, 0}, {cancelSocket, CANCEL_EVENTS, 0}};
        // EINTR restarts the loop, and ms is computed again from the same deadline, so signals do
        // not stretch the total wait.
        int n = poll(p, cancelSocket >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return SockFail(ESOCK_TIMEOUT);
        // Cancellation is checked before the socket's own readiness, so a cancelled wait fails
        // even when socket became ready at the same time.
        if (n > 0 && cancelSocket >= 0 && p[1].revents != 0) return SockFail(ESOCK_CANCELLED);
        return 0;  // ready, or an error the next transfer reports
    }
}

// One deadline fixed at construction: every wait inside one Handshake, TlsRecv or TlsSend call
// shares it, so retries do not restart the clock.
struct tWaitLimit {
    bool limited;
    std::chrono::steady_clock::time_point deadline;
    // A negative value means no limit, and deadline is then never read by WaitFor.
    explicit tWaitLimit(int milliseconds) : limited(milliseconds >= 0) {
        if (limited) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    }
};

// The error of a failed SSL call whose result is r: -1 after waiting when
// the call is to be repeated (returns 1), or -1 with the last socket error
// set (returns -1); 0 for the end of the stream.
int AfterFailure(SSL *ssl, int r, int socket, const tWaitLimit &limit, int cancelSocket) {
    // Callers reset errno and OpenSSL's error queue before the SSL call, so the SSL_ERROR_SYSCALL
    // case reads an errno set by that call.
    int e = SSL_get_error(ssl, r);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        // A wait failure leaves ESOCK_TIMEOUT or ESOCK_CANCELLED as the last socket error, and -1
        // stops the caller's loop.
        if (WaitFor(socket, POLLIN, limit.deadline, limit.limited, cancelSocket) < 0) return -1;
        return 1;
    case SSL_ERROR_WANT_WRITE:
        if (WaitFor(socket, POLLOUT, limit.deadline, limit.limited, cancelSocket) < 0) return -1;
        return 1;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return 0;
    case SSL_ERROR_SYSCALL: {
        int err = errno;
        ERR_clear_error();
        // Reached when BioRead saw recv return 0 and OpenSSL still reports a system error; this is
        // reported as the end of the stream, as a closing alert would be.
        if (err == 0) return 0;  // the connection ended without the closing alert
        SockFail(SockErrorFromErrno(err));
        return -1;
    }
    default: {
        char reason[200];
        Detail("%s", OpenSslReason(reason, sizeof reason));
        SockFail(ETLS_PROTOCOL);
        return -1;
    }
    }
}

int VerifyCallback(int ok, X509_STORE_CTX *store) {
    // Finds this connection through the SSL that OpenSSL stores in the store context; without a
    // tTlsConn (not one of ours) OpenSSL's own verdict stands.
    SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
    tTlsConn *conn = ssl ? (tTlsConn *)SSL_get_ex_data(ssl, connIndex) : nullptr;
    if (!conn) return ok;
    // Only the first failure and the subject of the certificate that caused it are kept, so the
    // report names the deepest problem met first rather than its follow-up errors.
    if (!ok && conn->verifyError == 0) {
        conn->verifyError = X509_STORE_CTX_get_error(store);
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
        NameText(cert ? X509_get_subject_name(cert) : nullptr, conn->subject, sizeof conn->subject);
    }
    // A pinned fingerprint is checked after the handshake instead.
    return conn->context->pinned ? 1 : ok;
}

// OpenSSL calls this for each new session ticket on a client connection; sessions that cannot be
// resumed are ignored and return 0, so OpenSSL keeps its own reference.
int NewSession(SSL *ssl, SSL_SESSION *session) {
    tTlsConn *conn = (tTlsConn *)SSL_get_ex_data(ssl, connIndex);
    if (!conn || conn->sessionKey.empty() || !SSL_SESSION_is_resumable(session)) return 0;
    std::lock_guard<std::mutex> guard(conn->context->lock);
    // operator[] creates a null slot for a new key, so the free below runs only when an older
    // session for the same host and port is replaced.
    SSL_SESSION *&slot = conn->context->sessions[conn->sessionKey];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
    // A return of 1 leaves OpenSSL's reference with the map; it is freed when replaced or in
    // TlsContextRelease.
    return 1;  // the reference is ours now
}

// Builds the settings shared by client and server contexts; on failure it returns null with
// ETLS_SETUP and the OpenSSL reason in the detail.
tTlsContext *NewContext(bool server) {
    Init();
    tTlsContext *context = new tTlsContext;
    context->server = server;
    context->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!context->ctx) {
        char reason[200];
        Detail("Cannot create a TLS context: %s", OpenSslReason(reason, sizeof reason));
        delete context;
        SockFail(ETLS_SETUP);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context->ctx, TLS1_2_VERSION);
    // Partial writes let SSL_write_ex report each part written, so TlsSend advances its offset. A
    // moving write buffer lets a repeated write pass a different address holding the same bytes.
    SSL_CTX_set_mode(context->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that closes without the closing alert ends the stream as in clear.
    SSL_CTX_set_options(context->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Read-ahead lets OpenSSL take more bytes from the socket than the current record needs;
    // TlsPending checks SSL_has_pending so that those buffered bytes are not left waiting for a
    // poll.
    SSL_CTX_set_read_ahead(context->ctx, 1);
    return context;
}

// format holds one %s for what. For example, "Cannot read the CA file %s" with "ca.pem" and an
// OpenSSL reason R gives "Cannot read the CA file ca.pem: R". The context is released, so callers
// return this result directly.
tTlsContext *FailContext(tTlsContext *context, const char *format, const char *what) {
    char reason[200];
    OpenSslReason(reason, sizeof reason);
    char text[TLS_DETAIL_SIZE];
    snprintf(text, sizeof text, format, what);
    Detail("%s%s%s", text, reason[0] ? ": " : "", reason);
    TlsContextRelease(context);
    SockFail(ETLS_SETUP);
    return nullptr;
}

// The code and description of a failed client verification.
int VerifyFailure(tTlsConn *conn, const char *host) {
    // Maps the X509 error recorded by VerifyCallback (or from SSL_get_verify_result) to an ETLS_
    // code and writes a detail naming the certificate's subject; the caller passes the code to
    // SockFail.
    int v = conn->verifyError;
    const char *s = conn->subject[0] ? conn->subject : "(no subject)";
    switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        Detail("Server certificate has expired: %s", s);
        return ETLS_CERT_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        Detail("Server certificate is not yet valid: %s", s);
        return ETLS_CERT_NOT_YET_VALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        Detail("Server certificate is not for %s: %s", host, s);
        return ETLS_CERT_WRONG_NAME;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        Detail("Server certificate is self-signed (unknown issuer): %s", s);
        return ETLS_CERT_UNKNOWN_ISSUER;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        Detail("Server certificate has an unknown issuer: %s", s);
        return ETLS_CERT_UNKNOWN_ISSUER;
    default:
        Detail("Server certificate failed verification (%s): %s", X509_verify_cert_error_string(v), s);
        return ETLS_CERT_INVALID;
    }
}

// Drives SSL_do_handshake to its end within seconds. 0 or -1 (the last
// socket error set; for a TLS fault the detail too).
int Handshake(SSL *ssl, int socket, int seconds, int cancelSocket) {
    // Seconds become milliseconds, capped so the product cannot overflow int: 5 gives 5000 ms,
    // 3000000 gives 2000000000 ms, and a negative value gives no limit.
    tWaitLimit limit(seconds < 0 ? -1 : seconds > 2000000 ? 2000000000 : seconds * 1000);
    for (;;) {
        // Clearing both before each attempt makes SSL_get_error and errno describe this attempt
        // only.
        ERR_clear_error();
        errno = 0;
        int r = SSL_do_handshake(ssl);
        if (r == 1) return 0;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (WaitFor(socket, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit.deadline, limit.limited,
                        cancelSocket) < 0) {
                Detail("TLS handshake: %s", SockErrorText(SockLastError()));
                return -1;
            }
            continue;
        }
        char reason[200];
        OpenSslReason(reason, sizeof reason);
        // A system error with errno set is a socket fault (for example a reset) and is reported
        // with that socket error rather than ETLS_HANDSHAKE.
        if (e == SSL_ERROR_SYSCALL && errno != 0) {
            int err = SockErrorFromErrno(errno);
            Detail("TLS handshake failed: %s", SockErrorText(err));
            return SockFail(err);
        }
        // With no OpenSSL reason, or an end of stream, the only cause left to report is that the
        // peer closed.
        if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || !reason[0])
            Detail("TLS handshake failed: the peer closed the connection");
        else
            Detail("TLS handshake failed: %s", reason);
        return SockFail(ETLS_HANDSHAKE);
    }
}

// Builds an SSL tied to socket through a non-blocking BIO and links it back to the tTlsConn
// through ex_data; the connection is not yet placed in the table.
tTlsConn *NewConn(tTlsContext *context, int socket) {
    // The table index and so the socket number must fit in [0, TLS_MAX_SOCKETS); otherwise no
    // handshake is tried.
    if (socket < 0 || socket >= TLS_MAX_SOCKETS) {
        Detail("TLS handshake failed: socket number %d too high", socket);
        SockFail(ETLS_SETUP);
        return nullptr;
    }
    tTlsConn *conn = new tTlsConn;
    conn->context = context;
    conn->ssl = SSL_new(context->ctx);
    BIO *bio = conn->ssl ? NewBio(socket) : nullptr;
    if (!bio) {
        char reason[200];
        Detail("Cannot start TLS: %s", OpenSslReason(reason, sizeof reason));
        if (conn->ssl) SSL_free(conn->ssl);
        delete conn;
        SockFail(ETLS_SETUP);
        return nullptr;
    }
    // The same BIO serves reading and writing; the SSL takes it over, so SSL_free in FreeConn
    // frees it too.
    SSL_set_bio(conn->ssl, bio, bio);
    // Must be set before the handshake, because VerifyCallback and NewSession find the connection
    // through it.
    SSL_set_ex_data(conn->ssl, connIndex, conn);
    return conn;
}

void FreeConn(tTlsConn *conn) {
    SSL_free(conn->ssl);
    delete conn;
}

// buf has room for the 16 bytes of an IPv6 address, so both inet_pton calls can use it.
bool IpLiteral(const char *host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

}  // namespace

// ---- Contexts ----

tTlsContext *TlsClientContextCreate(const char *caFile, const char *fingerprint) {
    lastDetail[0] = '\0';
    tTlsContext *context = NewContext(false);
    if (!context) return nullptr;
    // A fingerprint that fails to parse frees the context; a null or empty one leaves pinning off.
    if (fingerprint && fingerprint[0]) {
        if (TlsParseFingerprint(fingerprint, context->fingerprint) != 0)
            return FailContext(context, "Malformed SHA-256 fingerprint '%s'", fingerprint);
        context->pinned = true;
    }
    // A CA file replaces the system store rather than adding to it; the store is still loaded when
    // a fingerprint is pinned, though VerifyCallback then overrides its verdict.
    if (caFile && caFile[0]) {
        if (SSL_CTX_load_verify_locations(context->ctx, caFile, nullptr) != 1)
            return FailContext(context, "Cannot read the CA file %s", caFile);
    } else if (SSL_CTX_set_default_verify_paths(context->ctx) != 1) {
        return FailContext(context, "Cannot use the system's CA store%s", "");
    }
    SSL_CTX_set_verify(context->ctx, SSL_VERIFY_PEER, VerifyCallback);
    // OpenSSL keeps no sessions of its own; NewSession stores each one in the context's map, and
    // TlsConnect offers it again for the same host and port.
    SSL_CTX_set_session_cache_mode(context->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context->ctx, NewSession);
    return context;
}

tTlsContext *TlsServerContextCreate(const char *certFile, const char *keyFile) {
    lastDetail[0] = '\0';
    tTlsContext *context = NewContext(true);
    if (!context) return nullptr;
    // A null file name fails with "(none)" in the detail rather than reaching OpenSSL.
    if (!certFile || SSL_CTX_use_certificate_chain_file(context->ctx, certFile) != 1)
        return FailContext(context, "Cannot read the certificate file %s", certFile ? certFile : "(none)");
    if (!keyFile || SSL_CTX_use_PrivateKey_file(context->ctx, keyFile, SSL_FILETYPE_PEM) != 1)
        return FailContext(context, "Cannot read the key file %s", keyFile ? keyFile : "(none)");
    if (SSL_CTX_check_private_key(context->ctx) != 1)
        return FailContext(context, "The key in %s does not belong to the certificate", keyFile);
    // A session id context is set so that sessions issued by this server context can be resumed.
    static const unsigned char id[] = "mergator";
    SSL_CTX_set_session_id_context(context->ctx, id, sizeof id - 1);
    return context;
}

void TlsContextRelease(tTlsContext *context) {
    if (!context) return;
    // The sessions map is not locked here; the header requires that no connection made with the
    // context remains, so nothing else uses it.
    for (auto &entry : context->sessions) SSL_SESSION_free(entry.second);
    if (context->ctx) SSL_CTX_free(context->ctx);
    delete context;
}

// ---- Handshakes ----

int TlsConnect(tTlsContext *context, int socket, const char *host, int port, int seconds, int cancelSocket) {
    lastDetail[0] = '\0';
    tTlsConn *conn = NewConn(context, socket);
    if (!conn) return -1;
    SSL *ssl = conn->ssl;
    // With a pinned fingerprint, no host or IP check is set up, since only the fingerprint is
    // compared after the handshake.
    if (!context->pinned) {
        int ok = IpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host)
                                 : SSL_set1_host(ssl, host);
        if (ok != 1) {
            Detail("Cannot check the certificate against the host name %s", host);
            FreeConn(conn);
            return SockFail(ETLS_SETUP);
        }
    }
    // SNI carries only host names, so an IP literal is not sent.
    if (!IpLiteral(host)) SSL_set_tlsext_host_name(ssl, host);
    // The port takes part only in this key, so one host on two ports keeps two separate sessions.
    conn->sessionKey = std::string(host) + ":" + std::to_string(port);
    {
        std::lock_guard<std::mutex> guard(context->lock);
        auto found = context->sessions.find(conn->sessionKey);
        // A session stored for this key is offered for resumption; the map keeps its own
        // reference.
        if (found != context->sessions.end()) SSL_set_session(ssl, found->second);
    }
    SSL_set_connect_state(ssl);
    if (Handshake(ssl, socket, seconds, cancelSocket) != 0) {
        int err = SockLastError();
        // A handshake that failed after a certificate check failed is reported with the
        // certificate's ETLS_ code rather than ETLS_HANDSHAKE; with pinning, the callback let
        // every check pass, so the handshake error stands.
        if (conn->verifyError != 0 && !context->pinned) err = VerifyFailure(conn, host);
        FreeConn(conn);
        return SockFail(err);
    }
    X509 *peer = SSL_get0_peer_certificate(ssl);
    if (context->pinned) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        char subject[256];
        NameText(peer ? X509_get_subject_name(peer) : nullptr, subject, sizeof subject);
        // Any missing certificate, failed digest or different byte fails the pin; a resumed
        // session still presents the peer certificate to compare.
        if (!peer || X509_digest(peer, EVP_sha256(), digest, &length) != 1 || length != TLS_FINGERPRINT_SIZE ||
            memcmp(digest, context->fingerprint, TLS_FINGERPRINT_SIZE) != 0) {
            // 32 bytes need 32 pairs and 31 colons, 95 characters, within the 97 of this buffer;
            // with no certificate, length stays 0 and the text stays "".
            char hex[3 * TLS_FINGERPRINT_SIZE + 1] = "";
            // Each snprintf writes at most "XX:" and its NUL, so size 4 fits; the last pair has no
            // colon.
            for (unsigned i = 0; i < length && i < (unsigned)TLS_FINGERPRINT_SIZE; i++)
                snprintf(hex + 3 * i, 4, i + 1 < length ? "%02X:" : "%02X", digest[i]);
            Detail("Server certificate does not match the pinned fingerprint: %s (SHA-256 %s)",
                   subject[0] ? subject : "(no certificate)", hex);
            FreeConn(conn);
            return SockFail(ETLS_FINGERPRINT);
        }
    } else if (conn->verifyError != 0 || SSL_get_verify_result(ssl) != X509_V_OK) {
        // The callback passes on no failure without pinning; kept as a safeguard.
        if (conn->verifyError == 0) conn->verifyError = (int)SSL_get_verify_result(ssl);
        int err = VerifyFailure(conn, host);
        FreeConn(conn);
        return SockFail(err);
    }
    // Published only after every check has passed, with release ordering, so ConnOf on the
    // socket's thread sees a complete connection.
    table[socket].store(conn, std::memory_order_release);
    return 0;
}

// No verification of a client certificate is configured in the server context, so only the
// handshake itself can fail here.
int TlsAccept(tTlsContext *context, int socket, int seconds, int cancelSocket) {
    lastDetail[0] = '\0';
    tTlsConn *conn = NewConn(context, socket);
    if (!conn) return -1;
    SSL_set_accept_state(conn->ssl);
    if (Handshake(conn->ssl, socket, seconds, cancelSocket) != 0) {
        int err = SockLastError();
        FreeConn(conn);
        return SockFail(err);
    }
    table[socket].store(conn, std::memory_order_release);
    return 0;
}

const char *TlsLastDetail() { return lastDetail; }

// True from a successful TlsConnect or TlsAccept until TlsEnd clears the slot.
bool TlsOn(int socket) { return ConnOf(socket) != nullptr; }

// SSL_session_reused gives 1 only when the offered session was accepted, for example after a
// second TlsConnect to the same host and port.
bool TlsResumed(int socket) {
    tTlsConn *conn = ConnOf(socket);
    return conn && SSL_session_reused(conn->ssl) == 1;
}

char *TlsDescribe(int socket, char *text, size_t size) {
    tTlsConn *conn = ConnOf(socket);
    if (!conn) {
        // A size of 0 leaves text untouched, since there is no room even for the NUL.
        if (size) text[0] = '\0';
        return text;
    }
    snprintf(text, size, "%s %s", SSL_get_version(conn->ssl), SSL_get_cipher_name(conn->ssl));
    return text;
}

// Colons are skipped before each pair; a pair split by a colon or an odd final digit fails, since
// lo reads ':' or the NUL. For example "ab:CD:..." with 32 pairs gives 0; 31 or 33 pairs give -1.
int TlsParseFingerprint(const char *text, unsigned char *out) {
    if (!text) return -1;
    int count = 0;
    const char *p = text;
    while (*p) {
        if (*p == ':') {
            p++;
            continue;
        }
        // A 33rd pair fails here, before out is written past its 32 bytes.
        if (count == TLS_FINGERPRINT_SIZE) return -1;
        int hi = OPENSSL_hexchar2int((unsigned char)p[0]);
        int lo = p[1] ? OPENSSL_hexchar2int((unsigned char)p[1]) : -1;
        if (hi < 0 || lo < 0) return -1;
        out[count++] = (unsigned char)(hi * 16 + lo);
        p += 2;
    }
    return count == TLS_FINGERPRINT_SIZE ? 0 : -1;
}

// ---- Transfers ----

int TlsRecv(int socket, void *buffer, int size, int milliseconds, int cancelSocket) {
    tTlsConn *conn = ConnOf(socket);
    if (!conn) return SockFail(WSAENOTSOCK);
    // milliseconds bounds the total wait of this call, not each wait, since one deadline serves
    // every retry.
    tWaitLimit limit(milliseconds);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t got = 0;
        // May return already decrypted data without touching the socket; a want-read result leads
        // to a poll and a retry.
        int r = SSL_read_ex(conn->ssl, buffer, (size_t)size, &got);
        if (r == 1) return (int)got;
        int next = AfterFailure(conn->ssl, r, socket, limit, cancelSocket);
        // 0 (end of stream) or -1 (error) ends the call; 1 means the wait succeeded and the read
        // is tried again.
        if (next <= 0) return next;
    }
}

int TlsSend(int socket, const void *bytes, int size) {
    tTlsConn *conn = ConnOf(socket);
    if (!conn) return SockFail(WSAENOTSOCK);
    // No deadline and no cancel socket, as with a blocking send; a shutdown of the socket makes
    // the poll return, and the next write then fails.
    tWaitLimit limit(-1);
    int total = 0;
    while (total < size) {
        ERR_clear_error();
        errno = 0;
        size_t sent = 0;
        // With partial writes enabled, sent may be less than the rest; the loop continues from
        // total until all size bytes have gone.
        int r = SSL_write_ex(conn->ssl, (const char *)bytes + total, (size_t)(size - total), &sent);
        if (r == 1) {
            total += (int)sent;
            continue;
        }
        int next = AfterFailure(conn->ssl, r, socket, limit, -1);
        if (next < 0) return -1;
        // A closing alert met while sending means nothing more can be sent; that is reported as a
        // reset, and an unknown number of bytes may already have gone.
        if (next == 0) return SockFail(WSAECONNRESET);  // the peer closed the session
    }
    return total;
}

// Also true for received bytes not yet decrypted, which read-ahead may have left in OpenSSL's
// buffer.
bool TlsPending(int socket) {
    tTlsConn *conn = ConnOf(socket);
    return conn && SSL_has_pending(conn->ssl) == 1;
}

void TlsEnd(int socket) {
    if (socket < 0 || socket >= TLS_MAX_SOCKETS) return;
    // The exchange empties the slot and hands the connection to one caller only, so a second
    // TlsEnd on the same socket finds null and does nothing.
    tTlsConn *conn = table[socket].exchange(nullptr, std::memory_order_acq_rel);
    if (!conn) return;
    // The closing alert goes out when the socket takes it at once; a
    // connection broken or full is closed without it.
    ERR_clear_error();
    (void)SSL_shutdown(conn->ssl);
    // The shutdown result and its errors are ignored because the BIO never blocks: an alert that
    // does not fit at once is dropped, and the queue is left empty for the thread's next OpenSSL
    // call.
    ERR_clear_error();
    FreeConn(conn);
}
