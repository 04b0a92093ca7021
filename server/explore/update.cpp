/*
 * Runs the update cycle of a run. UpdateStart fills the periodic template from the settings,
 * derives the one-group template from it and schedules UpdateTask, which checks for the Internet,
 * syncs once with the main server, schedules each server's exploration once and returns its next
 * due time. The one-group entry points act only while cycleRunning is set, and each schedules a
 * copy of the one-group template with oneGroup filled. In minimal mode ServerExplored counts
 * serversToExplore down and ends the run at zero, while refreshLock guards the per-group refresh
 * times.
 */
#include "server/explore/update.h"

#include "lib/files.h"
#include "lib/log.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/tasks.h"
#include "server/settings/settings.h"
#include "server/store/newsrc.h"
#include "server/upstream/servers.h"

#include <cstdio>
#include <cstring>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>

tUpdateCycle updateCycle;

namespace {

// 35, 36 and 49 go to RequestShutdown; 48 is UpdateStart's return value.
constexpr int EXIT_MAIN_SYNC = 35;     // "Error during synchronization with main server"
constexpr int EXIT_NO_INTERNET = 36;   // "Internet not present"
constexpr int EXIT_UPDATE = 48;        // "Could not create the server update task"
constexpr int EXIT_MINIMAL_DONE = 49;  // "Automatic shutdown after exploring all servers in minimal mode"

// UpdateStart succeeded and UpdateStop has not run.
std::atomic<bool> cycleRunning{false};
// The template of one-group explorations, fixed at UpdateStart.
tExplore oneGroupTemplate;

// The servers' own log when they have one, else the journal.
tLog *Log(const tUpdateCycle *cycle) {
    tServers *servers = cycle->templ.servers;
    return servers && servers->log ? servers->log : &journal;
}

// Adapter for ForEachServer's callback: the template arrives through the void pointer.
tDiag ScheduleOne(tServers *, tServer *server, void *templ) {
    return ScheduleIfExplored(server, static_cast<const tExplore *>(templ));
}

}  // namespace

tDiag ScheduleIfExplored(tServer *server, const tExplore *templ) {
    if (!server->explore) {
        // Minimal mode waits for every enabled server: one that is never
        // explored is done at once.
        if (templ->minimal && !templ->oneGroup[0]) ServerExplored(templ->servers ? templ->servers : server->servers);
        return E_OK;
    }
    return ScheduleExplore(server, templ);
}

void ServerExplored(tServers *servers) {
    bool done;
    {
        std::lock_guard<std::mutex> guard(servers->lock);
        // The decrement and the test share one lock hold, so only the call that reaches 0 requests
        // the shutdown: with 2 servers, the second call does.
        servers->serversToExplore--;
        done = servers->serversToExplore == 0;
    }
    if (done) RequestShutdown(EXIT_MINIMAL_DONE);
}

tDiag SyncWithMain(tUpdateCycle *cycle) {
    tExplore *templ = &cycle->templ;
    tServers *servers = templ->servers;
    tLog *log = Log(cycle);
    tServer *main = FindServerById(servers, servers->mainServer);
    if (!main) return E_MAIN_SYNC_FAILED;
    char path[512];
    int n = snprintf(path, sizeof path, "%s/%s", NewsrcDirectory(), main->diskName);
    // Up to 255 characters are accepted although the buffer holds 511; n < 0 is an encoding
    // failure.
    if (n < 0 || n > 255) {
        LogMessage(log, "Server name %s is too long.\n", main->diskName);
        ServerRelease(main);
        return E_PATH_TOO_LONG;
    }
    // An existing newsrc file of the main server means the sync is already done, so nothing is
    // explored.
    if (FileExists(path)) {
        ServerRelease(main);
        return E_OK;
    }
    // The sync runs at once (deferred 0) and numbers new indexes like the main server; the fields
    // are restored because the same template then drives the periodic explorations.
    int deferred = templ->deferred;
    templ->deferred = 0;
    templ->server = main;
    templ->useServerNumber = 1;
    LogMessage(log, "Syncing with main server %s.\n", main->displayName);
    (void)ExploreServer(templ);
    templ->server = nullptr;
    templ->useServerNumber = 0;
    templ->deferred = deferred;
    // ExploreServer's return is ignored; the outcome is the server's lastExploreDiag, and a server
    // without dynamic state counts as failed (E_NONE).
    tDiag result = main->dynamic ? main->dynamic->lastExploreDiag : E_NONE;
    tDiag rc = E_OK;
    if (result == E_OK) {
        LogMessage(log, "Sync with main server done.\n");
    } else {
        LogMessage(log, "Sync with main server failed: %s.\n", DiagText(result));
        if (result == E_NO_ACTIVE_GROUPS) {
            LogMessage(log, "Ignoring this error; main server will simply be the default posting server.\n");
        } else {
            rc = E_MAIN_SYNC_FAILED;
        }
    }
    ServerRelease(main);
    return rc;
}

time_t UpdateTask(void *argument, void *) {
    tUpdateCycle *cycle = static_cast<tUpdateCycle *>(argument);
    tExplore *templ = &cycle->templ;
    tLog *log = Log(cycle);
    bool present = true;
    int error = 0;
    if (!templ->assumeInternetPresent && LocalOnlyCheck() != 0) {
        present = false;
        // Read straight after the failed check, before later calls can change the last socket
        // error.
        error = SockLastError();
    }
    time_t next;
    if (present) {
        // Logged only on the change from a check that found no Internet.
        if (cycle->probed && !cycle->connected) LogMessage(log, "Connected to the Internet now.\n");
        if (!cycle->synced) {
            // A failed sync ends the run with 35; returning 0 keeps the task from running again.
            if (templ->servers->mainServer != 0 && SyncWithMain(cycle) != E_OK) {
                RequestShutdown(EXIT_MAIN_SYNC);
                return 0;
            }
            cycle->synced = 1;
        }
        if (!cycle->scheduled) {
            (void)ForEachServer(templ->servers, ScheduleOne, templ);
            cycle->scheduled = 1;
            if (templ->minimal) {
                // No enabled server at all: nothing will ever count down.
                bool none;
                {
                    std::lock_guard<std::mutex> guard(templ->servers->lock);
                    none = templ->servers->serversToExplore <= 0;
                }
                if (none) {
                    RequestShutdown(EXIT_MINIMAL_DONE);
                    return 0;
                }
            }
        }
        // deferredOnStartup holds only until the first check that finds the Internet present.
        templ->deferred = 0;
        cycle->connected = 1;
        next = time(nullptr) + 10;
    } else {
        const char *reason = SockErrorText(error);
        if (templ->exitIfNoInternet) {
            LogMessage(log, "Internet not present (%s). Closing.\n", reason);
            RequestShutdown(EXIT_NO_INTERNET);
            return 0;
        }
        // Only the change from connected is logged; later absent checks stay silent.
        if (cycle->probed && cycle->connected) {
            LogMessage(log, "Lost Internet connection (%s). Deferring server update.\n", reason);
        } else if (!cycle->probed) {
            LogMessage(log, "Not connected to the Internet now (%s). Waiting...\n", reason);
        }
        cycle->connected = 0;
        next = time(nullptr) + 2;
    }
    cycle->probed = 1;
    return next;
}

namespace {

// When each group (by lower-case name) last had a one-group exploration
// scheduled on every server, and when the update cycle started.
std::mutex refreshLock;
std::map<std::string, time_t> groupExploredAt;
time_t cycleStartedAt = 0;

std::string GroupKey(const char *group) {
    std::string key = group;
    // The unsigned char cast keeps tolower defined for bytes above 127, and "Comp.X" and "comp.x"
    // share one entry.
    for (char &c : key) c = (char)tolower((unsigned char)c);
    return key;
}

}  // namespace

tDiag RefreshGroupIfStale(const char *group) {
    if (!cycleRunning || groupRefreshSeconds <= 0) return E_NONE;
    if (!group || !group[0] || strlen(group) > (size_t)EXPLORE_GROUP_MAX) return E_BAD_GROUP_NAME;
    time_t now = time(nullptr);
    {
        std::lock_guard<std::mutex> guard(refreshLock);
        auto found = groupExploredAt.find(GroupKey(group));
        // A group with no one-group exploration is timed from the cycle start: with
        // groupRefreshSeconds 600 and a start 300 s ago, 300 < 600 gives E_OK and nothing is
        // scheduled.
        time_t last = found != groupExploredAt.end() ? found->second : cycleStartedAt;
        if (now - last < groupRefreshSeconds) return E_OK;
    }
    // Called after the lock is released, since ExploreGroupEverywhere takes refreshLock itself and
    // std::mutex is not recursive.
    return ExploreGroupEverywhere(group);
}

tDiag ExploreGroupEverywhere(const char *group) {
    if (!cycleRunning) return E_NONE;
    if (!group || !group[0] || strlen(group) > (size_t)EXPLORE_GROUP_MAX) return E_BAD_GROUP_NAME;
    {
        std::lock_guard<std::mutex> guard(refreshLock);
        // Stamped before scheduling, so a group whose scheduling fails is not tried again by
        // RefreshGroupIfStale until a full period has passed.
        groupExploredAt[GroupKey(group)] = time(nullptr);
    }
    tExplore templ = oneGroupTemplate;
    snprintf(templ.oneGroup, sizeof templ.oneGroup, "%s", group);
    tServers *servers = templ.servers;
    tDiag first = E_OK;
    for (tServer *server = ServersFirst(servers, SERVERS_SKIP_DISABLED); server;
         server = ServersNext(servers, server, SERVERS_SKIP_DISABLED)) {
        tDiag rc = ScheduleIfExplored(server, &templ);
        // Scheduling continues on the remaining servers; only the first failure is returned.
        if (rc != E_OK && first == E_OK) first = rc;
    }
    return first;
}

tDiag ExploreGroupOnServer(tServer *server, const char *group) {
    if (!cycleRunning) return E_NONE;
    if (!group || !group[0] || strlen(group) > (size_t)EXPLORE_GROUP_MAX) return E_BAD_GROUP_NAME;
    tExplore templ = oneGroupTemplate;
    snprintf(templ.oneGroup, sizeof templ.oneGroup, "%s", group);
    return ScheduleIfExplored(server, &templ);
}

int UpdateStart(tServers *servers, tIndices *indices, tGroupList *groupList, tScheduler *scheduler,
                tAppendLog *unusableLog) {
    // A fresh cycle starts unsynced, unprobed and unscheduled.
    updateCycle = tUpdateCycle{};
    tExplore *templ = &updateCycle.templ;
    templ->servers = servers;
    templ->indices = indices;
    templ->popularity = groupList;
    templ->groupList = groupList;
    templ->minimal = minimal;
    templ->deferred = deferredOnStartup;
    templ->exitIfNoInternet = exitIfNoInternet;
    templ->assumeInternetPresent = assumeInternetPresent;
    templ->skipEmptyGroups = skipEmptyGroups;
    templ->useServerNumber = 0;
    templ->periodic = 1;
    templ->sweepRequested = 0;
    // The unusable log is kept only in minimal mode.
    templ->unusableLog = minimal ? unusableLog : nullptr;
    taskCategories[TC_EXPLORE].limit = minimal ? simultaneousMinimal : simultaneousNormal;
    if (TaskSchedule(scheduler, UpdateTask, &updateCycle, nullptr, time(nullptr), &taskCategories[TC_UPDATE],
                     "UpdateServers", 0) < 0) {
        return EXIT_UPDATE;
    }
    // One-group explorations are not periodic, start without deferral and never count toward the
    // minimal-mode shutdown.
    oneGroupTemplate = *templ;
    oneGroupTemplate.periodic = 0;
    oneGroupTemplate.deferred = 0;
    oneGroupTemplate.minimal = 0;
    oneGroupTemplate.unusableLog = nullptr;
    {
        std::lock_guard<std::mutex> guard(refreshLock);
        groupExploredAt.clear();
        // Clearing the times and restarting the clock makes every group wait one full period
        // before RefreshGroupIfStale schedules it.
        cycleStartedAt = time(nullptr);
    }
    // Set last, so the entry points see a complete one-group template.
    cycleRunning = true;
    return 0;
}

void UpdateStop() {
    // Cleared first, so that the entry points return E_NONE before the explorations' leftovers are
    // released.
    cycleRunning = false;
    ExploreReleaseAll();
}
