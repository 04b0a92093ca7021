#include "server/maint/serverrefs.h"

#include "lib/dirwalk.h"
#include "lib/shutdown.h"
#include "server/store/articles.h"
#include "server/store/db.h"
#include "server/store/grouplist.h"

long RemoveServerRefsInGroup(tIndices *indices, const char *group, long serverId, tLog *log, long *emptied,
                             bool keepZombie) {
    *emptied = 0;
    long removed = 0;
    bool opened = false;
    tDiag diag = ArticlesRemoveServerRefsOfGroup(indices, group, serverId, keepZombie ? 1 : 0, &removed, emptied,
                                                 &opened);
    if (diag == E_NO_INDEX) return 0;
    if (diag != E_OK) {
        LogMessage(log, "Could not access index %s to remove refs to server %ld: %s.\n", group, serverId,
                   DiagText(diag));
        return diag;
    }
    return removed;
}

tDiag DeleteServerGroup(const char *path, tServerDeletion *c) {
    const char *group = DirWalkName(path);
    if (!group || group[0] == ' ') return E_OK;
    if (ShutdownRequested()) {
        MaintSayF(&c->out, "Shutdown when deleting server %ld in %s\n", c->serverId, group);
        return E_SHUTDOWN;
    }
    long emptied = 0;
    long removed = RemoveServerRefsInGroup(c->indices, group, c->serverId, c->out.log, &emptied, c->keepZombie);
    if (removed < 0) {
        c->errors++;
        return MaintSayF(&c->out, "%s: Could not delete: %s\r\n", group, DiagText((tDiag)removed));
    }
    if (removed == 0) return E_OK;
    c->removed += removed;
    c->emptied += emptied;
    return MaintSayF(&c->out, "%5ld refs deleted (%5ld unique) %s\r\n", removed, emptied, group);
}

namespace {

int DeleteInOneIndex(const char *path, void *context) {
    tDiag diag = DeleteServerGroup(path, static_cast<tServerDeletion *>(context));
    return diag == E_SHUTDOWN || diag == E_CLIENT_DISCONNECTED ? -1 : 0;
}

}  // namespace

tDiag DeleteServerAll(tServerDeletion *c) {
    (void)DirWalk(GROUP_INDEX_DIRECTORY, dbDatasetPatterns, DW_UNLISTABLE_OK, DeleteInOneIndex, c);
    if (c->out.failed) return c->out.failed;
    return ShutdownRequested() ? E_SHUTDOWN : E_OK;
}
