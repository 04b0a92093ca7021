// The reader's group state: which group a session has selected and the
// index it has open for it, shared by the session's group commands
// (server/nntp/session.h) and the article and overview commands
// (server/nntp/artcmds.h, overhdr.h), which all go through here.
//
// Design: a session has one of: nothing selected; a listed group
// (`groupName`, with `articles` opened on demand by GroupStateOpen); a group
// known only to the background server (`groupName` only); the pseudo-group
// "async" (`localServer`). The functions here are the only ones that move a
// session from one of these to another. A group whose index holds no
// article yet is given download placeholders and an exploration when a
// command first needs it (GroupStateLoad).
//
// Threading: called on the session's own thread, which owns the session.
// Every function takes and releases the store lock it needs itself; none
// returns holding it.
#pragma once

#include "lib/diag.h"
#include "server/nntp/clients.h"

struct tArticles;

// Makes sure the selected group's index is open in session->articles
// (looking the group up in the full group list, activating it when
// `activate`, and opening its index, created when `activate`). Returns 0
// when it is open; -1 after answering the reader: "500 not applicable/
// implemented" in the pseudo-group, "412 Cannot confirm group %s: %s." or
// "412 Cannot access group %s: %s." on a failure, "412 No news group has
// been selected" without a group.
[[nodiscard]] int GroupStateOpen(tSession *session, bool activate);

// REQUIRES: session->articles open and its store lock not held. A group
// whose index holds no article gets the first download placeholder, a
// one-group exploration on every explored server (sessionExploreOneGroup),
// and after sessionDelays.placeholderMs the second placeholder. Takes and
// releases the store lock. Returns E_OK, or the failure of adding a
// placeholder, which is also logged ("Could not add the download
// placeholder: %s.").
tDiag GroupStateLoad(tSession *session);

// Gives the session's open index back to the cache (none: nothing).
void GroupStateRelease(tSession *session);

// Selects the listed group `stored` (its name as stored, at most
// sizeof groupName - 1 bytes). With `opened` (an index of that group with
// one reference, handed over to the session) the open index is replaced by
// it; without, an open index of another group is released.
void GroupStateSelect(tSession *session, const char *stored, tArticles *opened);

// Selects the pseudo-group "async" and answers in `form` (ASYNC_FORM_*,
// server/nntp/asyncgroup.h).
void GroupStateSelectAsync(tSession *session, int form);

// Selects a group that only the background server knows, asking that server
// (GROUP) on a connection of the reader's requester, and answers "211 ...",
// "411 No such group", "411 No such group (could not reach background
// server)" or "502 background group might exist, but is not accessible".
void GroupStateSelectBackground(tSession *session, const char *name);

// Waits milliseconds in short steps, returning early once a shutdown is
// requested.
void PauseUnlessShutdown(int milliseconds);

// Schedules a one-group exploration of groupName on every server whose
// explore key is on. Null until the exploration module connects it; while
// null nothing is scheduled. Returns E_OK or the scheduling failure.
extern tDiag (*sessionExploreOneGroup)(const char *groupName);
