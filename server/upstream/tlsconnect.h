// TLS with upstream servers: the handshake on a conversation's fresh
// connection and STARTTLS.
//
// A server whose URL is "nntps://" speaks TLS from the first byte: the
// handshake runs as soon as the TCP connection (direct, or the tunnel
// through every proxy of the chain) stands, before the welcome line. A
// server with startTls=1 is spoken to in clear until its welcome, then
// asked for its capabilities and for STARTTLS (RFC 4642); when it does not
// offer it or refuses it, the connection fails: a conversation meant to be
// private never goes on in clear.
//
// Verification is always on: the system's CA store (OpenSSL's default
// verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), or the server's
// tlsCaFile, and its host name; or, with tlsFingerprint, only that pinned
// SHA-256 fingerprint. One client context per distinct (CA file,
// fingerprint) lives for the rest of the run and keeps the servers'
// sessions, so a reconnection resumes the session where the server allows.
//
// A failure is written to the conversation's log ("TLS with %s failed:
// %s.\n"), kept as the conversation's diagnostic text (the fault and the
// certificate's subject) and as the server's last TLS failure
// (UpstreamTlsLastFailure), and returned as E_TLS_CERTIFICATE, E_TLS_FAILED
// or E_TLS_NOT_OFFERED (E_SHUTDOWN, E_CLIENT_DISCONNECTED when cancelled);
// the caller closes the connection and counts a failed connection.
//
// Threading: any thread holding the conversation; contexts and the last
// failures are shared under this module's lock.
#pragma once

#include "lib/diag.h"

struct tNntp;
struct tServer;

// Whether conversations with server begin with the TLS handshake.
bool UpstreamTlsAtOnce(const tServer *server);

// Right after the TCP (or proxy) connection: the handshake for an nntps://
// server (UpstreamTlsHandshake); E_TLS_NOT_OFFERED for a server with both
// startTls and blindLogin (STARTTLS needs the welcome, which blindLogin
// skips, and the server must not be used in clear); else E_OK at once.
[[nodiscard]] tDiag UpstreamTlsBegin(tNntp *nntp, int timeout, int cancelSocket);

// The handshake on nntp's connection (connected, nothing read yet); each
// wait bounded by timeout seconds (negative: none). E_OK with the session
// on the socket, or a failure as above.
[[nodiscard]] tDiag UpstreamTlsHandshake(tNntp *nntp, int timeout, int cancelSocket);

// After an accepted welcome: E_OK at once unless the server has startTls
// (and no TLS yet); else CAPABILITIES, STARTTLS, then the handshake. E_OK,
// E_TLS_NOT_OFFERED (not listed, or refused), a handshake failure, or the
// failure of the exchange (E_SOCKET, E_CLOSED_BY_PEER, E_SHUTDOWN, ...).
[[nodiscard]] tDiag UpstreamStartTls(tNntp *nntp, int timeout, int cancelSocket);

// Copies the description of server's last TLS failure into text (size
// bytes); "" after a success or when there was none. Returns text.
char *UpstreamTlsLastFailure(const tServer *server, char *text, int size);

// The text to show for code: for a TLS failure (E_TLS_...) the server's last
// TLS failure when one is kept (written into text), else DiagText(code).
const char *UpstreamDiagText(const tServer *server, tDiag code, char *text, int size);
