// The administrative operations; see adminops.h.
#include "server/nntp/adminops.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/sockserver.h"
#include "lib/files.h"
#include "lib/strings.h"
#include "lib/tasks.h"
#include "lib/tls.h"
#include "server/explore/explore.h"
#include "server/explore/update.h"
#include "server/main/exitcodes.h"
#include "server/maint/agelimit.h"
#include "server/maint/checks.h"
#include "server/maint/filters.h"
#include "server/maint/maintout.h"
#include "server/maint/marking.h"
#include "server/maint/reports.h"
#include "server/maint/serverrefs.h"
#include "server/maint/stats.h"
#include "server/nntp/groupstate.h"
#include "server/retrieve/async.h"
#include "server/settings/settings.h"
#include "server/store/articles.h"
#include "server/store/grouplist.h"
#include "server/store/indices.h"
#include "server/store/newsrc.h"
#include "server/upstream/pool.h"
#include "server/upstream/servers.h"

// ===========================================================================
// Writing the answers

namespace {

bool IsSet(const char *text) { return text && *text; }

// Sends text to the output (or the log alone without one). E_OK, or
// E_CLIENT_DISCONNECTED when the send failed.
tDiag Say(tSession *session, const tAdminOut &out, const char *text) {
    return SendAndLog(out.output, text, &session->log) < 0 ? E_CLIENT_DISCONNECTED : E_OK;
}

tDiag SayF(tSession *session, const tAdminOut &out, const char *format, ...) __attribute__((format(printf, 3, 4)));
tDiag SayF(tSession *session, const tAdminOut &out, const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    int n = FormatBoundedV(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        LogMessage(&session->log, "Answer too long for %.40s\n", format);
        return E_OK;
    }
    return Say(session, out, text);
}

// The end of a listing: ".\r\n" in text form, nothing in HTML.
tDiag EndListing(tSession *session, const tAdminOut &out) {
    return out.html ? E_OK : Say(session, out, ".\r\n");
}

// A display name as the form shows it: escaped in HTML.
std::string Shown(const tAdminOut &out, const char *name) {
    if (!name) name = "";
    return out.html ? HtmlEscape(name) : std::string(name);
}

// A maintenance output on the operation's output.
tMaintOut MaintOutFor(tSession *session, const tAdminOut &out) {
    tMaintOut maint;
    maint.log = &session->log;
    maint.output = out.output;
    maint.html = out.html;
    return maint;
}

// A report writer onto the operation's output.
struct tAdminWriter {
    tSession *session;
    const tAdminOut *out;
};

int WriteReport(void *context, const char *text) {
    tAdminWriter *writer = static_cast<tAdminWriter *>(context);
    return Say(writer->session, *writer->out, text) == E_OK ? 0 : -1;
}

}  // namespace

// ===========================================================================
// Rights

bool AdminClientIsLocal(const tSession *session) {
    // A session no listener admitted (no address) is an in-process caller.
    int socket = session->conversation.socket;
    if (socket == INVALID_SOCK || !session->addressText[0]) return true;
    char local[SOCK_ADDRESS_TEXT];
    int port = 0;
    if (SocketLocalText(socket, local, sizeof local, &port) < 0) return false;
    return strcmp(local, session->addressText) == 0;
}

bool AdminAllowed(const tSession *session) {
    if (session->reader && session->reader->authLevel != AUTH_ADMIN) return false;
    if (IsSet(session->userLogin) || IsSet(session->adminLogin)) return true;
    return AdminClientIsLocal(session);
}

bool AdminAccessNotice(tLog *journal, int otherComputers, const char *userLogin, const char *adminLogin) {
    if (!otherComputers || IsSet(userLogin) || IsSet(adminLogin)) return false;
    LogMessage(journal,
               "No userLogin or adminLogin: administrative commands are refused to clients of other computers.\n");
    return true;
}

// ===========================================================================
// Shutdown and restart

int AdminShutdown(tSession *session, const tAdminOut &out, bool restart, int from) {
    if (restart && session->restartRequested) *session->restartRequested = 1;
    int code;
    if (session->restartRequested && *session->restartRequested) {
        (void)Say(session, out, "205 Restarting now\r\n");
        if (from == ADMIN_FROM_WEB) {
            code = EXIT_WEB_RESTART;
        } else {
            // The connection is greeted again by the next run; one over TLS
            // cannot be, its state ends with this run's listener.
            int socket = session->conversation.socket;
            if (session->keptClientSocket && socket != INVALID_SOCK && !TlsOn(socket))
                *session->keptClientSocket = socket;
            code = EXIT_MGRESTART;
        }
    } else {
        (void)Say(session, out, "205 Shutdown procedure started\r\n");
        code = from == ADMIN_FROM_WEB ? EXIT_WEB_SHUTDOWN : EXIT_MGSHUT;
    }
    LogMessage(&session->log, "Shutdown requested with code %d.\n", code);
    RequestShutdown(code);
    return code;
}

// ===========================================================================
// Servers

tDiag AdminPostServer(tSession *session, const tAdminOut &out, long serverId) {
    tServers *servers = session->servers;
    if (!servers) return Say(session, out, "500 Server list not available\r\n");
    tServer *chosen = nullptr;
    if (serverId != 0) {
        chosen = FindServerById(servers, (int32_t)serverId);
        if (!chosen) {
            tDiag rc = SayF(session, out, "500 Server %ld not in etc/servers.ini\r\n", serverId);
            return rc != E_OK ? rc : E_NO_SUCH_SERVER_NUMBER;
        }
        if (chosen->disabled) {
            ServerRelease(chosen);
            tDiag rc = SayF(session, out, "500 Server %ld is disabled.\r\n", serverId);
            return rc != E_OK ? rc : E_NO_REACHABLE_SERVER;
        }
    }
    long previousId = servers->mainServer;
    if (previousId != 0) {
        if (tServer *previous = FindServerById(servers, (int32_t)previousId)) {
            previous->main = 0;
            ServerRelease(previous);
        } else {
            LogMessage(&session->log, "Old main server %ld was invalid.\n", previousId);
        }
    }
    servers->mainServer = (int32_t)serverId;
    tDiag rc;
    if (chosen) {
        chosen->main = 1;
        rc = SayF(session, out, "200 Server %s is now the posting one.\r\n", Shown(out, chosen->displayName).c_str());
        ServerRelease(chosen);
    } else {
        rc = Say(session, out, "200 No posting server now.\r\n");
    }
    // The servers file is written only at load: the choice must reach it now
    // or the next run would forget it.
    if (servers->loaded) (void)SaveServers(servers);
    return rc;
}

long AdminDeleteServer(tSession *session, const tAdminOut &out, long serverId) {
    const char *end = out.html ? "<br>" : "";
    if (serverId <= 0) {
        tDiag rc = SayF(session, out, "500 Invalid server number: %ld\r\n", serverId);
        return rc != E_OK ? rc : E_NO_SUCH_SERVER_NUMBER;
    }
    tServer *server = session->servers ? FindServerById(session->servers, (int32_t)serverId) : nullptr;
    tDiag rc;
    if (server)
        rc = SayF(session, out, "200 Deleting refs for server %s.%s\r\n", Shown(out, server->displayName).c_str(), end);
    else
        rc = SayF(session, out, "200 Deleting refs for server %ld (warning: not in etc/servers.ini).%s\r\n", serverId,
                  end);
    if (rc != E_OK) {
        ServerRelease(server);
        return rc;
    }
    tServerDeletion deletion;
    deletion.indices = session->indices;
    deletion.out = MaintOutFor(session, out);
    deletion.serverId = serverId;
    deletion.keepZombie = server ? server->zombies != 0 : true;
    rc = DeleteServerAll(&deletion);
    if (rc == E_OK && server && server->diskName) {
        std::string newsrc = std::string(NewsrcDirectory()) + "/" + server->diskName;
        (void)FileRemove(newsrc.c_str());
        if (deletion.errors > 0) {
            char text[160];
            snprintf(text, sizeof text, "%ld indices could not be deleted.\nThe server number cannot be re-used yet.\n",
                     deletion.errors);
            (void)FileAppendText(newsrc.c_str(), text);
        }
        std::string log = std::string("explore/") + server->diskName;
        (void)FileRemove(log.c_str());
        (void)FileRemove((log + ".bak").c_str());
    }
    ServerRelease(server);
    if (rc == E_OK) rc = EndListing(session, out);
    return rc != E_OK ? rc : deletion.removed;
}

tDiag AdminExploreServer(tSession *session, const tAdminOut &out, long serverId) {
    tServer *server = session->servers ? FindServerById(session->servers, (int32_t)serverId) : nullptr;
    if (!server) {
        tDiag rc = SayF(session, out, "500 %s: %ld\r\n", DiagText(E_NO_SUCH_SERVER_NUMBER), serverId);
        return rc != E_OK ? rc : E_NO_SUCH_SERVER_NUMBER;
    }
    std::string name = Shown(out, server->displayName);
    bool running;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        running = server->exploreState != nullptr;
    }
    tDiag rc;
    if (running) {
        rc = SayF(session, out, "500 Server %s exploration did not yet end.\r\n", name.c_str());
        ServerRelease(server);
        return rc != E_OK ? rc : E_STILL_RUNNING;
    }
    // The update cycle's template when it runs, else one made from the
    // session; an exploration asked for now is never deferred.
    tExplore templ;
    if (updateCycle.templ.servers) {
        templ = updateCycle.templ;
    } else {
        templ.servers = session->servers;
        templ.indices = session->indices;
        templ.popularity = session->popularity;
        templ.groupList = session->groupList;
        templ.assumeInternetPresent = session->assumeInternetPresent;
        templ.skipEmptyGroups = session->skipEmptyGroups;
    }
    templ.server = nullptr;
    templ.periodic = 0;
    templ.deferred = 0;
    templ.oneGroup[0] = '\0';
    tDiag scheduled = ScheduleExplore(server, &templ);
    if (scheduled == E_OK)
        rc = SayF(session, out, "200 Server %s exploration scheduled.\r\n", name.c_str());
    else
        rc = SayF(session, out, "481 Server %s exploration failed: %s.\r\n", name.c_str(), DiagText(scheduled));
    ServerRelease(server);
    return rc != E_OK ? rc : scheduled;
}

tDiag AdminCloseIdle(tSession *session, const tAdminOut &out, long serverId) {
    tServers *servers = session->servers;
    tDiag rc;
    if (serverId == 0) {
        rc = Say(session, out, "200 Closing all idle connections\r\n");
        if (servers)
            for (tServer *server = ServersFirst(servers, 0); server; server = ServersNext(servers, server, 0))
                CloseConnections(server, &session->log, 0, 0);
    } else {
        tServer *server = servers ? FindServerById(servers, (int32_t)serverId) : nullptr;
        if (!server) {
            rc = SayF(session, out, "502 No such server as %ld\r\n", serverId);
            if (rc == E_OK) rc = EndListing(session, out);
            return rc != E_OK ? rc : E_NO_SUCH_SERVER_NUMBER;
        }
        rc = SayF(session, out, "200 Closing idle connections to server %s.\r\n",
                  Shown(out, server->displayName).c_str());
        CloseConnections(server, &session->log, 0, 0);
        ServerRelease(server);
    }
    if (rc == E_OK) rc = EndListing(session, out);
    return rc;
}

// ===========================================================================
// Groups and indexes

tDiag AdminRefreshGroup(tSession *session, const tAdminOut &out, const char *group) {
    tDiag scheduled = sessionExploreOneGroup ? sessionExploreOneGroup(group) : E_NONE;
    if (scheduled != E_OK)
        LogMessage(&session->log, "Could not schedule the exploration of %s: %s.\n", group, DiagText(scheduled));
    tDiag rc = Say(session, out, "200 Refresh scheduled\r\n");
    return rc != E_OK ? rc : scheduled;
}

tDiag AdminDeleteOld(tSession *session, const tAdminOut &out, int days) {
    const char *end = out.html ? "<br>" : "";
    if (days < 4) {
        tDiag rc = SayF(session, out, "500 Value %d is too recent.%s\r\n", days, end);
        return rc != E_OK ? rc : E_DATE_TOO_OLD;
    }
    tDiag rc = SayF(session, out, "200 Deleting refs older than %d days.%s\r\n", days, end);
    if (rc != E_OK) return rc;
    tAgeLimit limit;
    limit.indices = session->indices;
    limit.out = MaintOutFor(session, out);
    limit.days = days;
    rc = AgeLimitAll(&limit);
    if (rc == E_OK) rc = EndListing(session, out);
    return rc;
}

tDiag AdminCheckGroups(tSession *session, const tAdminOut &out, int mode) {
    if (!session->servers) return Say(session, out, "500 Server list not available\r\n");
    tDiag rc = Say(session, out, out.html ? "Group checking started\r\n<p>\r\n" : "205 Group checking started\r\n");
    if (rc != E_OK) return rc;
    tRefCheck check;
    check.indices = session->indices;
    check.servers = session->servers;
    check.fullList = session->groupList;
    check.out = MaintOutFor(session, out);
    check.mode = mode & (CHECK_VERBOSE | CHECK_FIX);
    rc = CheckGroups(&check);
    if (rc != E_OK) return rc;
    return out.html ? Say(session, out, "Finished checking\r\n<p>\r\n") : EndListing(session, out);
}

int AdminApplyList(tSession *session, const tAdminOut &out, bool hidden) {
    tMil *list = hidden ? session->hiddenList : session->retrievedList;
    int rc;
    if (!list)
        rc = SayF(session, out, "No entries in %s list.\r\n%s", hidden ? "hidden" : "retrieved",
                  out.html ? "<br>\r\n" : "") == E_OK
                 ? 0
                 : -1;
    else
        rc = MarkFromList(session->indices, &session->log, out.output, out.html, hidden, list);
    if (rc >= 0 && EndListing(session, out) != E_OK) return -1;
    return rc;
}

tDiag AdminGlobalStats(tSession *session, const tAdminOut &out) {
    if (!out.html) {
        tDiag rc = Say(session, out, "200 Provider stats follow\r\n");
        if (rc != E_OK) return rc;
    }
    tGroupStats totals;
    totals.out = MaintOutFor(session, out);
    totals.indices = session->indices;
    totals.servers = session->servers;
    tDiag rc = GroupStatsAll(&totals);
    if (rc == E_OK) rc = EndListing(session, out);
    return rc;
}

long AdminTrimPopular(tSession *session, const tAdminOut &out, long days, bool evenRetrieved) {
    long changed = session->popularity ? GroupTrimPopular(session->popularity, days, evenRetrieved) : E_NONE;
    tDiag rc;
    if (changed < 0)
        rc = SayF(session, out, "500 %s\r\n", DiagText((tDiag)changed));
    else
        rc = SayF(session, out, "200 %ld groups trimmed, %s retrieved ones.\r\n", changed,
                  evenRetrieved ? "including" : "excluding");
    return rc != E_OK ? rc : changed;
}

// ---------------------------------------------------------------------------
// The selected group

int AdminDeactivateGroup(tSession *session, const tAdminOut &out) {
    if (GroupStateOpen(session, false) < 0) return -1;
    tDiag rc = GroupDeactivate(session->groupList, ArticlesName(session->articles));
    if (rc != E_OK)
        LogMessage(&session->log, "Could not deactivate %s: %s.\n", ArticlesName(session->articles), DiagText(rc));
    ArticlesSetDeleteOnFree(session->articles, true);
    GroupStateRelease(session);
    (void)Say(session, out, "200 group has been deactivated\r\n");
    return 0;
}

int AdminRewriteGroup(tSession *session, const tAdminOut &out) {
    if (GroupStateOpen(session, false) < 0) return -1;
    ArticlesRequestRewrite(session->articles);
    (void)Say(session, out, "200 group will be rewritten\r\n");
    return 0;
}

int AdminFilterGroup(tSession *session, const tAdminOut &out) {
    if (session->localServer) {
        (void)Say(session, out, "500 not implemented\r\n");
        return -1;
    }
    if (!session->groupName[0]) {
        (void)Say(session, out, "412 No news group has been selected\r\n");
        return -1;
    }
    tFilterSet set;
    set.indices = session->indices;
    set.log = &session->log;
    set.hiddenList = session->hiddenList;
    int active = FiltersLoad(&set, &session->log, false);
    if (active > 0) (void)FilterGroup(session->groupName, &set);
    (void)SayF(session, out, "200 %d filters applied, %ld matches, %ld articles examined\r\n", active > 0 ? active : 0,
               set.matched, set.examined);
    FiltersRelease(&set);
    return 0;
}

int AdminMarkRetrieved(tSession *session, const tAdminOut &out, long number) {
    if (GroupStateOpen(session, false) < 0) return -1;
    tDiag rc = ArticlesMarkRetrieved(session->articles, number);
    if (rc != E_OK)
        (void)SayF(session, out, "500 %s\r\n", DiagText(rc));
    else
        (void)Say(session, out, "211 Article marked\r\n");
    return 0;
}

int AdminGroupStats(tSession *session, const tAdminOut &out) {
    if (GroupStateOpen(session, false) < 0) return -1;
    tGroupStats stats;
    stats.out = MaintOutFor(session, out);
    tDiag rc = GroupStatsCollect(&stats, session->articles);
    if (rc != E_OK) {
        (void)SayF(session, out, "500 %s\r\n", DiagText(rc));
        return 0;
    }
    if (GroupStatsPrint(&stats, ArticlesName(session->articles), session->servers) == E_OK)
        (void)EndListing(session, out);
    return 0;
}

// ===========================================================================
// Asynchronous retrieval and tasks

tDiag AdminAsyncList(tSession *session, const tAdminOut &out) {
    int lines = lineTrigger;
    const char *kind = lines < 0 ? "all" : "binary";
    tDiag rc;
    if (lines == 0)
        rc = Say(session, out, out.html ? "<h2>Async retrieval disabled.</h2>\r\n" : "200 async retrieval disabled.\r\n");
    else
        rc = SayF(session, out,
                  out.html ? "<h2>Async retrieval for %s articles above %d lines.</h2>\r\n"
                           : "200 async retrieval for %s articles above %d lines.\r\n",
                  kind, abs(lines));
    if (rc != E_OK) return rc;
    if (session->async) AsyncList(session->async, out.output, &session->log, out.html);
    return EndListing(session, out);
}

void AdminCancelAsync(tSession *session, const tAdminOut &out, long handle) {
    if (session->async)
        AsyncCancel(session->async, out.output, &session->log, out.html, handle);
    else
        (void)SayF(session, out, "400 Invalid or already downloaded article number %ld.\r\n", handle);
}

tDiag AdminForceTask(tSession *session, const tAdminOut &out, long handle) {
    time_t previous = handle > 0 && handle <= 0x7fffffff ? TaskForce(&taskScheduler, (int)handle) : 0;
    if (previous == 0) {
        tDiag rc = SayF(session, out, "500 task %ld does not exist\r\n", handle);
        return rc != E_OK ? rc : E_NONE;
    }
    if (previous < 0) {
        int error = errno;
        tDiag rc = SayF(session, out, "500 task %ld: %s\r\n", handle, LibErrorText(error));
        return rc != E_OK ? rc : E_STILL_RUNNING;
    }
    return SayF(session, out, "200 task %ld forced ok\r\n", handle);
}

// ===========================================================================
// Run-time settings: written back at once where the settings say so.

void AdminSetLineTrigger(int lines) {
    lineTrigger = lines;
    (void)SettingsWriteBack(&journal);
}

void AdminSetRenumber(int level) {
    renumber = level;
    (void)SettingsWriteBack(&journal);
}

void AdminSetZombieDays(int days) {
    zombieDays = days;
    (void)SettingsWriteBack(&journal);
}

// ===========================================================================
// Reports

tDiag AdminServersReport(tSession *session, const tAdminOut &out) {
    if (!out.html) {
        tDiag rc = Say(session, out, "200 Status of servers follows\r\n");
        if (rc != E_OK) return rc;
    }
    tAdminWriter writer{session, &out};
    if (session->servers && ServersStatusReport(session->servers, out.html, WriteReport, &writer) != E_OK)
        return E_CLIENT_DISCONNECTED;
    return EndListing(session, out);
}

tDiag AdminConnectionsReport(tSession *session, const tAdminOut &out) {
    if (!out.html) {
        tDiag rc = Say(session, out, "200 Ok, list follows\r\n");
        if (rc != E_OK) return rc;
    }
    tAdminWriter writer{session, &out};
    if (session->servers && ConnectionsReport(session->servers, out.html, WriteReport, &writer) != E_OK)
        return E_CLIENT_DISCONNECTED;
    return EndListing(session, out);
}

tDiag AdminTasksReport(tSession *session, const tAdminOut &out) {
    if (!out.html) {
        tDiag rc = Say(session, out, "200 list of tasks follows\r\n");
        if (rc != E_OK) return rc;
    }
    tDiag rc = TasksReport(&taskScheduler, out.output, &session->log, out.html);
    if (rc != E_OK) return rc;
    return EndListing(session, out);
}

tDiag AdminAccessedReport(tSession *session, const tAdminOut &out) {
    if (!out.html) {
        tDiag rc = Say(session, out, "200 List of accessed groups follows\r\n");
        if (rc != E_OK) return rc;
    }
    if (session->indices) {
        tDiag rc = IndicesReport(session->indices, out.output, &session->log, out.html);
        if (rc != E_OK) return rc;
    }
    return EndListing(session, out);
}

tDiag AdminDatasetsReport(tSession *session, const tAdminOut &out) {
    if (!out.html) {
        tDiag rc = Say(session, out, "200 List of accessed datasets follows\r\n");
        if (rc != E_OK) return rc;
    }
    return EndListing(session, out);
}
