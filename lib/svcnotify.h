// The system's service manager (systemd) as the multiplexer meets it.
//
// Two sides. The service side: whether this process was started by the
// service manager as the main process of a unit, and the notifications it
// sends back (READY=1, STOPPING=1, STATUS=...) over the notify socket that
// the manager names in NOTIFY_SOCKET. The command side: the place of unit
// files, the program's own path, the owner of a directory, and runs of the
// manager's command-line client "systemctl" (found on PATH) with its output
// captured.
//
// The manager's scope follows the effective user: root talks to the system
// manager and keeps units in /etc/systemd/system, any other user to its own
// user manager ("systemctl --user", units in ~/.config/systemd/user).
//
// Threading: reentrant; SvcNotify may be called from any thread.
#pragma once

#include <string>
#include <vector>

// True when this process is the main process of a unit started by the
// service manager: SYSTEMD_EXEC_PID names this very process, or, from a
// manager too old to set it, INVOCATION_ID and NOTIFY_SOCKET are both set
// and standard input is not a terminal. A variable inherited from a service
// that started us indirectly (a shell of a build runner) names another
// process and does not count.
bool SvcStartedByManager();

// Sends state (one or more "KEY=value" lines) to the service manager.
// Returns 1 when sent, 0 when no manager listens (NOTIFY_SOCKET unset), -1
// on failure (errno set).
int SvcNotify(const char *state);

// True when the system manager is meant (the effective user is root),
// false for the user's own manager.
bool SvcSystemScope();

// The directory that receives unit files: $MERGATOR_UNIT_DIR when set, else
// "/etc/systemd/system" for the system scope, else
// "$XDG_CONFIG_HOME/systemd/user" (by default "$HOME/.config/systemd/user").
// Returns 0, or -1 when no home directory is known (errno set).
int SvcUnitDirectory(std::string *dir);

// The absolute path of the running program. Returns 0 or -1 (errno set).
int SvcExecutablePath(std::string *path);

// The names of the user and group owning path. Returns 0, 1 when the owner
// is root (names left empty), or -1 (errno set) when path cannot be examined
// or the owner has no name.
int SvcOwnerOf(const char *path, std::string *user, std::string *group);

// Runs "systemctl", with "--user" first in the user scope, then args, with
// standard input from /dev/null. out and err receive what it printed (either
// may be null). Returns its exit code, or -1 when it could not be run (err
// then holds the reason).
int SvcManagerRun(const std::vector<std::string> &args, std::string *out, std::string *err);
