// The administrative "MG" commands; see admincmds.h.
#include "server/nntp/admincmds.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/diag.h"
#include "lib/log.h"
#include "server/nntp/adminops.h"
#include "server/nntp/session.h"
#include "server/settings/settings.h"
#include "server/upstream/servers.h"

namespace {

const char *const ADMIN_HELP_LINES[] = {
    "mgaccessed - list currently accessed groups",
    "mgactive - list active groups in LIST format",
    "mgapplyhidden - mark as hidden articles logged as such",
    "mgapplyretrievd - mark as retrieved articles logged as such",
    "mgasync [min_lines] - enable/disable async article retrieval",
    "mgcancel <article-number> [...] - cancel retrieval of one or more async articles",
    "mgcheckgroups <mode> - delete index refs if absent from servers",
    "mgclients - display all clients",
    "mgclose [<id>|<string>] - close all idle connections [with server]",
    "mgconnected - display open connections to servers",
    "mgdatasets - list currently accessed datasets",
    "mgdeactivate - deactivate the current newsgroup",
    "mgdeleteold <days> - delete articles older than <days> days",
    "mgdeleteserver <id>|<string> - delete a server which is no more usable",
    "mgexploreserver <id>|<string> - explore a server now",
    "mgfilter - apply filters to current group",
    "mgforcetask <handle> [...] - force immediate execution of one or more tasks",
    "mgglobalstats - display provider stats for all groups",
    "mggroupstats - display provider stats for current group",
    "mgmarkretrieved <articlenumber> - mark an article as retrieved in database",
    "mgpostserver [<id>|<string>] - select posting server",
    "mgrefresh newsgroup - explore group on all servers",
    "mgrenumber <level> - set the renumber level, 2 = change Message-IDs",
    "mgrestart - restart Mergator internally to take config changes into account",
    "mgrewritegroup - rewrite the index, delete old zombies immediately",
    "mgservers - display information about the usage of servers",
    "mgshut - shutdown Mergator",
    "mgtasks - display scheduled, running and overdue tasks",
    "mgtrimpopular <days> [evenRetrieved] - trim old popular list entries",
    "mgzombiedays [days] - set deleted article disappearing delay",
};

// The answers of these commands go to the session's client in text form.
tAdminOut Text(tSession *session) {
    tAdminOut out;
    out.output = session->conversation.socket;
    return out;
}

bool AllDigits(const char *word) {
    if (!*word) return false;
    for (const char *p = word; *p; p++)
        if (!isdigit((unsigned char)*p)) return false;
    return true;
}

// A word that is the number 0 (all digits, value 0).
bool IsZero(const char *word) { return AllDigits(word) && atol(word) == 0; }

// The server a word designates: its id (1 or more), or a negative tDiag
// after the answer "500 %s: %s".
long Designate(tSession *session, const char *word) {
    int32_t id = session->servers ? FindServerByName(session->servers, word) : E_NO_SUCH_SERVER_NAME;
    if (id <= 0) {
        if (id == 0) id = E_NO_SUCH_SERVER_NUMBER;
        SessionSendFormat(session, "500 %s: %s\r\n", DiagText(id), word);
    }
    return id;
}

// A handle of MGCANCEL: hexadecimal after "0x" or "0X", else decimal.
long ParseHandle(const char *word) {
    if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) return strtol(word + 2, nullptr, 16);
    return atol(word);
}

typedef int (*tAdminFn)(tSession *session, char **words, int count);

// ---------------------------------------------------------------------------
// Reports

int CmdAccessed(tSession *s, char **, int) { return (void)AdminAccessedReport(s, Text(s)), 0; }
int CmdConnected(tSession *s, char **, int) { return (void)AdminConnectionsReport(s, Text(s)), 0; }
int CmdDatasets(tSession *s, char **, int) { return (void)AdminDatasetsReport(s, Text(s)), 0; }
int CmdServers(tSession *s, char **, int) { return (void)AdminServersReport(s, Text(s)), 0; }
int CmdTasks(tSession *s, char **, int) { return (void)AdminTasksReport(s, Text(s)), 0; }
int CmdClients(tSession *s, char **, int) { return (void)ClientsReport(s), 0; }
int CmdGlobalStats(tSession *s, char **, int) { return (void)AdminGlobalStats(s, Text(s)), 0; }
int CmdGroupStats(tSession *s, char **, int) { return (void)AdminGroupStats(s, Text(s)), 0; }

int CmdActive(tSession *session, char **, int) {
    SessionSend(session, "215 list of newsgroups follows\r\n");
    long listed = ListGroups(session, true, LIST_MODE_ACTIVE, 0, nullptr);
    if (listed != E_CLIENT_DISCONNECTED && listed != E_SHUTDOWN) SessionSend(session, ".\r\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Marking and checks

int CmdApplyHidden(tSession *s, char **, int) { return (void)AdminApplyList(s, Text(s), true), 0; }
int CmdApplyRetrieved(tSession *s, char **, int) { return (void)AdminApplyList(s, Text(s), false), 0; }

int CmdCheckGroups(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 mode (0..3)\r\n"), 0;
    (void)AdminCheckGroups(session, Text(session), atoi(words[0]));
    return 0;
}

int CmdDeleteOld(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 days\r\n"), 0;
    (void)AdminDeleteOld(session, Text(session), atoi(words[0]));
    return 0;
}

int CmdTrimPopular(tSession *session, char **words, int count) {
    if (count < 1 || count > 2 || (count == 2 && strcasecmp(words[1], "evenRetrieved") != 0))
        return SessionSend(session, "501 days [evenRetrieved]\r\n"), 0;
    (void)AdminTrimPopular(session, Text(session), atol(words[0]), count == 2);
    return 0;
}

// ---------------------------------------------------------------------------
// Asynchronous retrieval and tasks

int CmdAsync(tSession *session, char **words, int count) {
    if (count >= 1) AdminSetLineTrigger(atoi(words[0]));
    (void)AdminAsyncList(session, Text(session));
    return 0;
}

int CmdCancel(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 id [id ...]\r\n"), 0;
    for (int i = 0; i < count; i++) AdminCancelAsync(session, Text(session), ParseHandle(words[i]));
    return 0;
}

int CmdForceTask(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 handle [handle ...]\r\n"), 0;
    for (int i = 0; i < count; i++) {
        if (AdminForceTask(session, Text(session), atol(words[i])) == E_CLIENT_DISCONNECTED) break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Servers

int CmdClose(tSession *session, char **words, int count) {
    long id = 0;
    if (count >= 1 && !IsZero(words[0])) {
        id = Designate(session, words[0]);
        if (id < 0) return 0;
    }
    (void)AdminCloseIdle(session, Text(session), id);
    return 0;
}

int CmdDeleteServer(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 server\r\n"), 0;
    long id = session->servers ? FindServerByName(session->servers, words[0]) : E_NO_SUCH_SERVER_NAME;
    // A number no configured server has still names references in the
    // indexes (a server already taken out of etc/servers.ini).
    if (id == E_NO_SUCH_SERVER_NUMBER && AllDigits(words[0])) id = atol(words[0]);
    else if (id < 0) return SessionSendFormat(session, "500 %s: %s\r\n", DiagText((tDiag)id), words[0]), 0;
    (void)AdminDeleteServer(session, Text(session), id);
    return 0;
}

int CmdExploreServer(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 server\r\n"), 0;
    long id = Designate(session, words[0]);
    if (id > 0) (void)AdminExploreServer(session, Text(session), id);
    return 0;
}

int CmdPostServer(tSession *session, char **words, int count) {
    long id = 0;
    if (count >= 1 && !IsZero(words[0])) {
        id = Designate(session, words[0]);
        if (id < 0) return 0;
    }
    (void)AdminPostServer(session, Text(session), id);
    return 0;
}

// ---------------------------------------------------------------------------
// The selected group

int CmdDeactivate(tSession *session, char **, int count) {
    if (count > 0) return SessionSend(session, "501 command accepts no args\r\n"), 0;
    (void)AdminDeactivateGroup(session, Text(session));
    return 0;
}

int CmdRewriteGroup(tSession *s, char **, int) { return (void)AdminRewriteGroup(s, Text(s)), 0; }
int CmdFilter(tSession *s, char **, int) { return (void)AdminFilterGroup(s, Text(s)), 0; }

int CmdMarkRetrieved(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 number\r\n"), 0;
    (void)AdminMarkRetrieved(session, Text(session), atol(words[0]));
    return 0;
}

int CmdRefresh(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 groupName\r\n"), 0;
    (void)AdminRefreshGroup(session, Text(session), words[0]);
    return 0;
}

// ---------------------------------------------------------------------------
// Settings, shutdown and restart

int CmdRenumber(tSession *session, char **words, int count) {
    if (count < 1) return SessionSend(session, "501 level (0..2)\r\n"), 0;
    int level = atoi(words[0]);
    AdminSetRenumber(level);
    SessionSendFormat(session, "200 Renumber %d now.\r\n", level);
    return 0;
}

int CmdZombieDays(tSession *session, char **words, int count) {
    if (count >= 1) AdminSetZombieDays(atoi(words[0]));
    SessionSendFormat(session, "200 Zombie days %d now.\r\n", zombieDays);
    return 0;
}

int CmdShut(tSession *s, char **, int) { return (void)AdminShutdown(s, Text(s), false, ADMIN_FROM_NNTP), -1; }
int CmdRestart(tSession *s, char **, int) { return (void)AdminShutdown(s, Text(s), true, ADMIN_FROM_NNTP), -1; }

struct tAdminCommand {
    const char *name;
    tAdminFn function;
};

const tAdminCommand ADMIN_COMMANDS[] = {
    {"MGACCESSED", CmdAccessed},         {"MGACTIVE", CmdActive},
    {"MGAPPLYHIDDEN", CmdApplyHidden},   {"MGAPPLYRETRIEVD", CmdApplyRetrieved},
    {"MGASYNC", CmdAsync},               {"MGCANCEL", CmdCancel},
    {"MGCHECKGROUPS", CmdCheckGroups},   {"MGCLIENTS", CmdClients},
    {"MGCLOSE", CmdClose},               {"MGCONNECTED", CmdConnected},
    {"MGDATASETS", CmdDatasets},         {"MGDEACTIVATE", CmdDeactivate},
    {"MGDELETEOLD", CmdDeleteOld},       {"MGDELETESERVER", CmdDeleteServer},
    {"MGEXPLORESERVER", CmdExploreServer}, {"MGFILTER", CmdFilter},
    {"MGFORCETASK", CmdForceTask},       {"MGGLOBALSTATS", CmdGlobalStats},
    {"MGGROUPSTATS", CmdGroupStats},     {"MGMARKRETRIEVED", CmdMarkRetrieved},
    {"MGPOSTSERVER", CmdPostServer},     {"MGREFRESH", CmdRefresh},
    {"MGRENUMBER", CmdRenumber},         {"MGRESTART", CmdRestart},
    {"MGREWRITEGROUP", CmdRewriteGroup}, {"MGSERVERS", CmdServers},
    {"MGSHUT", CmdShut},                 {"MGTASKS", CmdTasks},
    {"MGTRIMPOPULAR", CmdTrimPopular},   {"MGZOMBIEDAYS", CmdZombieDays},
};

static_assert(sizeof ADMIN_COMMANDS / sizeof ADMIN_COMMANDS[0] == 30);
static_assert(sizeof ADMIN_HELP_LINES / sizeof ADMIN_HELP_LINES[0] == 30);

}  // namespace

int AdminCommand(tSession *session, const char *command, char **words, int count) {
    for (const tAdminCommand &entry : ADMIN_COMMANDS)
        if (strcasecmp(command, entry.name) == 0) return entry.function(session, words, count);
    SessionSend(session, "500 command not recognized\r\n");
    return 0;
}

const char *const *AdminHelpLines(int *count) {
    *count = (int)(sizeof ADMIN_HELP_LINES / sizeof ADMIN_HELP_LINES[0]);
    return ADMIN_HELP_LINES;
}
