#include "server/main/run.h"

#include "lib/appendlog.h"
#include "lib/console.h"
#include "lib/diag.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/panic.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/tasks.h"
#include "lib/threadpool.h"
#include "server/main/entry.h"
#include "server/main/exitcodes.h"
#include "server/main/migration.h"
#include "server/settings/settings.h"
#include "server/main/workdir.h"
#include "server/explore/explore.h"
#include "server/explore/update.h"
#include "server/maint/filters.h"
#include "server/maint/marking.h"
#include "server/nntp/adminops.h"
#include "server/nntp/asyncgroup.h"
#include "server/nntp/clients.h"
#include "server/nntp/listener.h"
#include "server/nntp/localservers.h"
#include "server/nntp/session.h"
#include "server/retrieve/async.h"
#include "server/retrieve/direct.h"
#include "server/store/milist.h"
#include "server/store/grouplist.h"
#include "server/upstream/pool.h"
#include "server/upstream/servers.h"
#include "server/store/articles.h"
#include "server/store/indices.h"
#include "server/web/webkey.h"
#include "server/web/websession.h"

#include <cstdarg>
#include <cstdio>
#include <system_error>

int consoleAttached = 1;
int restartRequested = 0;
void (*runStartedHook)() = nullptr;
int keptClientSocket = -1;

namespace {

// The state of one run that the stages share.
struct tRun {
    int minimalOption = 0;
    int autoConfigured = 0;
    const char *importFile = nullptr;
    int migrationMode = 0;
    bool pastDirectories = false;  // the directories exist: the settings are saved at the end
    bool threadsStarted = false;   // threads may run: wait for them and write the reports
    bool schedulerReady = false;   // the task pool and the scheduler exist
    bool settingsLoaded = false;   // the settings were read (also half-way)
    bool groupListOpen = false;    // the full group list is open
    bool serversLoaded = false;    // the server definitions were read (also half-way)
};

// A group of start-up steps and the tear-down of what they set up.
struct tRunStage {
    // Sets up; returns 0 or the exit code of the failing step.
    int (*start)(tRun *run);
    // Undoes start, also a start that failed half-way; null when nothing to undo.
    void (*stop)(tRun *run);
};

void Journal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Journal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogMessageV(&journal, format, args);
    va_end(args);
}

// Creates the directory name (an existing one is fine); on failure the
// journal says so.
bool MakeDirectory(const char *name) { return CreateDirectoryChecked(name, &journal) == E_OK; }

// The shared log of unusable servers, open in minimal mode only.
tAppendLog unusableLog;

// ---------------------------------------------------------------------------
// Sockets, settings, limits, ports.

int StartSettings(tRun *run) {
    // A fresh cancellation socket for this run (the socket layer
    // itself needs no initialisation here). Creating it only fails when the
    // process is out of descriptors, and then nothing of the run could work.
    if (CancelSocketCreate() < 0) {
        Journal("Could not create the cancellation socket: %s.\n", SockErrorText(SockLastError()));
        Panic("CancelSocketCreate() >= 0", __FILE__, __LINE__);
    }

    // The global settings ("etc/mergator.ini", created when missing).
    run->settingsLoaded = true;
    if (SettingsLoad(&journal) != 0) return EXIT_MERGATOR_INI;

    // Minimal mode and the task category limits. The listeners read the
    // four login settings themselves.
    if (run->minimalOption) minimal = 1;
    taskCategories[TC_ZOMBIE].limit = zombieTasks;
    taskCategories[TC_ASYNCAV].limit = serverAvailable;
    taskCategories[TC_CONNECT].limit = maxTasks;

    // The NNTP and web ports must differ.
    if (int code = SettingsCheckPorts(&journal)) return code;

    // Is another server already listening on the NNTP port?
    if (nntpEnabled && !run->migrationMode) {
        if (int code = LocalServerProbe(nntpPort, run->autoConfigured, ignoreAnother, &journal)) return code;
    }
    return 0;
}

void StopSettings(tRun *) {
    // Every thread has ended: nothing waits on the cancellation socket now.
    CancelSocketClose();
}

// ---------------------------------------------------------------------------
// Directories, index cache, minimal-mode log, priority.

int StartDirectories(tRun *run) {
    // The working directories.
    static const struct {
        const char *name;
        int code;
    } directories[] = {
        {"logs", EXIT_LOGS_DIRECTORY},       {"list", EXIT_LIST_DIRECTORY},
        {"explore", EXIT_EXPLORE_DIRECTORY}, {"connect", EXIT_CONNECT_DIRECTORY},
        {"async", EXIT_ASYNC_DIRECTORY},
    };
    for (const auto &d : directories) {
        if (!MakeDirectory(d.name)) return d.code;
    }

    // The directory must hold long file names.
    if (!shortFileNames) {
        const char *probe = "explore/f.i.l.e.name";
        if (!FileExists(probe)) {
            FILE *f = FileOpen(probe, "w");
            if (!f) {
                Journal("Work directory cannot store long filenames.\n");
                return EXIT_SHORT_NAMES_ONLY;
            }
            fclose(f);
            (void)FileRemove(probe);
        }
    }

    // The newsrc stores, unless minimal.
    if (!minimal && !MakeDirectory("newsrc3")) return EXIT_NEWSRC_DIRECTORY;
    run->pastDirectories = true;

    // The group index cache; unless minimal it creates "index2".
    if (tDiag diag = IndicesCreate(&indexCache, minimal != 0, &journal, &articlesStoreOps); diag != E_OK) {
        if (diag == E_CANNOT_CREATE_DIR) return EXIT_INDEX_DIRECTORY;
        Journal("Could not create the index cache: %s.\n", DiagText(diag));
        return EXIT_INDEX_DIRECTORY;
    }

    // The shared log of unusable servers, in minimal mode.
    if (minimal && AppendLogInit(&unusableLog, "logs/unusable", &journal, 0) != E_OK) return EXIT_UNUSABLE_LOG;

    // The process priority.
    if (lowerPriority && !ProcessLowerPriority()) Journal("Could not lower the process priority.\n");
    return 0;
}

void StopDirectories(tRun *) {
    AppendLogRelease(&unusableLog);
    IndicesClose(indexCache);
    indexCache = nullptr;
}

// ---------------------------------------------------------------------------
// Servers.

int StartServers(tRun *run) {
    // "etc/servdyna.ini", "etc/servers.ini", the import of
    // run->importFile and the binding of servers to their proxies and
    // statistics (exit codes 20 and 56).
    run->serversLoaded = true;
    if (int code = ServersStart(&allServers, &journal, run->importFile, nullptr, nullptr, &taskScheduler))
        return code;

    // A warning when readers may come from everywhere.
    if (otherComputers) Journal("Warning: server configured to allow connections from everywhere.\n");
    // ... and without a login, administration stays with this computer.
    (void)AdminAccessNotice(&journal, otherComputers, userLogin, adminLogin);
    return 0;
}

void StopServers(tRun *run) {
    // Saves "etc/servdyna.ini"; safe after a start that failed half-way.
    if (run->serversLoaded) ServersRelease(&allServers);
    run->serversLoaded = false;
}

// ---------------------------------------------------------------------------
// Retrieved and hidden lists, filters, category limits.

// The Message-ID lists and the asynchronous retrieval queue of this run.
tMil retrievedList;
tMil hiddenList;
bool retrievedListOpen = false;
bool hiddenListOpen = false;
tAsyncQueue asyncQueue;

int StartLists(tRun *run) {
    // A migration writes these lists itself (see migration.h).
    if (run->migrationMode) return 0;
    // The retrieved list, then the hidden list, each applied to all groups
    // when the settings ask for it (applyRetrievd, applyHidden).
    if (MilOpen(MIL_RETRIEVED, &retrievedList, &journal) != E_OK) return EXIT_RETRIEVD;
    retrievedListOpen = true;
    retrievedListAdd = MilAdd;
    if (applyRetrievd) (void)MarkFromList(indexCache, &journal, -1, false, false, &retrievedList);
    if (MilOpen(MIL_HIDDEN, &hiddenList, &journal) != E_OK) return EXIT_HIDDEN;
    hiddenListOpen = true;
    if (applyHidden) (void)MarkFromList(indexCache, &journal, -1, false, true, &hiddenList);

    // The filters: the sample "etc/filters.ini" when there is none, the
    // start-up pass over all groups (filterAll), and exploration's filtering.
    (void)WriteSampleFilters(&journal);
    if (filterAll) (void)FilterAllGroups(indexCache, &journal, &hiddenList);
    FiltersConnectExplore(&hiddenList);

    // The limits of asynchronous retrieval and exploration tasks.
    taskCategories[TC_ASYNC].limit = simultaneous;
    taskCategories[TC_EXPLORE].limit = minimal ? simultaneousMinimal : simultaneousNormal;
    return 0;
}

void StopLists(tRun *) {
    FiltersDisconnectExplore();
    if (hiddenListOpen) MilClose(&hiddenList);
    hiddenListOpen = false;
    retrievedListAdd = nullptr;
    if (retrievedListOpen) MilClose(&retrievedList);
    retrievedListOpen = false;
}

// ---------------------------------------------------------------------------
// Task pool and scheduler.

int StartScheduler(tRun *run) {
    // The task pool without a limit and the scheduler on it.
    // Creating them only fails when the system cannot create a mutex or a
    // condition variable, and then nothing else of the run could work.
    if (TasksInit() != E_OK) {
        Journal("Could not create the task scheduler: %s.\n", DiagText(E_ERRNO));
        Panic("TasksInit() == E_OK", __FILE__, __LINE__);
    }
    run->schedulerReady = true;
    if (indexCache) IndicesUseScheduler(indexCache, &taskScheduler);
    return 0;
}

void StopScheduler(tRun *run) {
    if (!run->schedulerReady) return;
    TasksRelease();
    run->schedulerReady = false;
}

// ---------------------------------------------------------------------------
// Full group list.

int StartGroupList(tRun *run) {
    // A migration writes the group list itself (see migration.h).
    if (run->migrationMode) return 0;
    // The full group list; unless minimal every file of "index2" enters it
    // as an active group. The popularity data is the group list itself.
    static tGroupWants wants;  // the setting arrays outlive the list
    wants.yes = IniStrings(yes);
    wants.noByPattern = IniStrings(noByPattern);
    wants.noByName = IniStrings(noByName);
    if (GroupListStart(&groupList, &journal, &wants, &shutdownCode, minimal != 0) < 0) return EXIT_GROUPS_LIST;
    run->groupListOpen = true;
    return 0;
}

void StopGroupList(tRun *run) {
    if (!run->groupListOpen) return;
    GroupListClose(&groupList);
    run->groupListOpen = false;
}

// ---------------------------------------------------------------------------
// Asynchronous retrieval, client registry, listeners.

// The client registry and the two listeners of this run (new objects each
// run: they hold locks that cannot be reset in place).
tClientRegistry *clientRegistry = nullptr;
tListener *nntpListener = nullptr;
tListener *webListener = nullptr;
tListener *nntpTlsListener = nullptr;  // readers' TLS listener (tlsPort), null when off

int StartServices(tRun *run) {
    // A migration writes the queue's store itself and serves nobody (see
    // migration.h).
    if (run->migrationMode) return 0;
    // Asynchronous retrieval with retrievedMark, the retrieved list when
    // retrievedLog, and executeCmd only when executeYes and not empty.
    const char *command = executeYes && executeCmd && executeCmd[0] ? executeCmd : nullptr;
    if (AsyncInit(&asyncQueue, &taskScheduler, indexCache, &allServers, retrievedMark,
                  retrievedLog ? &retrievedList : nullptr, &journal, &groupList, command) != E_OK)
        return EXIT_ASYNC_INIT;
    allServers.serverAvailable = AsyncOfferConnection;
    allServers.serverAvailableData = &asyncQueue;
    AsyncGroupConnect(&asyncQueue);

    // The client registry and what the listeners hand their sessions.
    clientRegistry = new tClientRegistry{};
    RegistryInit(clientRegistry);
    // A shutdown also ends the sessions blocked in sending to their readers.
    (void)ShutdownAddHook(RegistryShutdownSessions, clientRegistry);

    tLocalServerContext context{};
    context.registry = clientRegistry;
    context.indices = indexCache;
    context.taskPool = &taskPool;
    context.groupList = &groupList;
    context.restartRequested = &restartRequested;
    context.keptClientSocket = &keptClientSocket;
    context.journal = &journal;
    context.servers = &allServers;
    context.async = &asyncQueue;
    context.retrievedList = &retrievedList;
    context.hiddenList = &hiddenList;
    context.nntpSession = SessionRun;
    context.webSession = WebSessionRun;
    // Forms and links of an earlier run's pages act no more.
    WebKeyNew();

    // The NNTP listener and its shortcut files (with the port bound).
    if (nntpEnabled && !run->migrationMode) {
        nntpListener = new tListener{};
        if (int code = NntpServerCreate(nntpListener, &context)) return code;
    }
    if (nntpEnabled && tlsPort > 0 && !run->migrationMode) {
        nntpTlsListener = new tListener{};
        if (int code = NntpTlsServerCreate(nntpTlsListener, &context)) return code;
    }
    // The web listener and its shortcut files.
    if (webEnabled && !run->migrationMode) {
        webListener = new tListener{};
        if (int code = WebServerCreate(webListener, &context)) return code;
    }
    return 0;
}

void StopServices(tRun *run) {
    if (run->migrationMode) return;
    // Every client thread has ended (PoolWaitAll): close the listening
    // sockets, then the registry, then asynchronous retrieval.
    for (tListener **listener : {&nntpListener, &webListener, &nntpTlsListener}) {
        if (!*listener) continue;
        ListenerClose(*listener);
        delete *listener;
        *listener = nullptr;
    }
    if (clientRegistry) {
        ShutdownRemoveHook(RegistryShutdownSessions, clientRegistry);
        RegistryRelease(clientRegistry);
        delete clientRegistry;
        clientRegistry = nullptr;
    }
    AsyncGroupConnect(nullptr);
    allServers.serverAvailable = nullptr;
    allServers.serverAvailableData = nullptr;
    AsyncClose(&asyncQueue);
}

// ---------------------------------------------------------------------------
// From the start-up to the running state.

// A sample article of minimal mode, fetched on the exploration's own
// conversation and thrown away.
tDiag FetchSample(tNntp *nntp, const char *group, long number) {
    tRetrieval r;
    r.groupName = group;
    r.log = nntp->log;
    r.requester = {"explore sample", priorityExplore, KIND_EXPLORE};
    return FetchArticle(nntp, &r, number, nullptr, 30);
}

int StartRunning(tRun *run) {
    // A shutdown requested during the start-up ends it here.
    if (ShutdownRequested()) return EXIT_SHUTDOWN_DURING_STARTUP;

    // A run that only auto-configured stops here.
    if (run->autoConfigured) {
        Journal("Mergator has been successfully auto-configured.\n"
                "Please review the created default configuration files,\n"
                "possibly adjust some settings and run Mergator again\n"
                "to enter normal operation mode.\n");
        return EXIT_AUTOCONFIG_DONE;
    }

    // The conversion of an older work directory runs here, on the
    // main thread, and hands its result (0 or EXIT_MIGRATION_FAILED) to
    // RequestShutdown.
    if (run->migrationMode) {
        run->threadsStarted = true;
        RequestShutdown(MigrationConvert(&journal));
        return 0;
    }

    // Started.
    Journal("Mergator successfully started.\n");
    if (runStartedHook) runStartedHook();

    // No window to hide on this platform, so leave the terminal.
    static bool wentToBackground = false;
    if (runInBackground && !wentToBackground) {
        wentToBackground = true;
        consoleAttached = 0;
        journal.echo = 0;
        ConsoleDetach();
    }

    // Resume the pending asynchronous retrievals (a task that cannot be
    // scheduled has requested the shutdown).
    if (AsyncResume(&asyncQueue) != E_OK) return EXIT_ASYNC_TASK;

    run->threadsStarted = true;
    // The dispatcher threads "NntpDispatcher" and "WebDispatcher"
    // (on failure the shutdown has been requested already).
    for (tListener *listener : {nntpListener, webListener, nntpTlsListener}) {
        if (!listener || listener->socket < 0) continue;
        if (int code = DispatcherStart(listener)) return code;
    }
    // The compaction task, first due in ten minutes.
    if (CompactTaskSchedule(indexCache, &taskScheduler, time(nullptr) + COMPACT_FIRST_DELAY) < 0) {
        RequestShutdown(EXIT_COMPACT_TASK);
        return EXIT_COMPACT_TASK;
    }
    // The update cycle, when explore is set.
    if (explore) {
        exploreSample = FetchSample;
        if (int code = UpdateStart(&allServers, indexCache, &groupList, &taskScheduler,
                                       minimal ? &unusableLog : nullptr)) {
            RequestShutdown(code);
            return code;
        }
        sessionExploreOneGroup = ExploreGroupEverywhere;
        sessionRefreshGroup = RefreshGroupIfStale;
    }
    // -> listeners and maintenance go here.

    // The scheduler loop on the main thread until a shutdown is requested.
    SchedulerRun(&taskScheduler);
    return 0;
}

void StopRunning(tRun *) {
    sessionExploreOneGroup = nullptr;
    sessionRefreshGroup = nullptr;
    exploreSample = nullptr;
    // What the explorations left behind (tasks that never ran again).
    UpdateStop();
}

const tRunStage stages[] = {
    {StartSettings, StopSettings},     {StartDirectories, StopDirectories}, {StartServers, StopServers},
    {StartLists, StopLists},           {StartScheduler, StopScheduler},     {StartGroupList, StopGroupList},
    {StartServices, StopServices},     {StartRunning, StopRunning},
};
constexpr int stageCount = (int)(sizeof stages / sizeof stages[0]);

// Deletes "path" and "path.bak".
void DeleteWithBackup(const char *path) {
    (void)FileRemove(path);
    (void)FileRemove((std::string(path) + ".bak").c_str());
}

// The deletions the shutdown settings ask for, then the removal of
// what is empty.
void ShutdownDeletions() {
    if (deleteActual) {
        DeleteFilesOf("actual");
        if (DirectoryIsEmpty("actual") == 1) (void)DirectoryRemove("actual");
    }
    if (deleteJournal) DeleteWithBackup("journal");
    if (deleteLogsClients) DeleteWithBackup("logs/clients");
    if (deleteLogsCompact) DeleteWithBackup("logs/compact");
    if (deleteLogsIntruder) (void)FileRemove("logs/intruder");
    if (deleteLogsResults) (void)FileRemove("logs/results");
    if (deleteLogsSummary) DeleteWithBackup("logs/summary");
    if (deleteLogsUnusable) (void)FileRemove("logs/unusable");
    if (deleteLogsWeb) DeleteWithBackup("logs/web");
    if (deleteExplore) DeleteFilesOf("explore");
    if (deleteConnect) DeleteFilesOf("connect");
    if (deleteLogs) DeleteFilesOf("logs");
    CleanWorkDirectory(0);
}

// One pass from the opening of the journal to the shutdown deletions.
// Returns the exit code of the pass.
int RunOnce(tRun *run) {
    // The journal first: everything after reports to it.
    if (LogOpen(&journal, "journal", JOURNAL_MAX_SIZE) != E_OK) {
        fputs("Could not create the journal file.\n", stderr);
        return EXIT_JOURNAL;
    }
    journal.echo = consoleAttached;

    // The program banner.
    Journal("%s\n", ProgramBanner());

    int code = 0;
    int entered = 0;
    while (entered < stageCount) {
        code = stages[entered++].start(run);
        if (code != 0) break;
    }

    if (run->threadsStarted) {
        // The dispatchers and the tasks end on the shutdown request.
        if (run->schedulerReady) PoolWaitAll(&taskPool);
        // No thread uses a server connection now: cancel the connect tasks,
        // fail what still waits and close the idle connections.
        if (run->serversLoaded) PoolRelease(&allServers);
        if (shutdownCode.load() != 0) code = shutdownCode.load();
        // The final status reports.
        if (!run->migrationMode) {
            Journal("All threads have returned.\n");
            LogRaw(&journal, "\n");
            ServersStatusReportToLog(&allServers, &journal);
            LogRaw(&journal, "\n");
            if (run->schedulerReady) TasksReportToLog(&taskScheduler, &journal);
        }
    }

    // Tear down in reverse order.
    while (entered > 0) {
        const tRunStage &stage = stages[--entered];
        if (stage.stop) stage.stop(run);
    }

    // The settings are saved when updateMergatorIni asks for it.
    if (run->pastDirectories) SettingsWriteBack(&journal);

    // The settings go, then the journal with the exit code.
    if (run->settingsLoaded) SettingsRelease();
    if (code != 0) {
        Journal("Mergator is terminating with code %d: %s.\n", code, ExitCodeText(code));
        if (consoleAttached) Journal("See journal file for more information.\n");
    }
    LogClose(&journal);

    // Shutdown deletions; another server on the same port keeps all its files.
    if (code != EXIT_ANOTHER_SERVER) ShutdownDeletions();
    return code;
}

}  // namespace

int RunServer(int consoleAttachedArg, int minimalOption, int autoConfigured, const char *importFile,
              int migrationMode) {
    consoleAttached = consoleAttachedArg;
    keptClientSocket = -1;
    InstallConsoleControl();
    for (;;) {
        tRun run;
        run.minimalOption = minimalOption;
        run.autoConfigured = autoConfigured;
        run.importFile = importFile;
        run.migrationMode = migrationMode;
        int code = RunOnce(&run);
        if (code == EXIT_JOURNAL) return code;
        // The internal restart.
        if (!restartRequested && shutdownCode.load() != EXIT_PANIC_RESTART) return code;
        restartRequested = 0;
        ShutdownReset();
    }
}
