// Running as a service of the system's service manager (systemd).
//
// The command-line side: the seven service actions of option -s. Install
// (-si) writes the unit "mergator.service" (into the system's unit directory
// as root, the user's own otherwise) that starts this program without
// arguments in the checked work directory (WorkingDirectory=), Type=notify,
// restarted on failure but not after an administrator's shutdown; uninstall
// (-su) removes it again. Start (-sa) and stop (-so) go through
// "systemctl"; pause (-sp) and continue (-sc) are two signals that
// "systemctl kill" delivers to the service's main process; list (-sl) shows
// the service units whose name or description matches a wildcard pattern.
//
// The service side: ServiceTryDispatch recognises a start by the service
// manager, takes the console signals and the pause and continue signals on
// the signal thread (lib/console.h) and runs the server (RunServer) in the
// current directory over and over: a pause ends the run with
// EXIT_SERVICE_SHUTDOWN (59) and waits, a continue starts a new run, a stop
// ends the run and the service. The manager hears READY=1 once a run has
// started, STATUS= lines for the running and paused states and STOPPING=1 at
// the end. Every service message is appended to "Mergator.log" in the
// current directory and written to standard error (the manager's journal).
//
// Threading: the actions and the service's runs are on the main thread; the
// control handler runs on the signal thread and meets the main thread only
// through RequestShutdown and the service's state under its own lock.
#pragma once

// The name of the unit file that -si writes and the other actions drive.
extern const char *const serviceUnitName;

// Runs the service action letter ('l', 'i', 'a', 'p', 'c', 'o' or 'u'; the
// letter after "-s"). pattern: the word after -sl (null for the others).
// directory: the work directory (-d, "." by default), checked and recorded
// by -si only. Prints its messages and returns the exit code: 0; 3 when the
// work directory check of -si fails or, for -sl, when the service manager
// cannot be reached; 4 when -sl cannot enumerate the units; 60 for every
// other failure.
int ServiceAction(char letter, const char *pattern, const char *directory);

// When the service manager started this process as the main process of its
// unit: runs the service (see above) and returns 1 with *exitCode set: 0
// after a stop, EXIT_NO_WORK_DIRECTORY (3) when the current directory is not
// an installed work directory, EXIT_SERVICE_FAILED (60) when the signals
// cannot be taken, otherwise the code of the run that ended the service.
// Returns 0 at once otherwise. Must be called on the main thread before
// InstallConsoleControl and before any other thread is created.
int ServiceTryDispatch(int *exitCode);
