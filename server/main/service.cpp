#include "server/main/service.h"

#include "lib/console.h"
#include "lib/files.h"
#include "lib/shutdown.h"
#include "lib/svcnotify.h"
#include "lib/wildmatch.h"
#include "server/main/exitcodes.h"
#include "server/main/run.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

const char *const serviceUnitName = "mergator.service";

namespace {

const char *const serviceDescription = "Mergator Usenet news-server multiplexer";
const char *const serviceLogName = "Mergator.log";

// The exit codes of -sl when systemctl fails.
constexpr int LIST_NO_MANAGER = 3;
constexpr int LIST_NO_ENUMERATION = 4;

// ---------------------------------------------------------------------------
// The service log

// Appends the message to "Mergator.log" and writes it to standard error.
void ServiceLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ServiceLog(const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (n >= (int)sizeof text) strcpy(text + sizeof text - 5, "...\n");
    (void)FileAppendText(serviceLogName, text);
    fputs(text, stderr);
}

// Tells the manager; a failure goes to the service log.
void Notify(const char *state) {
    if (SvcNotify(state) < 0) {
        int err = errno;
        ServiceLog("ServiceMain: sd_notify: (%d) %s\n", err, strerror(err));
    }
}

// ---------------------------------------------------------------------------
// The work directory check

// Enters directory and checks that it holds "etc/servers.ini". Returns 0, or
// EXIT_NO_WORK_DIRECTORY with the message on standard error (and in the
// service log when inService).
int CheckWorkDirectory(const char *directory, bool inService) {
    if (DirectoryEnter(directory) != 0) {
        if (inService) ServiceLog("Work directory '%s' does not exist.\n", directory);
        else fprintf(stderr, "Work directory '%s' does not exist.\n", directory);
        return EXIT_NO_WORK_DIRECTORY;
    }
    FILE *servers = FileOpen("etc/servers.ini", "r");
    if (!servers) {
        const char *text = "Missing etc/servers.ini file in work directory; Mergator is not yet installed.\n";
        if (inService) ServiceLog("%s", text);
        else fputs(text, stderr);
        return EXIT_NO_WORK_DIRECTORY;
    }
    fclose(servers);
    return 0;
}

// ---------------------------------------------------------------------------
// Talking to systemctl

// The first line of text, without its line end; fallback when it is empty.
std::string FirstLine(const std::string &text, const char *fallback) {
    size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line.empty() ? fallback : line;
}

// One unit's properties as "systemctl show" prints them.
using tProps = std::map<std::string, std::string>;

// Splits the output of "systemctl show" into one tProps per unit (blocks
// separated by an empty line).
std::vector<tProps> ParseShow(const std::string &text) {
    std::vector<tProps> units;
    tProps current;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) {
            if (!current.empty()) units.push_back(current);
            current.clear();
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!current.empty()) units.push_back(current);
    return units;
}

std::string Prop(const tProps &props, const char *key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

int PropInt(const tProps &props, const char *key) {
    std::string v = Prop(props, key);
    return v.empty() ? 0 : atoi(v.c_str());
}

// Opens the manager and the service: fills *props with the unit's load and
// active state. Returns 0, or the exit code with the message printed: 60
// when systemctl cannot be run or fails, 60 too when the unit is not known.
int OpenService(tProps *props) {
    std::string out, err;
    int rc = SvcManagerRun(
        {"show", "--property=LoadState,ActiveState,SubState,MainPID,StatusText", serviceUnitName}, &out, &err);
    if (rc != 0) {
        fprintf(stderr, "Could not open the service manager: %s\n", FirstLine(err, "systemctl failed").c_str());
        return EXIT_SERVICE_FAILED;
    }
    std::vector<tProps> units = ParseShow(out);
    if (!units.empty()) *props = units[0];
    std::string load = Prop(*props, "LoadState");
    if (load != "loaded") {
        fprintf(stderr, "Could not open the service: Unit %s %s.\n", serviceUnitName,
                load.empty() || load == "not-found" ? "not found" : ("is " + load).c_str());
        return EXIT_SERVICE_FAILED;
    }
    return 0;
}

// Reloads the manager's units after the unit file changed; a failure is
// only reported, since the unit file is in place for the next reload.
void ReloadManager() {
    std::string err;
    if (SvcManagerRun({"daemon-reload"}, nullptr, &err) != 0)
        fprintf(stderr, "The service manager did not reload its units: %s\n",
                FirstLine(err, "systemctl failed").c_str());
}

// ---------------------------------------------------------------------------
// The unit file

// path quoted for ExecStart= and the path lists: in double quotes, with "\" and """ escaped and
// the specifier and variable characters doubled.
std::string QuoteCommand(const std::string &path) {
    std::string q = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') q += '\\';
        if (c == '%' || c == '$') q += c;
        q += c;
    }
    return q + "\"";
}

// path for a setting that takes a path as it is: only "%" is special.
std::string EscapePath(const std::string &path) {
    std::string q;
    for (char c : path) {
        if (c == '%') q += c;
        q += c;
    }
    return q;
}

// The text of the unit for the program exe and the work directory workDir.
// user, group: the account to run as (system scope), empty for the manager's
// own.
std::string UnitText(const std::string &exe, const std::string &workDir, const std::string &user,
                     const std::string &group, bool systemScope) {
    std::string t;
    t += "# Written by \"mergator -si\"; \"mergator -su\" removes it.\n";
    t += "[Unit]\n";
    t += std::string("Description=") + serviceDescription + "\n";
    if (systemScope) t += "Wants=network-online.target\nAfter=network-online.target\n";
    // A failure that a restart does not mend (a settings error) ends the
    // restarts after five tries.
    t += "StartLimitIntervalSec=300\nStartLimitBurst=5\n";
    t += "\n[Service]\n";
    t += "Type=notify\n";
    t += "NotifyAccess=main\n";
    t += "ExecStart=" + QuoteCommand(exe) + "\n";
    t += "WorkingDirectory=" + EscapePath(workDir) + "\n";
    if (!user.empty()) t += "User=" + user + "\nGroup=" + group + "\n";
    t += "# mergator -sp and -sc pause and continue the service with SIGUSR1 and\n";
    t += "# SIGUSR2. An administrator's shutdown (MGSHUT, or from the web pages)\n";
    t += "# is final: no restart after exit codes 39 and 42.\n";
    t += "Restart=on-failure\n";
    t += "RestartSec=10\n";
    t += "RestartPreventExitStatus=39 42\n";
    t += "NoNewPrivileges=yes\n";
    if (systemScope) {
        // The work directory stays writable, also below /usr or /etc.
        t += "ProtectSystem=full\nReadWritePaths=" + QuoteCommand(workDir) + "\nPrivateTmp=yes\n";
    }
    t += "\n[Install]\n";
    t += systemScope ? "WantedBy=multi-user.target\n" : "WantedBy=default.target\n";
    return t;
}

// Creates directory and its missing parents. Returns 0 or -1 (errno set).
int CreatePath(const std::string &directory) {
    for (size_t pos = 1; pos <= directory.size(); pos++) {
        if (pos < directory.size() && directory[pos] != '/') continue;
        std::string prefix = directory.substr(0, pos);
        if (FileKindOf(prefix.c_str()) == FILE_DIRECTORY) continue;
        if (DirectoryCreate(prefix.c_str()) != 0 && FileKindOf(prefix.c_str()) != FILE_DIRECTORY) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The actions

int Install(const char *directory) {
    if (int code = CheckWorkDirectory(directory, false)) return code;
    std::string workDir;
    if (DirectoryCurrent(&workDir) != 0) {
        fprintf(stderr, "Could not get the work directory: %s\n", strerror(errno));
        return EXIT_SERVICE_FAILED;
    }
    std::string exe;
    if (SvcExecutablePath(&exe) != 0) {
        fputs("Unable to get the path of the Mergator executable.\n", stderr);
        return EXIT_SERVICE_FAILED;
    }
    std::string unitDir;
    if (SvcUnitDirectory(&unitDir) != 0) {
        fprintf(stderr, "Could not open the service manager: %s\n", strerror(errno));
        return EXIT_SERVICE_FAILED;
    }
    std::string unitPath = unitDir + "/" + serviceUnitName;
    if (FileExists(unitPath.c_str())) {
        fputs("Service is already installed.\n", stderr);
        return EXIT_SERVICE_FAILED;
    }
    // A line end in a path would end the setting early in the unit file.
    if (workDir.find('\n') != std::string::npos || exe.find('\n') != std::string::npos) {
        fputs("Service creation failed: the path of the work directory or of the program holds a line end\n",
              stderr);
        return EXIT_SERVICE_FAILED;
    }
    // As root the service runs as the owner of the work directory, unless
    // root owns it.
    bool systemScope = SvcSystemScope();
    std::string user, group;
    if (systemScope && SvcOwnerOf(".", &user, &group) < 0) {
        user.clear();
        group.clear();
    }
    if (CreatePath(unitDir) != 0) {
        fprintf(stderr, "Could not open the service manager: %s: %s\n", unitDir.c_str(), strerror(errno));
        return EXIT_SERVICE_FAILED;
    }
    FILE *unit = FileOpen(unitPath.c_str(), "wx");
    if (!unit) {
        int err = errno;
        if (err == EEXIST) {
            fputs("Service is already installed.\n", stderr);
            return EXIT_SERVICE_FAILED;
        }
        fprintf(stderr, "Service creation failed: %s\n", strerror(err));
        return EXIT_SERVICE_FAILED;
    }
    std::string text = UnitText(exe, workDir, user, group, systemScope);
    bool written = fwrite(text.data(), 1, text.size(), unit) == text.size();
    int err = errno;
    if (fclose(unit) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        (void)FileRemove(unitPath.c_str());
        fprintf(stderr, "Service creation failed: %s\n", strerror(err));
        return EXIT_SERVICE_FAILED;
    }
    printf("Service was created.\n");
    ReloadManager();
    return 0;
}

int Uninstall() {
    std::string unitDir;
    if (SvcUnitDirectory(&unitDir) != 0) {
        fprintf(stderr, "Could not open the service manager: %s\n", strerror(errno));
        return EXIT_SERVICE_FAILED;
    }
    std::string unitPath = unitDir + "/" + serviceUnitName;
    if (FileKindOf(unitPath.c_str()) != FILE_REGULAR) {
        fprintf(stderr, "Could not open the service: %s: %s\n", unitPath.c_str(), strerror(ENOENT));
        return EXIT_SERVICE_FAILED;
    }
    // An enabled unit leaves links behind; "disable" removes them (nothing
    // to do for a unit that was never enabled).
    (void)SvcManagerRun({"disable", serviceUnitName}, nullptr, nullptr);
    if (FileRemove(unitPath.c_str()) != 0) {
        fprintf(stderr, "Could not delete the service: %s\n", strerror(errno));
        return EXIT_SERVICE_FAILED;
    }
    printf("Service uninstalled correctly.\n");
    ReloadManager();
    return 0;
}

int Start() {
    tProps props;
    if (int code = OpenService(&props)) return code;
    std::string err;
    int rc = SvcManagerRun({"start", serviceUnitName}, nullptr, &err);
    if (rc != 0) {
        fprintf(stderr, "Could not start the service: %s\n", FirstLine(err, "systemctl failed").c_str());
        return EXIT_SERVICE_FAILED;
    }
    printf("Service started succesfully.\n");
    return 0;
}

// After a pause or a continue: waits until the service reports the status
// wanted (it has ended its run, or started a new one), at most
// STATUS_WAIT_STEPS times STATUS_WAIT_MS. Returns 0, or 60 with the message
// printed when the service ended or did not report in time.
constexpr int STATUS_WAIT_MS = 200;
constexpr int STATUS_WAIT_STEPS = 600;
int WaitForStatus(const char *verb, const char *wanted) {
    for (int step = 0; step < STATUS_WAIT_STEPS; step++) {
        tProps props;
        if (int code = OpenService(&props)) return code;
        if (Prop(props, "ActiveState") != "active") {
            fprintf(stderr, "Could not %s the service: %d %s\n", verb, 3, "The service is not running");
            return EXIT_SERVICE_FAILED;
        }
        if (Prop(props, "StatusText") == wanted) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(STATUS_WAIT_MS));
    }
    fprintf(stderr, "Could not %s the service: %d %s\n", verb, ETIMEDOUT,
            "The service did not report its new state in time");
    return EXIT_SERVICE_FAILED;
}

// Pause ('p'), continue ('c') or stop ('o').
int Control(char letter) {
    const char *verb = letter == 'p' ? "pause" : letter == 'c' ? "continue" : "stop";
    const char *done = letter == 'p' ? "paused" : letter == 'c' ? "continued" : "stopped";
    tProps props;
    if (int code = OpenService(&props)) return code;
    std::vector<std::string> args;
    if (letter == 'o') {
        args = {"stop", serviceUnitName};
    } else {
        // Only a running service has a main process to receive the signal.
        if (Prop(props, "ActiveState") != "active") {
            fprintf(stderr, "Could not %s the service: %d %s\n", verb, 3, "The service is not running");
            return EXIT_SERVICE_FAILED;
        }
        args = {"kill", "--kill-who=main",
                std::string("--signal=") + (letter == 'p' ? "SIGUSR1" : "SIGUSR2"), serviceUnitName};
    }
    std::string err;
    int rc = SvcManagerRun(args, nullptr, &err);
    if (rc != 0) {
        fprintf(stderr, "Could not %s the service: %d %s\n", verb, rc, FirstLine(err, "systemctl failed").c_str());
        return EXIT_SERVICE_FAILED;
    }
    if (letter != 'o') {
        if (int code = WaitForStatus(verb, letter == 'p' ? "Paused" : "Running")) return code;
    }
    printf("Service is now %s.\n", done);
    return 0;
}

// The unit names in the first column of a systemctl listing.
void UnitNames(const std::string &listing, std::vector<std::string> *names) {
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(pos, end - pos);
        pos = end + 1;
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        size_t stop = line.find_first_of(" \t", start);
        std::string name = line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        // Templates ("name@.service") are no units of their own.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".service") == 0 &&
            name.find("@.") == std::string::npos)
            names->push_back(name);
    }
}

// The command of an ExecStart property ("{ path=... ; argv[]=cmd args ; ...
// }"): the argv part, or the whole text when it has none.
std::string ExecCommand(const std::string &execStart) {
    size_t at = execStart.find("argv[]=");
    if (at == std::string::npos) return execStart;
    at += 7;
    size_t end = execStart.find(" ;", at);
    return execStart.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void PrintUnit(const tProps &u) {
    std::string id = Prop(u, "Id");
    std::string type = Prop(u, "Type");
    std::string state = Prop(u, "ActiveState") + "/" + Prop(u, "SubState");
    std::string status = Prop(u, "StatusText");
    if (!status.empty()) state += " (" + status + ")";
    std::string accept;
    if (Prop(u, "CanStop") == "yes") accept += "Stop ";
    if (id == serviceUnitName) accept += "Pause-Continue ";
    if (Prop(u, "CanReload") == "yes") accept += "ParamChange ";
    if (accept.empty()) accept = "Nothing ";
    std::string startType = Prop(u, "UnitFileState");
    printf("======================================\n");
    printf("Name: '%s' DisplayName: '%s'\n", id.c_str(), Prop(u, "Description").c_str());
    printf("Type: %s ", type.empty() ? "None" : type.c_str());
    printf("  State: %s", state.c_str());
    printf("  Accept: %s", accept.c_str());
    printf("\n");
    printf("Win32ExitCode: %d  SpecificExitCode: %d  CheckPoint: %d  WaitHint: %d\n", PropInt(u, "ExecMainStatus"),
           PropInt(u, "ExecMainCode"), PropInt(u, "NRestarts"), 0);
    printf("StartType: %s  ErrorControl: %s \n", startType.empty() ? "Unknown-or-New" : startType.c_str(),
           Prop(u, "Restart").c_str());
    printf("BinaryPathName: '%s'\nLoadOrderGroup: '%s'  TagId: %d  Dependencies: '%s'\nStartName: '%s'\n",
           ExecCommand(Prop(u, "ExecStart")).c_str(), Prop(u, "FragmentPath").c_str(), PropInt(u, "MainPID"),
           Prop(u, "Requires").c_str(), Prop(u, "User").c_str());
}

int List(const char *pattern) {
    std::string out, err;
    int rc = SvcManagerRun({"list-units", "--all", "--type=service", "--plain", "--no-legend", "--no-pager", "--full"},
                           &out, &err);
    if (rc != 0) {
        fprintf(stderr, "Could not open the service manager: %s\n", FirstLine(err, "systemctl failed").c_str());
        return LIST_NO_MANAGER;
    }
    std::vector<std::string> names;
    UnitNames(out, &names);
    rc = SvcManagerRun({"list-unit-files", "--type=service", "--no-legend", "--no-pager", "--full"}, &out, &err);
    if (rc != 0) {
        fprintf(stderr, "Could not enumerate services: %s\n", FirstLine(err, "systemctl failed").c_str());
        return LIST_NO_ENUMERATION;
    }
    UnitNames(out, &names);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty()) return 0;

    std::vector<std::string> args = {
        "show", "--property=Id,Description,Type,ActiveState,SubState,StatusText,ExecMainStatus,ExecMainCode,"
                "NRestarts,MainPID,UnitFileState,Restart,ExecStart,FragmentPath,Requires,User,CanStop,CanReload"};
    args.insert(args.end(), names.begin(), names.end());
    rc = SvcManagerRun(args, &out, &err);
    if (rc != 0) {
        fprintf(stderr, "Could not enumerate services: %s\n", FirstLine(err, "systemctl failed").c_str());
        return LIST_NO_ENUMERATION;
    }
    for (const tProps &u : ParseShow(out)) {
        std::string id = Prop(u, "Id");
        std::string shortName = id.size() > 8 ? id.substr(0, id.size() - 8) : id;
        if (WildMatch(id.c_str(), pattern, 0) || WildMatch(shortName.c_str(), pattern, 0) ||
            WildMatch(Prop(u, "Description").c_str(), pattern, 0))
            PrintUnit(u);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The service side

enum tServiceState {
    SS_RUNNING,    // a run is starting or running
    SS_PAUSING,    // a pause asked the run to end
    SS_PAUSED,     // no run; waiting for continue or stop
    SS_STOPPING,   // a stop asked the run (if any) to end; the service ends
};

std::mutex serviceLock;                 // guards serviceState and continueWanted
std::condition_variable serviceWake;    // signalled on continue and stop
tServiceState serviceState = SS_RUNNING;
bool continueWanted = false;

// The control handler, on the signal thread.
void ServiceSignal(int sig) {
    if (sig == ConsolePauseSignal()) {
        ServiceLog("Pausing the Mergator service.\n");
        bool pause = false;
        {
            std::lock_guard<std::mutex> g(serviceLock);
            if (serviceState == SS_RUNNING) {
                serviceState = SS_PAUSING;
                continueWanted = false;
                pause = true;
            }
        }
        if (pause) {
            Notify("STATUS=Pausing");
            RequestShutdown(EXIT_SERVICE_SHUTDOWN);
        }
    } else if (sig == ConsoleContinueSignal()) {
        ServiceLog("Resuming the Mergator service.\n");
        std::lock_guard<std::mutex> g(serviceLock);
        if (serviceState == SS_PAUSING || serviceState == SS_PAUSED) {
            continueWanted = true;
            serviceWake.notify_all();
        }
    } else if (sig == SIGTERM || sig == SIGINT) {
        ServiceLog("Stopping the Mergator service.\n");
        tServiceState was;
        {
            std::lock_guard<std::mutex> g(serviceLock);
            was = serviceState;
            serviceState = SS_STOPPING;
            serviceWake.notify_all();
        }
        Notify("STOPPING=1");
        // A paused service has no run to end.
        if (was != SS_PAUSED) RequestShutdown(EXIT_SERVICE_SHUTDOWN);
    } else if (sig == SIGHUP) {
        ServiceLog("Interrogating the Mergator service.\n");
        std::lock_guard<std::mutex> g(serviceLock);
        Notify(serviceState == SS_PAUSED ? "STATUS=Paused" : serviceState == SS_RUNNING ? "STATUS=Running"
                                                                                          : "STATUS=Stopping");
    } else {
        ServiceLog("ServiceCtrlHandler: Unrecognized opcode %ld\n", (long)sig);
    }
}

// Called by the run once it has started (again after an internal restart).
void ServiceRunStarted() {
    bool pausing;
    {
        std::lock_guard<std::mutex> g(serviceLock);
        if (serviceState == SS_RUNNING) Notify("READY=1\nSTATUS=Running");
        pausing = serviceState == SS_PAUSING;
    }
    // An internal restart clears the shutdown request of a pause that came
    // just before it; the pause still stands.
    if (pausing) RequestShutdown(EXIT_SERVICE_SHUTDOWN);
}

// The service: runs until a stop, or until a run ends for another reason
// than a pause. Returns the exit code of the process.
int ServiceMain() {
    if (int code = CheckWorkDirectory(".", true)) return code;
    runStartedHook = ServiceRunStarted;
    for (;;) {
        int code = RunServer(0, 0, 0, nullptr, 0);
        ServiceLog("Service ending.\n");
        std::unique_lock<std::mutex> g(serviceLock);
        if (serviceState == SS_STOPPING) return 0;
        // A pause that came during the start-up ends that run with 27.
        bool paused = code == EXIT_SERVICE_SHUTDOWN ||
                      (serviceState == SS_PAUSING && code == EXIT_SHUTDOWN_DURING_STARTUP);
        if (!paused) {
            serviceState = SS_STOPPING;
            Notify("STOPPING=1");
            return code;
        }
        serviceState = SS_PAUSED;
        Notify("STATUS=Paused");
        serviceWake.wait(g, [] { return continueWanted || serviceState == SS_STOPPING; });
        if (serviceState == SS_STOPPING) return 0;
        continueWanted = false;
        // No other thread but the signal thread, which asks for a shutdown
        // only in the running state.
        ShutdownReset();
        serviceState = SS_RUNNING;
        Notify("STATUS=Resuming");
    }
}

}  // namespace

int ServiceAction(char letter, const char *pattern, const char *directory) {
    switch (letter) {
        case 'l': return List(pattern ? pattern : "*");
        case 'i': return Install(directory);
        case 'a': return Start();
        case 'p':
        case 'c':
        case 'o': return Control(letter);
        case 'u': return Uninstall();
        default: return EXIT_BAD_OPTION;
    }
}

int ServiceTryDispatch(int *exitCode) {
    if (!SvcStartedByManager()) return 0;
    consoleAttached = 0;
    if (!ConsoleServiceInstall(ServiceSignal)) {
        ServiceLog("Could not start the service control dispatcher: %s\n", strerror(errno));
        *exitCode = EXIT_SERVICE_FAILED;
        return 1;
    }
    *exitCode = ServiceMain();
    return 1;
}
