#include "server/web/websession.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>

#include "lib/base64.h"
#include "lib/diag.h"
#include "lib/log.h"
#include "lib/proxy.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/sockbuf.h"
#include "lib/url.h"
#include "server/nntp/clients.h"
#include "server/web/webkey.h"
#include "server/web/webpages.h"
#include "server/web/webstatic.h"

const tWebPage webPages[WEB_PAGES] = {
    {"index.htm", "Mergator"},
    {"help.htm", "Help"},
    {"list.htm", "All news-groups"},
    {"active.htm", "Active news-groups"},
    {"async.htm", "Async downloads"},
    {"stats.htm", "Group stats"},
    {"articles.htm", "Articles"},
    {"accessed.htm", "Accesses"},
    {"actions.htm", "Actions"},
    {"connected.htm", "News-server connections"},
    {"scripts.js", nullptr},
    {"left.htm", "Left bar"},
    {"servers.htm", "News-server exploration status"},
    {"tasks.htm", "Tasks"},
    {"popular.htm", "News-group popularity"},
    {"globalstats.htm", "News-group availability"},
};

int WebPageLookup(const char *path, char *queryBuffer, size_t size) {
    if (size == 0 || path[0] != '/') return -1;
    queryBuffer[0] = '\0';
    if (path[1] == '\0') return WEB_PAGE_INDEX;
    for (int page = 0; page < WEB_PAGES; page++) {
        size_t length = strlen(webPages[page].path);
        if (strncasecmp(path + 1, webPages[page].path, length) != 0) continue;
        const char *rest = path + 1 + length;
        if (*rest == '?') {
            rest++;
            size_t textLength = strlen(rest);
            if (UrlUnescape(nullptr, rest, textLength) >= size) return -1;
            UrlUnescape(queryBuffer, rest, textLength);
        }
        return page;
    }
    return -1;
}

namespace {

// What ReadRequestLine found.
constexpr int LINE_OK = 0;
constexpr int LINE_TOO_LONG = 1;  // the line was dropped
constexpr int LINE_END = -1;      // the session ends (the reason logged)

// The longest wait for a line: a browser may keep a connection open for
// as long as it likes; only a shutdown (the cancel socket) ends the wait.
constexpr int WAIT_SECONDS = 24 * 3600;

// Reads the next line of the request into session->line (terminated, its
// line break kept). A line that does not fit is read to its end and
// dropped.
int ReadRequestLine(tSession *session) {
    int length = 0;
    switch (SessionReadLine(session, WAIT_SECONDS, true, &length)) {
    case SESSION_LINE_OK:
        return LINE_OK;
    case SESSION_LINE_TOO_LONG:
        return LINE_TOO_LONG;
    case SESSION_LINE_CLOSED:
        LogMessage(&session->log, "Connection closed by client.\n");
        return LINE_END;
    default:
        if (ShutdownRequested())
            LogMessage(&session->log, "Shutdown, web server thread terminates.\n");
        else
            LogMessage(&session->log, "Connection interrupted: %s.\n", ProxyErrorText(SockLastError()));
        return LINE_END;
    }
}

// Cuts the next word (up to a space or a tab) out of *cursor, terminating it
// in place; the word, empty at the end of the text.
char *NextWord(char **cursor) {
    char *p = *cursor + strspn(*cursor, " \t");
    char *word = p;
    p += strcspn(p, " \t");
    if (*p) *p++ = '\0';
    *cursor = p;
    return word;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool SameText(const char *a, const char *b) {
    size_t length = strlen(a);
    return length == strlen(b) && CRYPTO_memcmp(a, b, length) == 0;
}

bool IsSet(const char *text) { return text && *text; }

const char *OrEmpty(const char *text) { return text ? text : ""; }

// True when the Basic credentials (base64 text) name the login and password
// that open the pages: the administrator's when adminLogin is set (an empty
// one replaced by the user's), else the user's.
bool CredentialsValid(const tSession *session, const char *credentials) {
    const char *login = OrEmpty(session->userLogin);
    const char *password = OrEmpty(session->userPass);
    if (IsSet(session->adminLogin)) {
        login = session->adminLogin;
        if (IsSet(session->adminPass)) password = session->adminPass;
    }
    unsigned char decoded[256];
    int n = Base64Decode(credentials, strlen(credentials), decoded, 255);
    if (n < 0) return false;
    decoded[n] = '\0';
    if (memchr(decoded, 0, (size_t)n)) return false;
    char *colon = strchr((char *)decoded, ':');
    if (!colon) return false;
    *colon = '\0';
    bool valid = SameText((const char *)decoded, login) && SameText(colon + 1, password);
    OPENSSL_cleanse(decoded, sizeof decoded);
    return valid;
}

// Copies a received line to the log; the credentials of an Authorization
// header never reach it.
void LogRequestLine(tSession *session) {
    const char *p = session->line + strspn(session->line, " \t");
    LogRaw(&session->log, "\n");
    if (strncasecmp(p, "Authorization:", 14) == 0)
        LogMessage(&session->log, "Authorization: ********\n");
    else if (strncasecmp(p, "Proxy-Authorization:", 20) == 0)
        LogMessage(&session->log, "Proxy-Authorization: ********\n");
    else
        LogMessage(&session->log, "%s", session->line);
}

// The page of the request line in session->line, its query decoded into
// session->patterns; -1 for a request that is not answered.
int ParseRequestLine(tSession *session) {
    char *cursor = session->line;
    cursor[strcspn(cursor, "\r\n")] = '\0';
    if (strcasecmp(NextWord(&cursor), "GET") != 0) return -1;
    char *target = NextWord(&cursor);
    if (strncasecmp(target, "http://", 7) == 0) {
        target = strchr(target + 7, '/');
        if (!target) return -1;
    }
    return WebPageLookup(target, session->patterns, sizeof session->patterns);
}

const char UNAUTHORIZED[] =
    "HTTP/1.1 401 Authorization Required\r\n"
    "WWW-Authenticate: Basic realm=\"Mergator\"\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
    "<HTML><HEAD>\r\n"
    "<TITLE>401 Authorization Required</TITLE>\r\n"
    "</HEAD><BODY>\r\n"
    "<H1>Authorization Required</H1>\r\n"
    "You must provide a login name and a password to access this server.\r\n"
    "</BODY></HTML>\r\n";

// Writes the page's content (between the body lines). 0, or -1 when a send
// failed.
int SendContent(tSession *session, int page) {
    switch (page) {
    case WEB_PAGE_INDEX:
        return SessionSend(session, WEB_FRAME_SET) < 0 ? -1 : 0;
    case WEB_PAGE_HELP:
        return WebHelpPage(session);
    case WEB_PAGE_LEFT:
        return WebMenuPage(session);
    default: {
        int keyState = WebKeyStrip(session->patterns);
        return WebPageContent(session, page, session->patterns, keyState) == E_OK ? 0 : -1;
    }
    }
}

// Writes the answer to a complete request for page.
void SendAnswer(tSession *session, int page, bool authRequired) {
    if (authRequired) {
        SessionSend(session, UNAUTHORIZED);
        return;
    }
    if (SessionSendFormat(session, "HTTP/1.1 200 OK\r\nServer: Mergator 4.5 (%s)\r\nConnection: close\r\n",
                          WebBuildDate()) < 0)
        return;
    if (page == WEB_PAGE_SCRIPTS) {
        if (SessionSendFormat(session, "Content-Type: application/x-javascript\r\nLast-Modified: %s\r\n\r\n",
                              WebBuildDateTime()) < 0)
            return;
        SessionSend(session, WEB_HINT_SCRIPT);
        return;
    }
    if (SessionSendFormat(session, "Content-type: text/html\r\n\r\n<html>\r\n<title>%s</title>\r\n",
                          webPages[page].title) < 0)
        return;
    bool body = page != WEB_PAGE_INDEX;
    if (body && SessionSend(session, "<body bgcolor=white>\r\n") < 0) return;
    if (SendContent(session, page) < 0) return;
    if (body && SessionSend(session, "</body>\r\n") < 0) return;
    SessionSend(session, "</html>\r\n");
}

}  // namespace

void WebSessionRun(void *argument) {
    tSession *session = (tSession *)argument;
    int page = WEB_PAGES;  // none yet
    bool authRequired = IsSet(session->adminLogin) || IsSet(session->userLogin);
    for (;;) {
        int rc = ReadRequestLine(session);
        if (rc == LINE_END) break;
        // A request line too long to hold is not answered.
        if (rc == LINE_TOO_LONG && page == WEB_PAGES) break;
        if (rc == LINE_TOO_LONG) continue;
        LogRequestLine(session);
        if (ShutdownRequested()) {
            LogMessage(&session->log, "Shutdown, web server thread terminates.\n");
            break;
        }
        if (page == WEB_PAGES) {
            page = ParseRequestLine(session);
            if (page < 0) {
                LogMessage(&session->log, "Request not understood, connection closed.\n");
                break;
            }
            continue;
        }
        char *cursor = session->line;
        cursor[strcspn(cursor, "\r\n")] = '\0';
        char *name = NextWord(&cursor);
        if (*name == '\0') {
            SendAnswer(session, page, authRequired);
            break;
        }
        if (strcasecmp(name, "Authorization:") != 0) continue;
        if (authRequired && strcasecmp(NextWord(&cursor), "Basic") == 0 && CredentialsValid(session, NextWord(&cursor)))
            authRequired = false;
        OPENSSL_cleanse(session->line, SESSION_LINE_SIZE);
    }
    SessionEnd(session);
}
