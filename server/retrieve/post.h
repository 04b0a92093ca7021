// The posting relay: a reader's POST (or IHAVE, when allowIHAVE is on)
// relayed line by line to one upstream server.
//
// Design: the article is not stored. RelayPost answers 340 (335), collects
// the header lines until the Newsgroups header or the empty line has come,
// which decides the server (the main server, or the first server whose
// postingGroup patterns match the first group named), borrows one pooled
// connection to it and sends POST (IHAVE <id>), reconnecting after a broken
// or unusable answer within fixed limits. Once the server accepts, the
// configured added lines and the collected header go out, then the rest of
// the article as it arrives: junk header lines (junkPostedHeader) are
// dropped for POST, the added header and body lines are placed around the
// separator line and before the final dot. Output to the server is gathered
// and sent whenever the reader's input would have to be waited for. The
// server's final answer goes back to the reader unchanged, and the posted
// group is explored on that server at once so that the article appears.
//
// The header lines that come before the server is known are kept in memory,
// 1 MiB at most: a longer header is refused as if memory had run out.
//
// A relay that breaks (reader gone, server gone, refused, out of memory)
// answers the reader one line (none at a shutdown or when the reader is
// gone), drops the upstream socket so that no partial article is posted,
// and ends the session: the state of the reader's article stream is not
// known any more. Nothing but the server's own final answer ever tells the
// reader that an article was posted.
//
// Threading: runs on the reader's session thread, which owns the session
// and holds one pooled connection from the choice of the server to the end.
#pragma once

#include "lib/diag.h"

struct tSession;
struct tServer;

// Relays one POST (isIhave false) or IHAVE (isIhave true, messageIdWord its
// argument or null) of the reader of session, whose reader state
// (session->reader) gives the requester. Every answer is sent to the reader
// with SendAndLog and the progress written to the session's log. Returns
// true when the session goes on (also after a refusal answered before the
// article, a final answer of any code, or a server that vanished before its
// final answer), false when it must end (the one answer line already sent).
[[nodiscard]] bool RelayPost(tSession *session, bool isIhave, const char *messageIdWord);

// True when line begins, without regard to case, with one of the
// junkPostedHeader texts.
[[nodiscard]] bool IsJunkHeader(const char *line);

// Schedules the one-group exploration of a posted group on the server used.
// ExploreGroupOnServer by default; tests replace it. Null: nothing is
// scheduled. Its result is only logged.
extern tDiag (*postExploreGroup)(tServer *server, const char *group);

// Seconds the relay waits: for each line of the reader (readerSeconds), for
// the server's answer to POST or IHAVE (initialSeconds) and for its final
// answer (finalSeconds). Tests shorten them.
struct tPostDelays {
    int readerSeconds = 600;
    int initialSeconds = 60;
    int finalSeconds = 120;
};
extern tPostDelays postDelays;
