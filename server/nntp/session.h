// The reader session: the NNTP conversation with one newsreader on its
// client thread, from the greeting to SessionEnd.
//
// Design: SessionRun greets the reader, checks the session's group state
// before every command, reads one line at a time (600 seconds at most,
// cancelled by the process-wide cancellation socket), skips telnet
// negotiation, authenticates (user and administrator rights) and dispatches
// the command. The group commands (GROUP, LISTGROUP, NEXT, LAST), the
// listings (LIST, XGTITLE, NEWGROUPS) and the small commands are answered
// here; the article and overview commands go to server/nntp/artcmds.h;
// posting and the administrative commands have their own dispatch points.
// Every answer is sent with SendAndLog and so copied to the per-client log.
//
// The group state (what is selected, the open index) is kept by
// server/nntp/groupstate.h, which the group commands here and the article
// commands both call. The state that only the running session keeps
// (rights, the requester for upstream connections, the last Message-ID
// scheduled for asynchronous retrieval) is a tReaderState
// (server/nntp/clients.h) that `session->reader` points to while SessionRun
// runs.
//
// Threading: SessionRun runs on the client's own thread, which owns the
// session. The session holds an index's store lock only while it reads rows,
// never while it writes to the client or waits for an upstream connection.
#pragma once

#include "lib/diag.h"
#include "server/nntp/clients.h"
#include "server/nntp/groupstate.h"

// The NNTP listener's session function (a tPoolFunction; argument: the
// tSession). Runs the conversation until QUIT, the end of the stream, a
// failed read, a 600-second silence, a shutdown or a command that ends the
// session, then calls SessionEnd (which frees the session).
void SessionRun(void *session);

// The modes of ListGroups' entries.
constexpr int LIST_MODE_ACTIVE = 0;     // "%s %ld %ld y" (name, last, first)
constexpr int LIST_MODE_WEB_TABLE = 1;  // rows of the web page of active groups
constexpr int LIST_MODE_WEB_SHORT = 2;  // lines of the web page of all groups
constexpr int LIST_MODE_NAMES = 3;      // "%s\t?" (XGTITLE)

// Writes one entry per group of the full group list (only active groups
// with activeOnly; only those added at or after sinceSecs when it is
// positive; only names matching the GLOB pattern when it is not null), then
// the pseudo-group's line when it matches pattern, on the session's socket.
// A pattern that is a wildmat list ("a.*,!a.b.*") is matched by WildmatMatch
// (server/nntp/wildmat.h) instead of the GLOB.
// The text modes copy the lines to the session's log (those of inactive
// groups only when verbose); the web modes do not. No status
// line and no final dot: the caller writes those. Returns the number of
// entries written (the pseudo-group included), or E_CLIENT_DISCONNECTED when
// a write failed, E_SHUTDOWN when a shutdown ended the listing, another
// negative tDiag when the list could not be read.
[[nodiscard]] long ListGroups(tSession *session, bool activeOnly, int mode, long sinceSecs, const char *pattern);

// Asks for a fresh one-group exploration of a group a reader selected when
// its last one is old (RefreshGroupIfStale); never waits for it. Null until
// the exploration module connects it.
extern tDiag (*sessionRefreshGroup)(const char *groupName);

// SessionRun without the final SessionEnd: the conversation alone, on a
// session whose socket, log, index cache and group list are set (the rest
// may be null). For the fuzzer and tests that keep the session afterwards.
void SessionConverse(tSession *session);
