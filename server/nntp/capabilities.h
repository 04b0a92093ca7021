// The CAPABILITIES command: what this server offers a reader in the
// reader's present state.
//
// Design: before a reader that must log in has done so, only VERSION,
// IMPLEMENTATION and AUTHINFO USER are listed (every other command would be
// refused); afterwards the reader commands (READER, OVER MSGID, HDR, the LIST
// variants, NEWNEWS), POST when a main server takes the postings, and
// AUTHINFO USER only while a login is configured and none has succeeded in
// this session.
//
// Threading: runs on the session's thread, which owns the session.
#pragma once

#include "server/nntp/clients.h"

// The answer "101 Capability list:" with its lines and the final dot.
// Returns 0 (the session goes on).
[[nodiscard]] int CapabilitiesCommand(tSession *session, char **words, int count);
