#include "lib/command.h"

#include <cerrno>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char **environ;

int CommandRun(const char *command, const char *argument, bool wait) {
    std::string script = std::string(command) + " \"$1\"";
    const char *argv[] = {"sh", "-c", script.c_str(), "sh", argument, nullptr};
    pid_t pid;
    int started = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ);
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
