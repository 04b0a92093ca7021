// Server deletion: every reference to a server leaves every index, when the
// server is taken out of the configuration. Articles left without a
// reference become zombies or are deleted, as the server's zombies setting
// says.
//
// Threading: one operation per context; each group's store lock is taken by
// the store while its references change.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "server/maint/maintout.h"
#include "server/store/indices.h"

// Removes every reference to serverId from the index of group (opened
// without creating it; released synced). *emptied takes the articles that
// lost their last reference. Returns the references removed (0 when the
// group has no index), or a negative tDiag after "Could not access index %s
// to remove refs to server %ld: %s.\n" to log.
long RemoveServerRefsInGroup(tIndices *indices, const char *group, long serverId, tLog *log, long *emptied,
                             bool keepZombie);

struct tServerDeletion {
    tIndices *indices = nullptr;
    tMaintOut out;
    long serverId = 0;
    bool keepZombie = false;  // the server's zombies setting
    long removed = 0;         // references removed, over all groups
    long emptied = 0;         // articles left without references
    long errors = 0;          // groups that could not be changed
};

// Removes the server's references from the index at path ("index2/<group>"
// or a group name); a name beginning with a blank is skipped. Writes
// "%5ld refs deleted (%5ld unique) %s\n" when references went, "%s: Could not
// delete: %s\n" on failure, nothing otherwise. E_SHUTDOWN,
// E_CLIENT_DISCONNECTED or E_OK.
tDiag DeleteServerGroup(const char *path, tServerDeletion *context);

// Walks every index with DeleteServerGroup. E_OK, E_SHUTDOWN or
// E_CLIENT_DISCONNECTED.
tDiag DeleteServerAll(tServerDeletion *context);
