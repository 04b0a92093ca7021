// External commands: a user's command line run through the shell with one
// argument that the shell never reads as syntax.
//
// Threading: reentrant; CommandRun blocks its caller while it waits.
#pragma once

// Starts "/bin/sh -c '<command> "$1"'" with argument as $1, so blanks,
// quotes and "$" in the argument reach the command unchanged. With wait it
// waits for the command: its exit code (127 when the shell cannot find it),
// or -1 when it could not be started or waited for, or ended by a signal
// (errno set where a call failed, else 0). Without wait: 0 once started.
// The command gets no blocked signal and SIGPIPE at its default, whatever
// the caller's thread blocks or the process ignores.
int CommandRun(const char *command, const char *argument, bool wait);
