// The reference check: every server reference of every index is judged
// against what the server still has (its newsrc), and references to servers
// that are no longer configured are found. Four modes: bit 0 verbose, bit 1
// fix (remove the bad references; otherwise they are only reported).
//
// A group the full group list does not accept (not listed, invalid or
// unwanted) loses its index file in every mode.
//
// Threading: one check per context. While a server's references are judged
// its exploration-busy mark (tServer.exploreState) holds a marker, so that
// no exploration of the server starts meanwhile; a server being explored is
// not checked. Each group's store lock is taken by the store during its walk.
#pragma once

#include "lib/diag.h"
#include "server/maint/maintout.h"
#include "server/store/articles.h"
#include "server/store/grouplist.h"
#include "server/store/indices.h"
#include "server/upstream/servers.h"

#include <string>

constexpr int CHECK_VERBOSE = 1;
constexpr int CHECK_FIX = 2;

// The modes as offered to the operator, by mode number.
extern const char *const checkModeNames[4];

struct tRefCheck {
    tIndices *indices = nullptr;
    tServers *servers = nullptr;
    tGroupList *fullList = nullptr;
    tMaintOut out;
    int mode = 0;
    std::string group;    // the group being checked
    long groups = 0;      // groups checked
    long removed = 0;     // references removed, over all groups
    long bad = 0;         // bad references found (removed or not)
    long filesDeleted = 0;  // index files of unaccepted groups removed
};

// The exploration-busy marker a check leaves in tServer.exploreState.
extern char refCheckMarker;

// Judges the references of server in articles (the group context->group).
// 0, E_SHUTDOWN, or the failure to read the newsrc.
tDiag CheckServerRefs(tServer *server, tArticles *articles, tRefCheck *context);

// Judges the references to server ids that no configured server has
// (zombies kept when the last one goes). 0 or a negative tDiag.
tDiag CheckInvalidServerRefs(tArticles *articles, tRefCheck *context);

// Checks the index at path ("index2/<group>" or a group name). E_SHUTDOWN,
// E_CLIENT_DISCONNECTED or E_OK (also when the index could not be opened).
tDiag CheckGroup(const char *path, tRefCheck *context);

// Checks every index. E_OK, E_SHUTDOWN or E_CLIENT_DISCONNECTED.
tDiag CheckGroups(tRefCheck *context);
