#include "lib/command.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char **environ;

int CommandRun(const char *command, const char *argument, bool wait) {
    std::string script = std::string(command) + " \"$1\"";
    const char *argv[] = {"sh", "-c", script.c_str(), "sh", argument, nullptr};
    // The command starts as any program started from a shell would: no
    // signal blocked (the run blocks its console and service signals for
    // the signal thread) and SIGPIPE at its default (the run ignores it).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int started = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) {
        errno = started;
        return -1;
    }
    if (!wait) return 0;
    int status = 0;
    pid_t got;
    do got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    errno = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
