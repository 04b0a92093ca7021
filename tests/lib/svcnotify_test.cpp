// Recognising a start by the service manager from the environment it sets.
#include "lib/svcnotify.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

void Set(const char *name, const char *value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

TEST(SvcNotify, StartedByManagerOnlyWhenTheVariablesAreMeantForThisProcess) {
    std::string self = std::to_string(getpid());
    std::string other = std::to_string(getpid() + 1);
    bool noTerminal = isatty(0) != 1;
    struct {
        const char *execPid, *invocation, *notify;
        bool expected;
    } cases[] = {
        {self.c_str(), nullptr, nullptr, true},                 // the process the manager executed
        {self.c_str(), "abc", "/run/notify", true},
        {other.c_str(), "abc", "/run/notify", false},           // inherited from a service's shell
        {"12x", "abc", "/run/notify", false},
        {"", "abc", "/run/notify", noTerminal},                 // a manager too old to name the process
        {nullptr, "abc", "/run/notify", noTerminal},
        {nullptr, "abc", nullptr, false},
        {nullptr, nullptr, "/run/notify", false},
        {nullptr, nullptr, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.execPid ? c.execPid : "-") + " " + (c.invocation ? c.invocation : "-") + " " +
                     (c.notify ? c.notify : "-"));
        Set("SYSTEMD_EXEC_PID", c.execPid);
        Set("INVOCATION_ID", c.invocation);
        Set("NOTIFY_SOCKET", c.notify);
        EXPECT_EQ(SvcStartedByManager(), c.expected);
    }
    Set("SYSTEMD_EXEC_PID", nullptr);
    Set("INVOCATION_ID", nullptr);
    Set("NOTIFY_SOCKET", nullptr);
    EXPECT_EQ(SvcNotify("READY=1"), 0);   // nobody listens
}

TEST(SvcNotify, UnitDirectoryFollowsTheOverrideAndTheScope) {
    Set("MERGATOR_UNIT_DIR", "/tmp/units");
    std::string dir;
    ASSERT_EQ(SvcUnitDirectory(&dir), 0);
    EXPECT_EQ(dir, "/tmp/units");
    Set("MERGATOR_UNIT_DIR", nullptr);
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    Set("XDG_CONFIG_HOME", "/xdg");
    ASSERT_EQ(SvcUnitDirectory(&dir), 0);
    EXPECT_EQ(dir, SvcSystemScope() ? "/etc/systemd/system" : "/xdg/systemd/user");
    Set("XDG_CONFIG_HOME", nullptr);
    ASSERT_EQ(SvcUnitDirectory(&dir), 0);
    if (!SvcSystemScope() && !home.empty()) {
        EXPECT_EQ(dir, home + "/.config/systemd/user");
    }
}

}  // namespace
