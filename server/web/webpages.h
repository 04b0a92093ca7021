// The pages of the web administration and their query actions: the active
// groups, the asynchronous retrievals, a group's statistics and articles, the
// accesses, the control panel, the connections, the servers, the tasks, the
// popularity and the availability of every group. The HTTP front
// (websession.h) writes the answer's headers, the title line and the body
// lines around what these functions write.
#pragma once

#include "lib/diag.h"

struct tSession;

constexpr int WEB_PAGE_INDEX = 0;        // "index.htm" (also "/")
constexpr int WEB_PAGE_HELP = 1;         // "help.htm"
constexpr int WEB_PAGE_LIST = 2;         // "list.htm"
constexpr int WEB_PAGE_ACTIVE = 3;       // "active.htm"
constexpr int WEB_PAGE_ASYNC = 4;        // "async.htm"
constexpr int WEB_PAGE_STATS = 5;        // "stats.htm"
constexpr int WEB_PAGE_ARTICLES = 6;     // "articles.htm"
constexpr int WEB_PAGE_ACCESSED = 7;     // "accessed.htm"
constexpr int WEB_PAGE_ACTIONS = 8;      // "actions.htm"
constexpr int WEB_PAGE_CONNECTED = 9;    // "connected.htm"
constexpr int WEB_PAGE_SCRIPTS = 10;     // "scripts.js"
constexpr int WEB_PAGE_LEFT = 11;        // "left.htm"
constexpr int WEB_PAGE_SERVERS = 12;     // "servers.htm"
constexpr int WEB_PAGE_TASKS = 13;       // "tasks.htm"
constexpr int WEB_PAGE_POPULAR = 14;     // "popular.htm"
constexpr int WEB_PAGE_GLOBALSTATS = 15; // "globalstats.htm"
constexpr int WEB_PAGES = 16;

struct tWebPage {
    const char *path;   // without the leading "/"
    const char *title;  // null for "scripts.js"
};
extern const tWebPage webPages[WEB_PAGES];

// Writes the content of page 2 to 9 or 12 to 15 to the session's socket,
// copying it to the session's log. query is the decoded query with the key
// removed (WebKeyStrip) and keyState what WebKeyStrip said. A query that
// would act is carried out first when keyState is WEB_KEY_VALID and
// AdminAllowed(session); otherwise the page begins with the refusal
// (WebRefusal) and nothing changes. The forms and links that act carry the
// key. E_OK, or E_CLIENT_DISCONNECTED when a write failed.
tDiag WebPageContent(tSession *session, int page, char *query, int keyState);
