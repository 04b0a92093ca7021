// The administrative operations; see adminops.h.
#include "server/nntp/adminops.h"

bool AdminClientIsLocal(const tSession *) { return true; }
bool AdminAllowed(const tSession *session) { return !session->reader || session->reader->authLevel == AUTH_ADMIN; }
bool AdminAccessNotice(tLog *, int, const char *, const char *) { return false; }
int AdminShutdown(tSession *, const tAdminOut &, bool, int) { return 0; }
tDiag AdminPostServer(tSession *, const tAdminOut &, long) { return E_OK; }
long AdminDeleteServer(tSession *, const tAdminOut &, long) { return 0; }
tDiag AdminExploreServer(tSession *, const tAdminOut &, long) { return E_OK; }
tDiag AdminCloseIdle(tSession *, const tAdminOut &, long) { return E_OK; }
tDiag AdminRefreshGroup(tSession *, const tAdminOut &, const char *) { return E_OK; }
tDiag AdminDeleteOld(tSession *, const tAdminOut &, int) { return E_OK; }
tDiag AdminCheckGroups(tSession *, const tAdminOut &, int) { return E_OK; }
int AdminApplyList(tSession *, const tAdminOut &, bool) { return 0; }
tDiag AdminGlobalStats(tSession *, const tAdminOut &) { return E_OK; }
long AdminTrimPopular(tSession *, const tAdminOut &, long, bool) { return 0; }
int AdminDeactivateGroup(tSession *, const tAdminOut &) { return 0; }
int AdminRewriteGroup(tSession *, const tAdminOut &) { return 0; }
int AdminFilterGroup(tSession *, const tAdminOut &) { return 0; }
int AdminMarkRetrieved(tSession *, const tAdminOut &, long) { return 0; }
int AdminGroupStats(tSession *, const tAdminOut &) { return 0; }
tDiag AdminAsyncList(tSession *, const tAdminOut &) { return E_OK; }
void AdminCancelAsync(tSession *, const tAdminOut &, long) {}
tDiag AdminForceTask(tSession *, const tAdminOut &, long) { return E_OK; }
void AdminSetLineTrigger(int) {}
void AdminSetRenumber(int) {}
void AdminSetZombieDays(int) {}
tDiag AdminServersReport(tSession *, const tAdminOut &) { return E_OK; }
tDiag AdminConnectionsReport(tSession *, const tAdminOut &) { return E_OK; }
tDiag AdminTasksReport(tSession *, const tAdminOut &) { return E_OK; }
tDiag AdminAccessedReport(tSession *, const tAdminOut &) { return E_OK; }
tDiag AdminDatasetsReport(tSession *, const tAdminOut &) { return E_OK; }
