// In-process reader sessions for tests: a session prepared by the caller
// runs on one end of a socket pair while the test talks on the other.
#pragma once

#include <string>

struct tSession;

// Gives session (allocated, its fields set by the caller) one end of a
// socket pair, runs SessionRun on a thread, sends commands and "QUIT\r\n",
// and returns everything the session wrote until it closed. *ended (when
// given) says whether it closed within 30 s. The session is freed by
// SessionRun.
std::string RunSessionPair(tSession *session, const std::string &commands, bool *ended = nullptr);
