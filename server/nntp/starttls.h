// The reader's STARTTLS command (RFC 4642) on the plain NNTP port.
//
// Offered when the readers' certificate is configured (the listener's TLS
// context) and the session is still in clear and has not logged in. The
// answer 382 is sent in clear; whatever the reader sent after the command
// is dropped unread (a command slipped in before the handshake must not be
// taken for one the session protects), then the handshake runs and the
// session goes on over TLS with the same state. A failed handshake ends the
// session: its stream is no longer NNTP.
//
// Threading: runs on the session's thread, which owns the session.
#pragma once

#include "server/nntp/clients.h"

// Whether CAPABILITIES lists STARTTLS for session now.
bool StartTlsOffered(const tSession *session);

// STARTTLS: 501 with arguments; 580 without a certificate; 502 over TLS
// already or after a login; else 382 and the handshake. 0 to go on, -1 when
// the handshake failed (the session ends).
[[nodiscard]] int StartTlsCommand(tSession *session, char **words, int count);
