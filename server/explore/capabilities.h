// What an upstream server promises in its CAPABILITIES answer, learnt once
// per run before the exploration finds the server's habits by trying.
//
// Design: the first exploration of a server in a run asks CAPABILITIES on
// its connection. A server that answers 101 has its promises kept in the
// server's flags: OVER (overview requests then say OVER; open ranges from 1
// are known to work and to return every article), HDR (the header emulation
// says HDR with the ":bytes" and ":lines" items) and LIST ACTIVE (a refusal
// learnt earlier in the run is forgotten). A server that answers anything
// else is not asked again in the run and is handled as before.
//
// Threading: runs on the thread that holds the connection; the server's
// flags are atomic.
#pragma once

#include "lib/diag.h"

struct tNntp;
struct tLog;

// Asks nntp's server for its CAPABILITIES unless it was asked in this run
// already, and keeps what it promises (above). Returns E_OK (also for a
// server without CAPABILITIES), or the failure of sending the command or
// reading its answer (the conversation is then out of step and is closed
// before its next command).
[[nodiscard]] tDiag LearnCapabilities(tNntp *nntp, tLog *log);
