#include "lib/command.h"

#include "tests/support/paths.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <string>

#include <gtest/gtest.h>

// The argument reaches the command as one word, whatever shell syntax it
// holds; the exit code comes back.
TEST(Command, ArgumentIsNeverShellSyntaxAndTheExitCodeComesBack) {
    tTempDir dir;
    const std::string out = dir.path + "/out";
    const std::string redirect = "printf '%s' >'" + out + "'";
    const char *arguments[] = {"plain", "with blank", "it's \"quoted\"", "$HOME `id` $(id); rm -rf x", "*"};
    for (const char *argument : arguments) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(CommandRun(redirect.c_str(), argument, true), 0);
        EXPECT_EQ(ReadWholeFile(out), argument);
    }
    EXPECT_EQ(CommandRun("exit 3; :", "x", true), 3);
    EXPECT_EQ(CommandRun("/nonexistent/command", "x", true), 127);
    EXPECT_EQ(CommandRun("true", "x", false), 0);
}

// What the run blocks for its signal thread and the SIGPIPE it ignores are
// not handed on: the command sees no blocked signal and SIGPIPE at default.
TEST(Command, TheCommandGetsNoBlockedOrIgnoredSignalOfTheRun) {
    tTempDir dir;
    const std::string out = dir.path + "/status";
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    void (*pipeBefore)(int) = signal(SIGPIPE, SIG_IGN);
    int rc = CommandRun("awk '/^Sig(Blk|Ign)/' /proc/self/status >", out.c_str(), true);
    signal(SIGPIPE, pipeBefore);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_EQ(rc, 0);
    std::string status = ReadWholeFile(out);
    auto mask = [&](const std::string &name) {
        size_t at = status.find(name + ":");
        return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + name.size() + 1), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0ull) << status;
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0ull) << status;
}
