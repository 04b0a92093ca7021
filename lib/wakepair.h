// Wake pairs: two connected local sockets used as a wake-up event that can
// be waited for together with network data in one poll.
//
// The one wake-up a thread can wait on while it also watches a descriptor
// (its reader's connection, the process-wide cancellation socket, standard
// input): a waiter for an upstream connection, a session waiting for a group
// index to load, a console prompt waiting for a signal. Waits that watch no
// descriptor use a tSemaphore (lib/semaphore.h) instead.
//
// Writing one byte to writeEnd makes readEnd readable; each byte wakes one
// wait, whether the waiter is already blocked or arrives later. Both ends are
// non-blocking: a consumer never hangs on a byte another consumer took, and
// a signal never blocks its caller (which may hold a lock). The socket
// buffer bounds the pending wake-ups: a few hundred single signals, many
// more when they come as one count; a signal beyond that fails.
//
// Threading: WakePairSignal may be called from any thread; WakePairWait by
// the thread that owns the pair (several waiters are safe: each wake-up byte
// wakes one of them). Create and close while no other thread uses the pair.
#pragma once

struct tWakePair {
    int readEnd = -1;   // becomes readable after a signal; non-blocking
    int writeEnd = -1;  // one byte per signal
};

// Builds the pair (close-on-exec). Returns 0, or -1 with the error and both
// ends -1.
[[nodiscard]] int WakePairCreate(tWakePair *pair);

// Sends count bytes (1 or more) on writeEnd: count wake-ups. Returns 0, or
// -1 when the pair is closed or full.
int WakePairSignal(tWakePair *pair, int count = 1);

// Waits until readEnd is readable (ending early when cancelSocket, if valid,
// becomes readable) and consumes one byte. Returns 0 after a wake-up, -1 on
// expiry (ESOCK_TIMEOUT) or cancellation (ESOCK_CANCELLED). With a negative
// time it keeps waiting until a byte is actually consumed; with a time limit
// one attempt is made. A closed write end fails with WSAESHUTDOWN.
int WakePairWait(tWakePair *pair, int milliseconds, int cancelSocket);

// Consumes one wake-up byte if one is there, without waiting. Returns 1
// when a byte was taken, else 0.
int WakePairTake(tWakePair *pair);

// Closes both sockets and sets them to -1.
void WakePairClose(tWakePair *pair);
