#include "lib/svcnotify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

bool SvcStartedByManager() {
    const char *execPid = getenv("SYSTEMD_EXEC_PID");
    if (execPid && *execPid) {
        char *end = nullptr;
        long pid = strtol(execPid, &end, 10);
        return *end == '\0' && pid == (long)getpid();
    }
    const char *invocation = getenv("INVOCATION_ID");
    const char *notify = getenv("NOTIFY_SOCKET");
    return invocation && *invocation && notify && *notify && isatty(0) != 1;
}

int SvcNotify(const char *state) {
    int rc = sd_notify(0, state);
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return rc > 0 ? 1 : 0;
}

bool SvcSystemScope() { return geteuid() == 0; }

int SvcUnitDirectory(std::string *dir) {
    const char *forced = getenv("MERGATOR_UNIT_DIR");
    if (forced && *forced) {
        *dir = forced;
        return 0;
    }
    if (SvcSystemScope()) {
        *dir = "/etc/systemd/system";
        return 0;
    }
    const char *config = getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') {
        *dir = std::string(config) + "/systemd/user";
        return 0;
    }
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = getpwuid(geteuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home) {
        errno = ENOENT;
        return -1;
    }
    *dir = std::string(home) + "/.config/systemd/user";
    return 0;
}

int SvcExecutablePath(std::string *path) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0 || n >= (ssize_t)sizeof buf - 1) {
        if (n >= 0) errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    *path = buf;
    return 0;
}

int SvcOwnerOf(const char *path, std::string *user, std::string *group) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (st.st_uid == 0) return 1;
    struct passwd *pw = getpwuid(st.st_uid);
    struct group *gr = getgrgid(st.st_gid);
    if (!pw || !gr) {
        errno = ENOENT;
        return -1;
    }
    *user = pw->pw_name;
    *group = gr->gr_name;
    return 0;
}

namespace {

// Reads both pipes to their ends.
void Collect(int outFd, int errFd, std::string *out, std::string *err) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *into[2] = {out, err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                open--;
                continue;
            }
            if (into[i]) into[i]->append(buf, (size_t)n);
        }
    }
}

}  // namespace

int SvcManagerRun(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::vector<std::string> words = {"systemctl"};
    if (!SvcSystemScope()) words.push_back("--user");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        if (err) *err = strerror(errno);
        return -1;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        if (err) *err = strerror(errno);
        close(outPipe[0]);
        close(outPipe[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The console signals are blocked in this process; the client gets
        // the ordinary mask.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) dup2(in, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execvp(argv[0], argv.data());
        dprintf(2, "Could not run systemctl: %s\n", strerror(errno));
        _exit(127);
    }
    int forkErrno = errno;
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        if (err) *err = strerror(forkErrno);
        return -1;
    }
    std::string outText, errText;
    Collect(outPipe[0], errPipe[0], &outText, &errText);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            if (err) *err = strerror(errno);
            return -1;
        }
    }
    if (out) *out = outText;
    if (err) *err = errText;
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 127 && errText.rfind("Could not run systemctl: ", 0) == 0) return -1;
        return WEXITSTATUS(status);
    }
    return -1;
}
