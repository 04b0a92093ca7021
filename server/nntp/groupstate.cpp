// The reader's group state.
#include "server/nntp/groupstate.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "lib/html.h"
#include "lib/log.h"
#include "lib/shutdown.h"
#include "lib/strings.h"
#include "server/explore/groupsel.h"
#include "server/nntp/asyncgroup.h"
#include "server/store/articles.h"
#include "server/store/grouplist.h"
#include "server/store/indices.h"
#include "server/upstream/pool.h"
#include "server/upstream/servers.h"

tDiag (*sessionExploreOneGroup)(const char *groupName) = nullptr;

namespace {

// Longest group name a session keeps (groupName holds it with its NUL).
constexpr size_t GROUP_NAME_MAX = sizeof(((tSession *)nullptr)->groupName) - 1;

// The group's name as an answer shows it: a web page gets it escaped, since
// the name may come from a query.
std::string ShownName(const tSession *session) {
    return session->isWeb ? HtmlEscape(session->groupName) : std::string(session->groupName);
}

}  // namespace

void PauseUnlessShutdown(int milliseconds) {
    for (int waited = 0; waited < milliseconds && !ShutdownRequested(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, milliseconds - waited)));
}

int GroupStateOpen(tSession *session, bool activate) {
    if (session->articles) return 0;
    if (session->localServer) {
        SessionSend(session, "500 not applicable/implemented\r\n");
        return -1;
    }
    if (!session->groupName[0]) {
        SessionSend(session, "412 No news group has been selected\r\n");
        return -1;
    }
    std::string stored;
    tDiag rc = GroupStoredName(session->groupList, session->groupName, activate, &stored);
    if (rc != E_OK) {
        SessionSendFormat(session, "412 Cannot confirm group %s: %s.\r\n", ShownName(session).c_str(), DiagText(rc));
        return -1;
    }
    if (stored.size() <= GROUP_NAME_MAX) memcpy(session->groupName, stored.c_str(), stored.size() + 1);
    rc = ArticlesOpen(session->indices, session->groupName, &session->log, activate, &session->articles,
                      session->conversation.socket);
    if (rc != E_OK) {
        session->articles = nullptr;
        SessionSendFormat(session, "412 Cannot access group %s: %s.\r\n", ShownName(session).c_str(), DiagText(rc));
        return -1;
    }
    return 0;
}

namespace {

// Adds the first download placeholder when the index holds no article
// (*added tells whether it did), or the second one. Takes the store lock.
tDiag AddPlaceholder(tSession *session, bool second, bool *added) {
    tArticlesLocked locked(session->articles);
    *added = second || ArticlesCount(session->articles) == 0;
    return *added ? AddDownloadPlaceholder(session->articles, &session->log, second) : E_OK;
}

// An empty group: the first placeholder, its exploration scheduled, a
// pause, then the second placeholder.
tDiag LoadEmptyGroup(tSession *session) {
    tArticles *articles = session->articles;
    bool added = false;
    tDiag rc = AddPlaceholder(session, false, &added);
    if (rc != E_OK || !added) return rc;
    if (sessionExploreOneGroup) {
        tDiag scheduled = sessionExploreOneGroup(ArticlesName(articles));
        if (scheduled != E_OK)
            LogMessage(&session->log, "Could not schedule the exploration of %s: %s.\n", ArticlesName(articles),
                       DiagText(scheduled));
    }
    PauseUnlessShutdown(sessionDelays.placeholderMs);
    return AddPlaceholder(session, true, &added);
}

}  // namespace

tDiag GroupStateLoad(tSession *session) {
    tDiag rc = LoadEmptyGroup(session);
    if (rc != E_OK) LogMessage(&session->log, "Could not add the download placeholder: %s.\n", DiagText(rc));
    return rc;
}

void GroupStateRelease(tSession *session) {
    if (!session->articles) return;
    IndicesRelease(session->articles, 0);
    session->articles = nullptr;
}

void GroupStateSelect(tSession *session, const char *stored, tArticles *opened) {
    if (opened || (session->articles && strcasecmp(ArticlesName(session->articles), stored) != 0))
        GroupStateRelease(session);
    session->localServer = 0;
    memcpy(session->groupName, stored, strlen(stored) + 1);
    if (opened) session->articles = opened;
}

void GroupStateSelectAsync(tSession *session, int form) {
    session->localServer = 1;
    GroupStateRelease(session);
    session->groupName[0] = '\0';
    (void)AsyncGroupAnswer(session->conversation.socket, form, &session->log);
    session->currentNumber = 1;
}

void GroupStateSelectBackground(tSession *session, const char *name) {
    tServer *server = session->servers ? FindServerById(session->servers, session->servers->backgroundServer)
                                       : nullptr;
    tServerConnection *connection = nullptr;
    if (!server || RequestConnection(server, &session->reader->requester, &session->log, -1,
                                     session->conversation.socket, &connection) != E_OK) {
        if (server) ServerRelease(server);
        SessionSend(session, "411 No such group (could not reach background server)\r\n");
        return;
    }
    tGroupSelection selection;
    selection.group = name;
    tDiag rc = SelectGroup(&connection->nntp, &selection, 1, GROUPSEL_RECONNECT_TIMEOUT,
                           session->conversation.socket, 0, &session->reader->requester);
    long low = selection.low, high = selection.high;
    ReleaseConnection(connection, 1);
    ServerRelease(server);
    if (rc == E_NO_SUCH_GROUP) {
        SessionSend(session, "411 No such group\r\n");
    } else if (rc != E_OK) {
        SessionSend(session, "502 background group might exist, but is not accessible\r\n");
    } else {
        memcpy(session->groupName, name, strlen(name) + 1);
        GroupStateRelease(session);
        session->localServer = 0;
        session->currentNumber = low;
        SessionSendFormat(session, "211 %ld %ld %ld %s\r\n", high - low + 1, low, high, name);
    }
}
