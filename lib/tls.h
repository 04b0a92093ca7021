// TLS over the sockets of the socket layer (OpenSSL).
//
// A tTlsContext holds what every connection of one kind shares: for a
// client, the trust (the system's CA store through OpenSSL's default verify
// paths, so SSL_CERT_FILE and SSL_CERT_DIR work, or a CA file of its own, or
// a pinned SHA-256 fingerprint of the server's certificate) and the sessions
// kept for resumption (one per host and port); for a server, its
// certificate and key and its session tickets.
//
// TlsConnect and TlsAccept run the handshake over a socket that is already
// connected (directly or through a proxy tunnel). On success the socket
// carries the TLS session: from then on the socket layer's receives, sends
// and readiness waits (lib/sock.h, hence the line reader of lib/sockbuf.h)
// go through it, with the same time limits and cancellation as in clear,
// and SocketClose sends the closing alert and frees it. The socket stays in
// blocking mode for its owner; the TLS layer does its own transfers without
// blocking and waits with poll().
//
// Failures set the thread's last socket error to an ETLS_ code (lib/diag.h)
// or to the wait's or the transfer's own error (ESOCK_TIMEOUT,
// ESOCK_CANCELLED, a connection reset), and leave a description naming the
// fault and the certificate's subject in TlsLastDetail.
//
// Threading: contexts may be shared by any number of threads (their session
// store has a lock). A socket carrying TLS is used by one thread at a time,
// as any conversation; only SocketShutdown (no TLS call) may come from
// another thread. The per-socket table is read without a lock.
#pragma once

#include <cstddef>

struct tTlsContext;

// Room for TlsLastDetail's text with its NUL.
constexpr int TLS_DETAIL_SIZE = 512;
// Bytes of a SHA-256 fingerprint.
constexpr int TLS_FINGERPRINT_SIZE = 32;

// A client context. caFile: null or "" for the system's CA store, else a PEM
// file of trusted certificates (used instead of the store). fingerprint:
// null or "" for none, else the SHA-256 fingerprint in hex (colons and case
// free) that the server's own certificate must have; it replaces the checks
// of issuer, dates and name. Returns the context (release with
// TlsContextRelease), or null with ETLS_SETUP and the reason in
// TlsLastDetail (an unreadable CA file, a malformed fingerprint).
[[nodiscard]] tTlsContext *TlsClientContextCreate(const char *caFile, const char *fingerprint);

// A server context with the certificate chain in certFile and the private
// key in keyFile (PEM). Null with ETLS_SETUP and the reason on failure.
[[nodiscard]] tTlsContext *TlsServerContextCreate(const char *certFile, const char *keyFile);

// Frees a context; accepts null. No connection made with it may remain.
void TlsContextRelease(tTlsContext *context);

// The client handshake over socket (connected, blocking, no TLS yet). host
// names the server for the name check and for SNI (a name or an IP literal);
// port only selects the session kept for resumption. seconds bounds each
// wait (negative: no limit); cancelSocket as in lib/sock.h. Returns 0 with
// the session on the socket, or -1 with the last socket error:
// ETLS_CERT_EXPIRED, ETLS_CERT_NOT_YET_VALID, ETLS_CERT_WRONG_NAME,
// ETLS_CERT_UNKNOWN_ISSUER, ETLS_CERT_INVALID, ETLS_FINGERPRINT,
// ETLS_HANDSHAKE, ESOCK_TIMEOUT, ESOCK_CANCELLED or a socket error. The
// socket itself is left open to its owner either way.
[[nodiscard]] int TlsConnect(tTlsContext *context, int socket, const char *host, int port, int seconds,
                             int cancelSocket);

// The server handshake over an accepted socket. As TlsConnect (ETLS_HANDSHAKE
// or a wait's error on failure).
[[nodiscard]] int TlsAccept(tTlsContext *context, int socket, int seconds, int cancelSocket);

// The description of the calling thread's last TLS failure ("" when none).
const char *TlsLastDetail();

// Whether socket carries a TLS session.
bool TlsOn(int socket);

// Whether the session on socket was resumed from an earlier one.
bool TlsResumed(int socket);

// Writes "TLSv1.3 TLS_AES_256_GCM_SHA384" (protocol and cipher) of the
// session on socket into text; "" without TLS. Returns text.
char *TlsDescribe(int socket, char *text, size_t size);

// Reads a SHA-256 fingerprint: 64 hex digits, with or without colons
// between the pairs, any case. 0 and the bytes in out, or -1.
[[nodiscard]] int TlsParseFingerprint(const char *text, unsigned char *out);

// ---- For the socket layer (lib/sock.cpp) ----
// Each is called only for a socket on which TlsOn holds.

// One receive of at most size bytes of plain text: 0 at the end of the
// stream (the closing alert, or the connection's end without one), the
// count, or -1 with the last socket error. Each wait for the network is
// bounded by milliseconds (negative: none) and watches cancelSocket.
int TlsRecv(int socket, void *buffer, int size, int milliseconds, int cancelSocket);

// Sends all size bytes; returns size or -1 with the last socket error (part
// may have gone). Waits for the network without limit, as a blocking send
// does; a shutdown of the socket ends the wait.
int TlsSend(int socket, const void *bytes, int size);

// Whether plain text or unread received bytes wait inside the session, so
// that a receive needs no wait on the socket.
bool TlsPending(int socket);

// Sends the closing alert (without waiting) and frees the session; the
// socket is left open.
void TlsEnd(int socket);
