// The control panel of the actions page: its query actions (the settings,
// shutdown and restart, the marking lists, the checks, the asynchronous
// retrieval, the age limit) and the table of forms that makes them.
#pragma once

#include "lib/diag.h"
#include "server/nntp/adminops.h"

struct tSession;

// Whether query (the key removed) is one of the panel's actions, compared
// without regard to case; "threshold=N" counts only with an action after its
// "&".
bool WebPanelQueryActs(const char *query);

// Carries out the action of query (the caller has checked the key and the
// client's rights), writing what the operations answer to out. E_OK, or
// E_CLIENT_DISCONNECTED when a write failed.
tDiag WebPanelAct(tSession *session, const tAdminOut &out, const char *query);

// Writes the panel: one table of eight forms submitted to "actions.htm",
// each carrying the key, showing the current settings. E_OK or
// E_CLIENT_DISCONNECTED.
tDiag WebPanelWrite(tSession *session, const tAdminOut &out);
