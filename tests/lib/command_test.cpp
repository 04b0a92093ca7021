#include "lib/command.h"

#include "tests/support/paths.h"

#include <cerrno>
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
