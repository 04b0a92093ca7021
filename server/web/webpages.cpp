// The pages of the web administration and their query actions; see
// webpages.h. The control panel of the actions page is in webpanel.cpp.
#include "server/web/webpages.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "lib/sendlog.h"
#include "server/maint/reports.h"
#include "server/nntp/adminops.h"
#include "server/nntp/artcmds.h"
#include "server/nntp/groupstate.h"
#include "server/nntp/session.h"
#include "server/store/grouplist.h"
#include "server/upstream/pool.h"
#include "server/web/webkey.h"
#include "server/web/webpanel.h"

namespace {

const char KEY_REFUSAL[] =
    "<p><b>Action refused: this request does not carry the key of this run of Mergator. Use the forms of these "
    "pages; a link from another page or a form of an earlier run does not act.</b></p>\r\n";
const char LOGIN_REFUSAL[] =
    "<p><b>Action refused: no userLogin or adminLogin is set, so actions are accepted only from this "
    "computer.</b></p>\r\n";

// One request's page: where it goes and whether a write failed.
struct tPage {
    tSession *session;
    tAdminOut out;
    int keyState;
    bool failed = false;
};

void Put(tPage *page, const char *text) {
    if (page->failed) return;
    if (SendAndLog(page->out.output, text, &page->session->log) < 0) page->failed = true;
}

// An operation's result: a failed write ends the page.
void Note(tPage *page, long rc) {
    if (rc == E_CLIENT_DISCONNECTED) page->failed = true;
}

// Whether a query that acts may act; when it may not, the refusal opens the
// page.
bool MayAct(tPage *page) {
    if (page->keyState != WEB_KEY_VALID) {
        Put(page, KEY_REFUSAL);
        return false;
    }
    if (!AdminAllowed(page->session)) {
        Put(page, LOGIN_REFUSAL);
        return false;
    }
    return true;
}

// When query ends with "=" suffix (any case), cuts it off there and returns
// true.
bool CutSuffix(char *query, const char *suffix) {
    size_t length = strlen(query), suffixLength = strlen(suffix);
    if (length <= suffixLength + 1 || query[length - suffixLength - 1] != '=') return false;
    if (strcasecmp(query + length - suffixLength, suffix) != 0) return false;
    query[length - suffixLength - 1] = '\0';
    return true;
}

// Whether query begins with prefix, without regard to case.
bool Begins(const char *query, const char *prefix) { return strncasecmp(query, prefix, strlen(prefix)) == 0; }

// Makes name the session's selected group (nothing open yet). False for a
// name too long to select.
bool Select(tSession *session, const char *name) {
    if (!*name || strlen(name) >= sizeof session->groupName) return false;
    GroupStateRelease(session);
    GroupStateSelect(session, name, nullptr);
    return true;
}

// Forgets the selected group and gives back its index.
void Unselect(tSession *session) {
    GroupStateRelease(session);
    session->groupName[0] = '\0';
}

// The group actions of the active groups and the popularity pages. Returns
// whether the query was one.
bool GroupAction(tPage *page, char *query, bool deactivateOnly) {
    enum { NONE, DEACTIVATE, REFRESH, FILTER, REWRITE } action = NONE;
    if (CutSuffix(query, "Deactivate")) action = DEACTIVATE;
    else if (deactivateOnly) return false;
    else if (CutSuffix(query, "Refresh")) action = REFRESH;
    else if (CutSuffix(query, "Filter")) action = FILTER;
    else if (CutSuffix(query, "Rewrite")) action = REWRITE;
    if (action == NONE) return false;
    if (!MayAct(page)) return true;
    tSession *session = page->session;
    if (action == REFRESH) {
        Note(page, AdminRefreshGroup(session, page->out, query));
    } else if (!Select(session, query)) {
        Put(page, "412 No news group has been selected\r\n");
    } else {
        if (action == DEACTIVATE) (void)AdminDeactivateGroup(session, page->out);
        else if (action == FILTER) (void)AdminFilterGroup(session, page->out);
        else (void)AdminRewriteGroup(session, page->out);
        Unselect(session);
    }
    Put(page, "<p>\r\n");
    return true;
}

// ---------------------------------------------------------------------------
// The pages

void ListPage(tPage *page) {
    Put(page, "<b>All news-groups</b><p>(in non-tabulated format to not explode your web browser)<p>\r\n");
    if (!page->failed) Note(page, ListGroups(page->session, false, LIST_MODE_WEB_SHORT, 0, nullptr));
}

void ActivePage(tPage *page, char *query) {
    if (*query) (void)GroupAction(page, query, false);
    Put(page,
        "<form><table border=1 cellspacing=0><tr><th colspan=10>Active news-groups &nbsp; <input type=submit "
        "value=Update></th></tr>\r\n</form>\r\n<tr><th>Stats</th><th>Articles</th><th>Count</th><th>First</th>"
        "<th>Last</th><th>Name</th><th>Refresh</th><th>Rewrite</th><th>Filter</th><th>Deactivate</th></tr>\r\n");
    if (!page->failed) Note(page, ListGroups(page->session, true, LIST_MODE_WEB_TABLE, 0, nullptr));
    Put(page, "</table>\r\n");
}

void AsyncPage(tPage *page, char *query) {
    if (CutSuffix(query, "Cancel") && MayAct(page)) {
        AdminCancelAsync(page->session, page->out, atol(query));
        Put(page, "<p>\r\n");
    }
    if (!page->failed) Note(page, AdminAsyncList(page->session, page->out));
}

// The statistics (5) and articles (6) pages of the group the query names.
void GroupPage(tPage *page, char *query, bool articles) {
    tSession *session = page->session;
    (void)CutSuffix(query, "Update");
    if (!Select(session, query)) {
        Put(page, "412 No news group has been selected\r\n");
        return;
    }
    // Opening an inactive group activates it: that changes state and needs
    // the key. An active one is only shown (its index made when it has none
    // yet, as a reader's selection would).
    if (GroupIsActive(session->groupList, session->groupName) == 0 && !MayAct(page)) {
        Unselect(session);
        return;
    }
    if (GroupStateOpen(session, true) < 0) {
        Unselect(session);
        return;
    }
    (void)GroupStateLoad(session);
    if (articles) {
        char buffer[16384];
        tRange all{0, 2147483647};
        Note(page, OverviewList(session->articles, all, OVH_XOVER, buffer, (int)sizeof buffer, page->out.output, 1,
                                1, nullptr, &session->log));
    } else {
        (void)AdminGroupStats(session, page->out);
    }
    Unselect(session);
}

void AccessedPage(tPage *page) {
    Note(page, AdminAccessedReport(page->session, page->out));
    if (!page->failed) Note(page, AdminDatasetsReport(page->session, page->out));
    if (!page->failed && page->session->registry && ClientsReport(page->session) < 0) page->failed = true;
}

int WritePage(void *context, const char *text) {
    tPage *page = static_cast<tPage *>(context);
    Put(page, text);
    return page->failed ? -1 : 0;
}

void ConnectedPage(tPage *page, char *query) {
    if (*query && MayAct(page)) {
        const char *open = strchr(query, '(');
        long id = open ? atol(open + 1) : 0;
        Note(page, AdminCloseIdle(page->session, page->out, id));
        Put(page, "<p>\r\n");
    }
    if (!page->failed) Note(page, AdminConnectionsReport(page->session, page->out));
    if (!page->failed && page->session->servers) (void)CloseIdleForm(page->session->servers, WritePage, page);
}

void ServersPage(tPage *page, char *query) {
    tSession *session = page->session;
    enum { NONE, EXPLORE, DELETE, POST, NOPOST } action = NONE;
    if (Begins(query, "nopost=")) action = NOPOST;
    else if (CutSuffix(query, "Explore")) action = EXPLORE;
    else if (CutSuffix(query, "Delete")) action = DELETE;
    else if (CutSuffix(query, "Post")) action = POST;
    if (action != NONE && MayAct(page)) {
        long id = atol(query);
        if (action == EXPLORE) Note(page, AdminExploreServer(session, page->out, id));
        else if (action == DELETE) Note(page, AdminDeleteServer(session, page->out, id));
        else Note(page, AdminPostServer(session, page->out, action == POST ? id : 0));
        Put(page, "<p>\r\n");
    }
    if (!page->failed) Note(page, AdminServersReport(session, page->out));
}

void TasksPage(tPage *page, char *query) {
    if (*query && MayAct(page)) {
        Note(page, AdminForceTask(page->session, page->out, atol(query)));
        Put(page, "<p>\r\n");
    }
    if (!page->failed) Note(page, AdminTasksReport(page->session, page->out));
}

void PopularPage(tPage *page, char *query) {
    if (*query) (void)GroupAction(page, query, true);
    if (!page->failed && page->session->popularity)
        Note(page, PopularityPage(page->session->popularity, page->out.output, &page->session->log, 0));
}

}  // namespace

tDiag WebPageContent(tSession *session, int page, char *query, int keyState) {
    tPage p{session, tAdminOut{session->conversation.socket, true}, keyState};
    char empty[1] = "";
    if (!query) query = empty;
    switch (page) {
    case WEB_PAGE_LIST: ListPage(&p); break;
    case WEB_PAGE_ACTIVE: ActivePage(&p, query); break;
    case WEB_PAGE_ASYNC: AsyncPage(&p, query); break;
    case WEB_PAGE_STATS: GroupPage(&p, query, false); break;
    case WEB_PAGE_ARTICLES: GroupPage(&p, query, true); break;
    case WEB_PAGE_ACCESSED: AccessedPage(&p); break;
    case WEB_PAGE_ACTIONS:
        if (WebPanelQueryActs(query)) {
            if (MayAct(&p)) Note(&p, WebPanelAct(session, p.out, query));
        }
        if (!p.failed) Note(&p, WebPanelWrite(session, p.out));
        break;
    case WEB_PAGE_CONNECTED: ConnectedPage(&p, query); break;
    case WEB_PAGE_SERVERS: ServersPage(&p, query); break;
    case WEB_PAGE_TASKS: TasksPage(&p, query); break;
    case WEB_PAGE_POPULAR: PopularPage(&p, query); break;
    case WEB_PAGE_GLOBALSTATS: Note(&p, AdminGlobalStats(session, p.out)); break;
    default: break;
    }
    return p.failed ? E_CLIENT_DISCONNECTED : E_OK;
}
