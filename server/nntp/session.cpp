#include "server/nntp/session.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/log.h"
#include "lib/panic.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/strings.h"
#include "lib/url.h"
#include "lib/wildmatch.h"
#include "server/maint/listentry.h"
#include "server/nntp/admincmds.h"
#include "server/nntp/adminops.h"
#include "server/nntp/artcmds.h"
#include "server/nntp/asyncgroup.h"
#include "server/nntp/capabilities.h"
#include "server/nntp/newnews.h"
#include "server/nntp/overhdr.h"
#include "server/nntp/starttls.h"
#include "server/nntp/wildmat.h"
#include "server/retrieve/post.h"
#include "server/settings/settings.h"
#include "server/store/articles.h"
#include "server/store/grouplist.h"
#include "server/store/indices.h"
#include "server/upstream/servers.h"

tDiag (*sessionRefreshGroup)(const char *groupName) = nullptr;

// ===========================================================================
// Small helpers

namespace {

// Longest group name a session keeps (groupName holds it with its NUL).
constexpr size_t GROUP_NAME_MAX = sizeof(((tSession *)nullptr)->groupName) - 1;

bool IsSet(const char *text) { return text && *text; }

bool SameGroup(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

}  // namespace

// ===========================================================================
// Listings

namespace {

static_assert(LIST_MODE_ACTIVE == LIST_ENTRY_ACTIVE && LIST_MODE_WEB_TABLE == LIST_ENTRY_WEB_TABLE &&
              LIST_MODE_WEB_SHORT == LIST_ENTRY_WEB_SHORT && LIST_MODE_NAMES == LIST_ENTRY_NAMES);

// A listing of the session: the entries and the names they must match.
struct tSessionList {
    tListContext entries;
    const char *wildmat;      // a wildmat list the names must match, or null
};

int SessionListEntry(const char *name, int active, int, void *argument) {
    tSessionList *list = (tSessionList *)argument;
    if (list->wildmat && !WildmatMatch(name, list->wildmat)) return 0;
    return ListEntry(name, active, &list->entries);
}

}  // namespace

long ListGroups(tSession *session, bool activeOnly, int mode, long sinceSecs, const char *pattern) {
    const char *wildmat = pattern && WildmatIsList(pattern) ? pattern : nullptr;
    tSessionList list{};
    list.entries.mode = mode;
    list.entries.indices = session->indices;
    list.entries.output = session->conversation.socket;
    list.entries.log = &session->log;
    list.wildmat = wildmat;
    tListContext &context = list.entries;
    int rc = GroupForEach(session->groupList, SessionListEntry, &list, activeOnly, sinceSecs,
                         wildmat ? nullptr : pattern);
    if (rc == E_CLIENT_DISCONNECTED || rc == E_SHUTDOWN) return rc;
    if (rc < 0) LogMessage(&session->log, "Could not read the group list: %s.\n", DiagText(rc));
    if (!pattern || (wildmat ? WildmatMatch("async", wildmat) : WildMatch("async", pattern, 0))) {
        static const int forms[] = {ASYNC_FORM_LIST, ASYNC_FORM_WEB_TABLE, ASYNC_FORM_WEB_SHORT, ASYNC_FORM_XGTITLE};
        if (AsyncGroupAnswer(session->conversation.socket, forms[mode & 3], &session->log) < 0) {
            LogMessage(&session->log, "Client closed connection.\n");
            return E_CLIENT_DISCONNECTED;
        }
        context.count++;
    }
    LogMessage(&session->log, "(%d entries provided.)\r\n", context.count);
    return rc < 0 ? rc : context.count;
}

// ===========================================================================
// The commands

namespace {

// One command: the words after the command word. Returns 0 to go on, -1 to
// end the session.
typedef int (*tCommandFn)(tSession *session, char **words, int count);

tReaderState &Reader(tSession *session) { return *session->reader; }

// ---------------------------------------------------------------------------
// Authentication

const char NTLM_CHALLENGE_ANSWER[] = "381 TlRMTVNTUAACAAAABAAEACgAAAAFAgEAASNFZ4mrze8AAAAAAAAAAE0ARwA=\r\n";

void Reject(tSession *session) {
    PauseUnlessShutdown(sessionDelays.rejectMs);
    SessionSend(session, "482 Authentication rejected\r\n");
}

int CmdAuthinfo(tSession *session, char **words, int count) {
    tReaderState &reader = Reader(session);
    if (count < 1) {
        Reject(session);
        return 0;
    }
    const char *sub = words[0];
    const char *value = count > 1 ? words[1] : nullptr;
    if (strcasecmp(sub, "USER") == 0) {
        reader.loginMatched = 0;
        if (reader.authLevel == AUTH_ADMIN) {
            SessionSend(session, "381 More authentication information required\r\n");
        } else if (value && IsSet(session->adminLogin) && strcmp(session->adminLogin, value) == 0) {
            reader.loginMatched = 2;
            SessionSend(session, "381 More authentication information required\r\n");
        } else if (value && IsSet(session->userLogin) && strcmp(session->userLogin, value) == 0) {
            reader.loginMatched = 1;
            SessionSend(session, "381 More authentication information required\r\n");
        } else {
            Reject(session);
        }
    } else if (strcasecmp(sub, "PASS") == 0) {
        if (reader.authLevel == AUTH_ADMIN) {
            SessionSend(session, "281 Authentication accepted\r\n");
        } else if (value && reader.loginMatched == 2 && IsSet(session->adminPass) &&
                   strcmp(session->adminPass, value) == 0) {
            reader.authLevel = AUTH_ADMIN;
            reader.authenticated = true;
            SessionSend(session, "281 Authentication accepted\r\n");
        } else if (value && reader.loginMatched == 1 && IsSet(session->userPass) &&
                   strcmp(session->userPass, value) == 0) {
            reader.authLevel = IsSet(session->adminLogin) ? AUTH_USER : AUTH_ADMIN;
            reader.authenticated = true;
            SessionSend(session, "281 Authentication accepted\r\n");
        } else {
            Reject(session);
        }
    } else if (strcasecmp(sub, "GENERIC") == 0) {
        if (count == 1)
            SessionSend(session, "281 Packages Follow\r\nMSN\r\n.\r\n");
        else
            Reject(session);
    } else if (strcasecmp(sub, "TRANSACT") == 0 && value) {
        if (strcasecmp(value, "MSN") == 0)
            SessionSend(session, "381 Protocol supported, proceeed\r\n");
        else
            SessionSend(session, NTLM_CHALLENGE_ANSWER);
    } else {
        Reject(session);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Small commands

int CmdQuit(tSession *session, char **, int) {
    SessionSend(session, "205 bye\r\n");
    return -1;
}

int CmdMode(tSession *session, char **words, int count) {
    if (count < 1)
        SessionSend(session, "501 reader\r\n");
    else if (strcasecmp(words[0], "READER") == 0)
        SessionSend(session, "200 posting ok\r\n");
    else
        SessionSend(session, "500 What?\r\n");
    return 0;
}

int CmdSlave(tSession *session, char **, int) {
    SessionSend(session, "202 Unsupported\r\n");
    return 0;
}

int CmdDate(tSession *session, char **, int) {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    SessionSendFormat(session, "111 %d%02d%02d%02d%02d%02d\r\n", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return 0;
}

const char *const HELP_LINES[] = {
    "article [MessageID|Number]",
    "authinfo user Name|pass Password",
    "body [MessageID|Number]",
    "group newsgroup",
    "head [MessageID|Number]",
    "help",
    "ihave",
    "last",
    "list [active [wildmat]|newsgroups|overview.fmt]",
    "listgroup [newsgroup]",
    "mode reader",
    "newgroups yymmdd hhmmss [GMT] [<distributions>]",
    "next",
    "post",
    "quit",
    "slave",
    "stat [MessageID|Number]",
    "xgtitle [wildmat]",
    "xhdr header [range|MessageID]",
    "xover [range|MessageID]",
    "xpat header range|MessageID pat [morepat...]",
};

int CmdHelp(tSession *session, char **, int) {
    std::string help = "100 Legal commands\r\n";
    for (const char *line : HELP_LINES) help.append("  ").append(line).append("\r\n");
    if (AdminAllowed(session)) {
        help += "     The following commands are specific to Mergator:\r\n";
        int count = 0;
        const char *const *lines = AdminHelpLines(&count);
        for (int i = 0; i < count; i++) help.append("  ").append(lines[i]).append("\r\n");
    }
    help += ".\r\n";
    SessionSend(session, help.c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// Group selection

// New articles of a selected group within minutes, not at the next
// periodic exploration: the reader is answered first and never waits.
void RefreshSelectedGroup(tSession *session, const char *group) {
    if (!sessionRefreshGroup) return;
    tDiag rc = sessionRefreshGroup(group);
    if (rc != E_OK && rc != E_NONE)
        LogMessage(&session->log, "Could not schedule the exploration of %s: %s.\n", group, DiagText(rc));
}

int CmdGroup(tSession *session, char **words, int count) {
    if (count < 1) {
        SessionSend(session, "501 newsgroup\r\n");
        return 0;
    }
    const char *name = words[0];
    std::string stored;
    long low, high, articleCount;
    if (GroupStoredName(session->groupList, name, false, &stored) == E_OK &&
        IndicesReadRange(session->indices, stored.c_str(), &low, &high, &articleCount, true,
                         session->conversation.socket) == E_OK) {
        if (stored.size() > GROUP_NAME_MAX) {
            SessionSend(session, "411 No such group\r\n");
            return 0;
        }
        GroupStateSelect(session, stored.c_str(), nullptr);
        SessionSendFormat(session, "211 %ld %ld %ld %s selected\r\n", articleCount, low, high, stored.c_str());
        session->currentNumber = low;
        GroupRecordSelection(session->groupList, stored.c_str());
        RefreshSelectedGroup(session, stored.c_str());
    } else if (strcasecmp(name, "async") == 0) {
        GroupStateSelectAsync(session, ASYNC_FORM_GROUP);
    } else if (strlen(name) <= GROUP_NAME_MAX && session->servers && session->servers->backgroundServer != 0) {
        GroupStateSelectBackground(session, name);
    } else {
        SessionSend(session, "411 No such group\r\n");
    }
    return 0;
}

int CmdListgroup(tSession *session, char **words, int count) {
    char name[sizeof session->groupName];
    // A range after the name limits the numbers listed.
    tRange listed{0, -1};
    if (count >= 2 && !ParseRangeWord(words[1], &listed)) {
        SessionSend(session, "501 Syntax error in range\r\n");
        return 0;
    }
    if (count >= 1) {
        if (strlen(words[0]) > GROUP_NAME_MAX) {
            SessionSend(session, "411 No such group\r\n");
            return 0;
        }
        strcpy(name, words[0]);
    } else if (session->localServer) {
        strcpy(name, "async");
    } else if (session->groupName[0]) {
        strcpy(name, session->groupName);
    } else {
        SessionSend(session, "412 No news group has been selected\r\n");
        return 0;
    }
    if (!session->articles || !SameGroup(ArticlesName(session->articles), name)) {
        std::string stored;
        tArticles *opened = nullptr;
        tDiag rc = GroupStoredName(session->groupList, name, true, &stored);
        if (rc == E_OK && stored.size() > GROUP_NAME_MAX) rc = E_BAD_GROUP_NAME;
        if (rc == E_OK)
            rc = ArticlesOpen(session->indices, stored.c_str(), &session->log, true, &opened,
                              session->conversation.socket);
        if (rc != E_OK) {
            if (strcasecmp(name, "async") == 0)
                GroupStateSelectAsync(session, ASYNC_FORM_LISTGROUP);
            else
                SessionSend(session, "411 No such group\r\n");
            return 0;
        }
        GroupStateSelect(session, stored.c_str(), opened);
    }
    tArticles *articles = session->articles;
    (void)GroupStateLoad(session);
    tRange range;
    long articleCount;
    {
        tArticlesLocked locked(articles);
        ArticlesGetRange(articles, &range, &articleCount);
    }
    session->currentNumber = range.low;
    SessionSendFormat(session, "211 %ld %ld %ld %s selected\r\n", articleCount, (long)range.low,
                      (long)range.high, ArticlesName(articles));
    if (count >= 2) {
        if (!ListNumbersInRange(session, articles, listed)) return 0;
    } else {
        tDiag rc = ArticlesListNumbers(articles, nullptr, session->conversation.socket);
        if (rc != E_OK) LogMessage(&session->log, "LISTGROUP interrupted: %s.\n", DiagText(rc));
    }
    SendDotLine(session->conversation.socket, &session->log);
    GroupRecordSelection(session->groupList, ArticlesName(articles));
    RefreshSelectedGroup(session, ArticlesName(articles));
    return 0;
}

// NEXT (direction 1) and LAST (-1).
int NextOrLast(tSession *session, int direction) {
    if (GroupStateOpen(session, true) < 0) return 0;
    tArticles *articles = session->articles;
    (void)GroupStateLoad(session);
    tArticleFull full{};
    tDiag rc;
    {
        tArticlesLocked locked(articles);
        rc = ArticlesFind(articles, session->currentNumber + direction, direction, &full);
    }
    long number = 0;
    std::string msgId;
    if (rc == E_OK) {
        number = full.a->number;
        msgId = full.a->msgId;
    }
    ArticleFullFree(&full);
    if (rc == E_OK) {
        session->currentNumber = number;
        SessionSendFormat(session, "223 %ld %s Article retrieved; request text separately\r\n", number, msgId.c_str());
    } else {
        if (rc != E_ARTICLE_NOT_FOUND) LogMessage(&session->log, "Article lookup failed: %s.\n", DiagText(rc));
        SessionSend(session, direction > 0 ? "421 No next to retrieve.\r\n" : "422 No previous to retrieve.\r\n");
    }
    return 0;
}

int CmdNext(tSession *session, char **, int) { return NextOrLast(session, 1); }
int CmdLast(tSession *session, char **, int) { return NextOrLast(session, -1); }

// ---------------------------------------------------------------------------
// Listings

// Ends a listing with its dot unless the client is gone or a shutdown ended
// it.
void EndListing(tSession *session, long result) {
    if (result == E_CLIENT_DISCONNECTED || result == E_SHUTDOWN) return;
    SendDotLine(session->conversation.socket, &session->log);
}

int CmdList(tSession *session, char **words, int count) {
    if (count == 0 || strcasecmp(words[0], "ACTIVE") == 0) {
        SessionSend(session, "215 list of newsgroups follows\r\n");
        EndListing(session, ListGroups(session, session->showOnlyActiveGroups != 0, LIST_MODE_ACTIVE, 0,
                                       count > 1 ? words[1] : nullptr));
    } else if (strcasecmp(words[0], "NEWSGROUPS") == 0) {
        SessionSend(session, "215 Descriptions in form \"group description\".\r\n.\r\n");
    } else if (strcasecmp(words[0], "HEADERS") == 0) {
        return ListHeadersCommand(session, words + 1, count - 1);
    } else if (strcasecmp(words[0], "OVERVIEW.FMT") == 0) {
        SessionSend(session,
                    "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
                    "References:\r\nBytes:\r\nLines:\r\n.\r\n");
    } else {
        SessionSend(session, "501 Bad command use\r\n");
    }
    return 0;
}

int CmdXgtitle(tSession *session, char **words, int count) {
    const char *pattern;
    if (count > 0)
        pattern = words[0];
    else if (session->localServer)
        pattern = "async";
    else if (session->groupName[0])
        pattern = session->groupName;
    else {
        SessionSend(session, "412 No news group has been selected\r\n");
        return 0;
    }
    SessionSend(session, "282 list follows\r\n");
    EndListing(session, ListGroups(session, session->showOnlyActiveGroups != 0, LIST_MODE_NAMES, 0, pattern));
    return 0;
}

int CmdNewgroups(tSession *session, char **words, int count) {
    time_t since = 0;
    if (!ParseNewsSince(words, count, &since)) {
        SessionSend(session, "501 yymmdd hhmmss [\"GMT\"] [<distributions>]\r\n");
        return 0;
    }
    char text[32];
    LogMessage(&session->log, "Decoded time: %ld s, %s", (long)since, ctime_r(&since, text) ? text : "?\n");
    SessionSend(session, "231 list of new newsgroups follows\r\n");
    // A time at or before the epoch lists every group.
    EndListing(session, ListGroups(session, session->showOnlyActiveGroups != 0, LIST_MODE_ACTIVE,
                                   since > 0 ? (long)since : 0, nullptr));
    return 0;
}

// ---------------------------------------------------------------------------
// Dispatch points of other modules

int CmdArticle(tSession *session, char **words, int count, int index) {
    return ArticleCommand(session, index, count > 0 ? words[0] : nullptr);
}
int CmdArticleArticle(tSession *s, char **w, int c) { return CmdArticle(s, w, c, ARTCMD_ARTICLE); }
int CmdArticleHead(tSession *s, char **w, int c) { return CmdArticle(s, w, c, ARTCMD_HEAD); }
int CmdArticleBody(tSession *s, char **w, int c) { return CmdArticle(s, w, c, ARTCMD_BODY); }
int CmdArticleStat(tSession *s, char **w, int c) { return CmdArticle(s, w, c, ARTCMD_STAT); }
int CmdXover(tSession *s, char **w, int c) { return OverviewCommand(s, OVCMD_XOVER, w, c); }
int CmdXhdr(tSession *s, char **w, int c) { return OverviewCommand(s, OVCMD_XHDR, w, c); }
int CmdXpat(tSession *s, char **w, int c) { return OverviewCommand(s, OVCMD_XPAT, w, c); }

// The answer to a word that names no command of this session.
int UnknownCommand(tSession *session) {
    SessionSend(session, AdminAllowed(session) ? "500 command not recognized\r\n" : "500 error\r\n");
    return 0;
}

// POST and IHAVE: the posting relay; a relay that fails ends the session.
int CmdCapabilities(tSession *s, char **w, int c) { return CapabilitiesCommand(s, w, c); }
int CmdOver(tSession *s, char **w, int c) { return OverCommand(s, w, c); }
int CmdHdr(tSession *s, char **w, int c) { return HdrCommand(s, w, c); }
int CmdNewnews(tSession *s, char **w, int c) { return NewnewsCommand(s, w, c); }

int CmdPost(tSession *session, char **, int) { return RelayPost(session, false, nullptr) ? 0 : -1; }
int CmdIhave(tSession *session, char **words, int count) {
    return RelayPost(session, true, count > 0 ? words[0] : nullptr) ? 0 : -1;
}

struct tCommand {
    const char *name;
    tCommandFn function;
};

const tCommand COMMANDS[] = {
    {"QUIT", CmdQuit},         {"AUTHINFO", CmdAuthinfo},    {"MODE", CmdMode},
    {"GROUP", CmdGroup},       {"LISTGROUP", CmdListgroup},  {"NEXT", CmdNext},
    {"LAST", CmdLast},         {"ARTICLE", CmdArticleArticle}, {"HEAD", CmdArticleHead},
    {"BODY", CmdArticleBody},  {"STAT", CmdArticleStat},     {"XOVER", CmdXover},
    {"XHDR", CmdXhdr},         {"XPAT", CmdXpat},            {"XGTITLE", CmdXgtitle},
    {"LIST", CmdList},         {"NEWGROUPS", CmdNewgroups},  {"HELP", CmdHelp},
    {"DATE", CmdDate},         {"POST", CmdPost},            {"IHAVE", CmdIhave},
    {"SLAVE", CmdSlave},
    {"CAPABILITIES", CmdCapabilities}, {"OVER", CmdOver}, {"HDR", CmdHdr},
    {"NEWNEWS", CmdNewnews},     {"STARTTLS", StartTlsCommand},
};

// ---------------------------------------------------------------------------
// The conversation

enum { LINE_OK, LINE_TOO_LONG, LINE_END, LINE_NUL };

// Reads one line into session->line. A line longer than the buffer is read
// to its end and dropped (LINE_TOO_LONG); a line holding a NUL byte is
// LINE_NUL. An unterminated line cut off by the
// end of the stream or a failure is not executed. LINE_END when the session
// must end (the reason logged).
int ReadCommandLine(tSession *session) {
    // The lines of the last command reach the file before the wait for the
    // next one; commands already received are read on.
    if (session->conversation.pos == session->conversation.len) LogFlush(&session->log);
    int total = 0;
    switch (SessionReadLine(session, sessionDelays.readSeconds, false, &total)) {
    case SESSION_LINE_CLOSED:
        // After a shutdown the end comes from this side (the shutdown hook).
        LogMessage(&session->log, ShutdownRequested() ? "Shutdown, nntp server thread terminates.\n"
                                                      : "Connection closed by client.\n");
        return LINE_END;
    case SESSION_LINE_FAILED:
        LogMessage(&session->log, "Connection interrupted: %s.\n", ProxyErrorText(SockLastError()));
        return LINE_END;
    case SESSION_LINE_TOO_LONG:
        return LINE_TOO_LONG;
    default:
        break;
    }
    LogRaw(&session->log, "\n");
    // A reader's password never reaches the logs.
    if (strncasecmp(session->line, "AUTHINFO PASS ", 14) == 0)
        LogMessage(&session->log, "AUTHINFO PASS ********");
    else
        LogMessage(&session->log, "%s", session->line);
    // A NUL byte would cut the line short unseen: no command holds one.
    if (memchr(session->line, 0, (size_t)total)) {
        LogMessage(&session->log, "Line with a NUL byte refused.\n");
        return LINE_NUL;
    }
    return LINE_OK;
}

// Removes telnet negotiation (IAC WILL/WONT/DO/DONT option) from the start of
// the line.
void SkipTelnet(tSession *session) {
    unsigned char *line = (unsigned char *)session->line;
    size_t length = strlen(session->line);
    int skipped = 0;
    while (length > 3 && line[0] == 255 && line[1] >= 251 && line[1] <= 254) {
        memmove(line, line + 3, length - 3 + 1);
        length -= 3;
        skipped++;
    }
    if (skipped) LogMessage(&session->log, "Skipped %d telnet escape(s).\n", skipped);
}

void SplitWords(char *line, std::vector<char *> *words) {
    words->clear();
    char *p = line;
    for (;;) {
        p += strspn(p, " \t\r\n");
        if (!*p) break;
        words->push_back(p);
        p += strcspn(p, " \t\r\n");
        if (!*p) break;
        *p++ = '\0';
    }
}

void CheckInvariant(const tSession *session) {
    MG_ASSERT(session->localServer ? !session->articles && !session->groupName[0]
                                   : !(session->articles && !session->groupName[0]));
}

// One command line: 0 to go on, -1 to end the session.
int Execute(tSession *session, std::vector<char *> *words) {
    SplitWords(session->line, words);
    if (words->empty()) return UnknownCommand(session);  // an empty line names no command
    const char *command = (*words)[0];
    char **arguments = words->data() + 1;
    int count = (int)words->size() - 1;
    bool open = strcasecmp(command, "AUTHINFO") == 0 || strcasecmp(command, "QUIT") == 0 ||
                strcasecmp(command, "CAPABILITIES") == 0 || strcasecmp(command, "STARTTLS") == 0;
    if (!open && Reader(session).authLevel == AUTH_NONE) {
        SessionSend(session, "480 Authentication required\r\n");
        return 0;
    }
    for (const tCommand &entry : COMMANDS)
        if (strcasecmp(command, entry.name) == 0) return entry.function(session, arguments, count);
    // The administrative commands, for administrators only.
    if (!AdminAllowed(session)) return UnknownCommand(session);
    return AdminCommand(session, command, arguments, count);
}

}  // namespace

void SessionConverse(tSession *session) {
    tReaderState reader{};
    reader.authLevel = IsSet(session->userLogin) ? AUTH_NONE : IsSet(session->adminLogin) ? AUTH_USER : AUTH_ADMIN;
    reader.requester.name = session->logPath;
    reader.requester.priority = priorityDirect;
    reader.requester.kind = KIND_DIRECT;
    session->reader = &reader;
    // A command's log lines are written together (see ReadCommandLine).
    (void)LogGather(&session->log, 1);
    // A shutdown requested before this session was registered (the
    // registry's shutdown hook) would not reach it.
    if (ShutdownRequested()) (void)SocketShutdown(session->conversation.socket);

    if (banner && ((bannerOkForVersion && strcmp(bannerOkForVersion, "4.5") == 0) || bannerOkAlways)) {
        SessionSend(session, banner);
        SessionSend(session, "\r\n");
    } else {
        SessionSend(session, "200 Mergator 4.5 (posting allowed)\r\n");
    }
    std::vector<char *> words;
    for (;;) {
        CheckInvariant(session);
        int got = ReadCommandLine(session);
        if (got == LINE_END) break;
        if (ShutdownRequested()) {
            LogMessage(&session->log, "Shutdown, nntp server thread terminates.\n");
            break;
        }
        if (got == LINE_TOO_LONG) {
            SessionSend(session, "500 Line too long\r\n");
            continue;
        }
        if (got == LINE_NUL) {
            SessionSend(session, "500 NUL byte in command line\r\n");
            continue;
        }
        SkipTelnet(session);
        if (Execute(session, &words) < 0) break;
    }
    session->reader = nullptr;
}

void SessionRun(void *argument) {
    tSession *session = (tSession *)argument;
    SessionConverse(session);
    SessionEnd(session);
}
