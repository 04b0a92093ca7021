// The administrative operations: what an administrator may do to the running
// multiplexer, shared by the MG commands of the NNTP server
// (server/nntp/admincmds.h) and the forms of the web pages.
//
// Design: each operation takes the session that asks (its servers, index
// cache, lists, asynchronous queue, restart variables and its log) and where
// its answer goes (tAdminOut: a socket or none, text or HTML form). Answers
// are the status lines of the NNTP commands; in the text form a listing ends
// with ".\r\n", in the HTML form it has no final dot and the few answers
// whose text says so take "<br>" (see each operation). Every line sent is
// also copied to the session's log; with no output only the log receives it.
// The operations return a tDiag (0 or negative) or a count, negative on
// failure; E_CLIENT_DISCONNECTED when a write to the output failed.
//
// Who may run them: AdminAllowed. With neither userLogin nor adminLogin set,
// every admitted client would be an administrator; that is kept for clients
// on this computer only, so that a network admitted by otherComputers cannot
// shut the multiplexer down or delete a server.
//
// Threading: every operation runs on the asking session's thread. The
// run-time settings (lineTrigger, renumber, zombieDays, the posting server)
// are plain stores read by other threads without a lock. Walks over every
// index take each index's lock in turn and stop at a shutdown.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "server/nntp/clients.h"

// Where an operation's answer goes.
struct tAdminOut {
    int output = -1;    // a socket, or -1: the session's log only
    bool html = false;  // the web pages' form
};

// Who asks for a shutdown or a restart: their exit codes differ.
constexpr int ADMIN_FROM_NNTP = 0;  // 39 shutdown, 44 restart (the connection is kept)
constexpr int ADMIN_FROM_WEB = 1;   // 42 shutdown, 53 restart

// ---------------------------------------------------------------------------
// Rights

// Whether the client of session is on this computer: its address is the
// local address of its connection (the rule of admission), or the session has
// no socket or no address (an in-process caller no listener admitted).
bool AdminClientIsLocal(const tSession *session);

// Whether session may run the administrative operations. An NNTP session
// (session->reader set) must have administrator rights (AUTH_ADMIN); a web
// session's own authorization is checked by the web pages. In both, when
// neither login is configured (session->userLogin and session->adminLogin
// empty), only a client on this computer is an administrator.
bool AdminAllowed(const tSession *session);

// The start-up notice: when otherComputers is on and neither login is set,
// writes one line to journal saying that administrative commands are refused
// to clients of other computers. Returns whether it wrote it.
bool AdminAccessNotice(tLog *journal, int otherComputers, const char *userLogin, const char *adminLogin);

// ---------------------------------------------------------------------------
// Shutdown and restart

// restart sets *session->restartRequested first. When *restartRequested is
// set: "205 Restarting now\r\n" and RequestShutdown(53) from the web, or,
// from NNTP, the session's socket is stored in *keptClientSocket (so that the
// next run greets it again; not for a connection over TLS, whose state does
// not survive the run) and RequestShutdown(44). Otherwise "205 Shutdown
// procedure started\r\n" and RequestShutdown(42 from the web, 39 from NNTP).
// Returns the exit code requested. The NNTP session must end afterwards.
int AdminShutdown(tSession *session, const tAdminOut &out, bool restart, int from);

// ---------------------------------------------------------------------------
// Servers

// Makes serverId the posting (main) server; 0 means none. "500 Server %ld
// not in etc/servers.ini\r\n" or "500 Server %ld is disabled.\r\n" change
// nothing; else the previous main server loses its main flag (a previous id
// that names no server is logged: "Old main server %ld was invalid.\n"),
// mainServer takes the id and the answer is "200 No posting server now.\r\n"
// or "200 Server %s is now the posting one.\r\n". The servers file keeps the
// choice when it is written back. E_OK; E_NO_SUCH_SERVER_NUMBER for an id
// that names no server; E_NO_REACHABLE_SERVER for a disabled one;
// E_CLIENT_DISCONNECTED when the answer could not be sent.
tDiag AdminPostServer(tSession *session, const tAdminOut &out, long serverId);

// Removes every reference to serverId from every index. serverId may name a
// server no longer configured ("... (warning: not in etc/servers.ini)").
// Answers "500 Invalid server number: %ld\r\n" for 0 or less; else "200
// Deleting refs for server %s.%s\r\n", the line of each group changed, and
// for a configured server whose walk completed, removes its newsrc file
// (writing it anew with "%d indices could not be deleted.\nThe server number
// cannot be re-used yet.\n" when some indexes could not be cleaned) and its
// exploration logs "explore/<disk name>" and ".bak". The "%s" is "<br>" in
// HTML and empty in text, where ".\r\n" ends the answer. Returns the
// references removed, or a negative tDiag (E_SHUTDOWN, E_CLIENT_DISCONNECTED,
// E_NO_SUCH_SERVER_NUMBER for a number of 0 or less).
long AdminDeleteServer(tSession *session, const tAdminOut &out, long serverId);

// Schedules an immediate exploration of serverId: "200 Server %s exploration
// scheduled.\r\n", "500 Server %s exploration did not yet end.\r\n" while
// it runs, "481 Server %s exploration failed: %s.\r\n"; an id that names no
// server: "500 %s: %ld\r\n" (the text of E_NO_SUCH_SERVER_NUMBER). E_OK or
// the failure.
tDiag AdminExploreServer(tSession *session, const tAdminOut &out, long serverId);

// Closes the idle connections of serverId, or of every server for 0: "200
// Closing all idle connections\r\n" or "200 Closing idle connections to
// server %s.\r\n"; "502 No such server as %ld\r\n" for an id that names no
// server. The text form ends with ".\r\n" in every case. E_OK,
// E_NO_SUCH_SERVER_NUMBER or E_CLIENT_DISCONNECTED.
tDiag AdminCloseIdle(tSession *session, const tAdminOut &out, long serverId);

// ---------------------------------------------------------------------------
// Groups and indexes

// Schedules a one-group exploration of group on every explored server:
// "200 Refresh scheduled\r\n". E_OK, or the scheduling failure (logged;
// the answer is the same).
tDiag AdminRefreshGroup(tSession *session, const tAdminOut &out, const char *group);

// The age limit over every index: days below 4 give "500 Value %d is too
// recent.%s\r\n"; else "200 Deleting refs older than %d days.%s\r\n", each
// index's line and the totals, then ".\r\n" in text. The "%s" is "<br>" in
// HTML, empty in text. E_OK, E_DATE_TOO_OLD (too recent: nothing done),
// E_SHUTDOWN or E_CLIENT_DISCONNECTED.
tDiag AdminDeleteOld(tSession *session, const tAdminOut &out, int days);

// The reference check in mode (0..3, CHECK_VERBOSE | CHECK_FIX): "205 Group
// checking started\r\n", the check's lines, ".\r\n"; in HTML "Group checking
// started\r\n<p>\r\n", the lines, "Finished checking\r\n<p>\r\n". E_OK,
// E_SHUTDOWN or E_CLIENT_DISCONNECTED.
tDiag AdminCheckGroups(tSession *session, const tAdminOut &out, int mode);

// Marks every index from the hidden list (hidden) or the retrieved list:
// the marking summary lines (no status line), then ".\r\n" in text. The
// result of MarkFromList (negative when the output failed).
int AdminApplyList(tSession *session, const tAdminOut &out, bool hidden);

// The provider statistics summed over every index: "200 Provider stats
// follow\r\n" (text only), a line per group, the totals under "all groups",
// ".\r\n" in text (no dot when the walk failed). E_OK, E_SHUTDOWN or
// E_CLIENT_DISCONNECTED.
tDiag AdminGlobalStats(tSession *session, const tAdminOut &out);

// Clears old popularity entries: "200 %d groups trimmed, %s retrieved
// ones.\r\n" ("including" with evenRetrieved, else "excluding"). Returns the
// rows changed, or the failure (answered "500 %s\r\n" with its text).
long AdminTrimPopular(tSession *session, const tAdminOut &out, long days, bool evenRetrieved);

// ---------------------------------------------------------------------------
// The session's selected group (opened without activation; without one, the
// answer of GroupStateOpen: "412 No news group has been selected" and the
// others). Each returns 0, or -1 when the group could not be opened (the
// reader has been answered).

// Makes the group inactive, marks its index for deletion when freed and
// releases it: "200 group has been deactivated\r\n".
int AdminDeactivateGroup(tSession *session, const tAdminOut &out);

// Marks the index modified and asks for its rewrite: "200 group will be
// rewritten\r\n".
int AdminRewriteGroup(tSession *session, const tAdminOut &out);

// Applies the filters of "etc/filters.ini" to the group: "200 %d filters
// applied, %d matches, %d articles examined\r\n". In the pseudo-group "500
// not implemented\r\n"; without a group "412 No news group has been
// selected\r\n".
int AdminFilterGroup(tSession *session, const tAdminOut &out);

// Marks article number retrieved: "211 Article marked\r\n" (or "500 %s\r\n"
// with the failure's text).
int AdminMarkRetrieved(tSession *session, const tAdminOut &out, long number);

// The group's provider statistics, then ".\r\n" in text.
int AdminGroupStats(tSession *session, const tAdminOut &out);

// ---------------------------------------------------------------------------
// Asynchronous retrieval and tasks

// The state of asynchronous retrieval and the pending retrievals: text "200
// async retrieval for %s articles above %d lines.\r\n" ("all" when lineTrigger
// is negative, "binary" when positive; its absolute value) or "200 async
// retrieval disabled.\r\n", the list and ".\r\n"; HTML "<h2>Async retrieval
// for %s articles above %d lines.</h2>\r\n" or "<h2>Async retrieval
// disabled.</h2>\r\n" and the list in HTML form. E_OK or
// E_CLIENT_DISCONNECTED.
tDiag AdminAsyncList(tSession *session, const tAdminOut &out);

// Cancels the asynchronous retrieval handle; the answer line is the queue's
// ("200 Article %ld is being cancelled.\r\n" and the others).
void AdminCancelAsync(tSession *session, const tAdminOut &out, long handle);

// Makes task handle due now: "200 task %ld forced ok\r\n", "500 task %ld
// does not exist\r\n" or "500 task %ld: %s\r\n" (the library error text).
// E_OK, E_NONE when the task does not exist, E_STILL_RUNNING when it
// cannot be forced (running, or a shutdown is under way).
tDiag AdminForceTask(tSession *session, const tAdminOut &out, long handle);

// ---------------------------------------------------------------------------
// Run-time settings: plain stores seen by every session at once, written to
// "etc/mergator.ini" when the settings are written back.

void AdminSetLineTrigger(int lines);
void AdminSetRenumber(int level);
void AdminSetZombieDays(int days);

// ---------------------------------------------------------------------------
// Reports (status line in text form, the report, ".\r\n" in text form)

// "200 Status of servers follows\r\n" and the server status report.
tDiag AdminServersReport(tSession *session, const tAdminOut &out);
// "200 Ok, list follows\r\n" and the connections report.
tDiag AdminConnectionsReport(tSession *session, const tAdminOut &out);
// "200 list of tasks follows\r\n" and the task report.
tDiag AdminTasksReport(tSession *session, const tAdminOut &out);
// "200 List of accessed groups follows\r\n" and the index cache report.
tDiag AdminAccessedReport(tSession *session, const tAdminOut &out);
// "200 List of accessed datasets follows\r\n" and no entry.
tDiag AdminDatasetsReport(tSession *session, const tAdminOut &out);
