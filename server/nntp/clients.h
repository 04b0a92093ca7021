// Connected clients of the local NNTP and web servers: the session object,
// the client registry and the client listing.
//
// A tSession is allocated zeroed by a dispatcher (server/nntp/listener.h),
// filled from its listener, admitted, registered and handed to a client
// thread, which owns it from then on and ends with SessionEnd. The registry
// is the one list of all sessions of both listeners: the administrative
// listing and the shutdown of the sessions (RegistryShutdownSessions) walk
// it. The listing uses RegistryFirst/RegistryNext, which pin each session
// they return (`references`), so that a session leaving meanwhile waits in
// RegistryRemove until the listing has moved past it. The listing therefore
// holds the registry lock only for each step, never while writing a row.
// The state a running reader session keeps (tReaderState) and its pauses
// (sessionDelays) are declared here with the session object.
//
// Threading: the registry lock guards the list links, every session's
// `references` and `releaseWaiter`, and `contentions`; the shutdown hook
// reads the sockets of the registered sessions under it. All other fields of a
// session belong to its thread; listings read a few of them (group, current
// article) without a lock, for display only.
#pragma once

struct tTlsContext;

#include <cstdint>
#include <ctime>
#include <mutex>

#include "lib/appendlog.h"
#include "lib/dlink.h"
#include "lib/log.h"
#include "lib/semaphore.h"
#include "lib/sockbuf.h"
#include "server/upstream/nntp.h"

struct tThreadPool;
struct tIndices;
struct tServers;
struct tAsyncQueue;
struct tGroupList;
struct tMil;
struct tArticles;

// Rights of a reader.
constexpr int AUTH_NONE = 0;   // only AUTHINFO and QUIT
constexpr int AUTH_USER = 1;   // the reader commands
constexpr int AUTH_ADMIN = 2;  // also the administrative commands

// The state only a running reader session keeps (server/nntp/session.h).
struct tReaderState {
    int authLevel;              // AUTH_*
    int loginMatched;           // which login the last AUTHINFO USER named: 0 none, 1 user, 2 admin
    bool authenticated;         // an AUTHINFO PASS was accepted in this session
    tRequester requester;       // for upstream connections: the log path, priorityDirect, KIND_DIRECT
    char lastAsyncMsgId[256];   // the Message-ID last scheduled for asynchronous retrieval
};

// Seconds a reader may stay silent before its session ends.
constexpr int SESSION_READ_SECONDS = 600;

// Pauses of a reader session: before answering a rejected authentication
// (1000 ms), between the two download placeholders of a group being loaded
// (3000 ms), and the longest silence of a reader (SESSION_READ_SECONDS).
// Tests and the fuzzer shorten them.
struct tSessionDelays {
    int rejectMs = 1000;
    int placeholderMs = 3000;
    int readSeconds = SESSION_READ_SECONDS;
};
extern tSessionDelays sessionDelays;

// The registry of connected clients, shared by both listeners.
struct tClientRegistry {
    tDlink head;                // sessions in order of admission; guarded by lock
    std::mutex lock;
    int contentions = 0;        // removals that waited for a listing; guarded by lock
};

constexpr int SESSION_LINE_SIZE = 10240;

// One connected client.
struct tSession {
    tDlink link;                    // membership of the registry; guarded by the registry lock
    int isWeb;                      // 1 for a web client
    tIndices *indices;              // the group index cache
    tThreadPool *pool;              // the listener's client pool
    tServers *servers;
    tAsyncQueue *async;
    tGroupList *popularity;         // the full group list, which keeps the popularity
    int retrievedMark;
    tMil *retrievedList;            // null unless retrievedLog is set
    int retrievedShow;
    int assumeInternetPresent;
    int *restartRequested;          // the main program's variables
    int *keptClientSocket;
    int skipEmptyGroups;
    tGroupList *groupList;
    const char *adminLogin;         // the listener's copies (null when unset)
    const char *adminPass;
    const char *userLogin;
    const char *userPass;
    int reportAsDeleted;
    int showOnlyActiveGroups;
    tMil *hiddenList;
    uint32_t address;               // the client's IPv4 address, network order (0 for IPv6)
    char addressText[46];           // its address as text: dotted, or IPv6
    int clientPort;
    time_t connectTime;             // when the connection was admitted
    char host[128];                 // reverse name, else the dotted address
    tSockBuf conversation;          // the client socket and its receive buffer
    char logPath[256];              // the per-client log
    tLog log;
    tAppendLog *clientsLog;         // the listener's shared client log
    tClientRegistry *registry;
    int nntpPort;
    char line[SESSION_LINE_SIZE];   // the last line received; also builds answers
    int localServer;                // 1 while the pseudo-group "async" is selected
    char groupName[512];            // the selected group; empty when none
    tArticles *articles;            // the open index of the selected group, or null
    long currentNumber;             // the current article; -1 at creation
    char patterns[512];             // the patterns of an XPAT command
    int references;                 // listings holding this session; guarded by the registry lock
    tSemaphore *releaseWaiter;      // set while RegistryRemove waits; guarded by the registry lock
    tReaderState *reader;           // the reader session's own state while it runs (server/nntp/session.h)
    tTlsContext *tls;               // the listener's TLS context (STARTTLS), or null; not owned
};

// Sends an answer to the session's client, copied to its log (SendAndLog).
int SessionSend(tSession *session, const char *text);

// Formats an answer (at most 4095 bytes) and sends it; one that does not fit
// is logged ("Answer too long for ...") and not sent (-1).
int SessionSendFormat(tSession *session, const char *format, ...) __attribute__((format(printf, 2, 3)));

// What SessionReadLine found.
constexpr int SESSION_LINE_OK = 0;        // session->line holds the line
constexpr int SESSION_LINE_TOO_LONG = 1;  // an overlong line was read to its end and dropped (logged)
constexpr int SESSION_LINE_CLOSED = 2;    // the client closed the connection
constexpr int SESSION_LINE_FAILED = 3;    // a failure or a time-out: SockLastError() says which

// Reads the client's next line into session->line (terminated, its line
// break kept) and its length into *length, waiting at most waitSeconds for
// each part (with untilShutdown, a time-out is waited again unless a
// shutdown is under way); a wait is also ended by the process's cancel
// socket. A line
// that does not fit the buffer is read to its end and dropped. An
// unterminated line cut off by the end of the stream or a failure is not
// returned. Nothing but an overlong line is logged: the caller logs the
// line or the reason the session ends.
int SessionReadLine(tSession *session, int waitSeconds, bool untilShutdown, int *length);

// Allocates a zeroed session with its links pointing to itself, no socket,
// `currentNumber` -1 and no open log. Null when out of memory.
tSession *SessionAllocate();

// Frees a session that is in no registry. Accepts null.
void SessionFree(tSession *session);

// The last act of every client thread: closes the per-client log and appends
// it to the shared client log (the file is removed); releases the open group
// index; removes the session from the registry (waiting for listings that
// hold it); closes the client socket unless it is the one a restart carries
// into the next run (`*keptClientSocket`) and frees the session. The
// pool slot is given back by the pool's thread wrapper when the session
// function returns.
void SessionEnd(tSession *session);

// Empties the registry. No session may be registered.
void RegistryInit(tClientRegistry *registry);

// Checks at tear-down that no session is left registered (Panic otherwise).
void RegistryRelease(tClientRegistry *registry);

// Appends the session at the tail, under the lock.
void RegistryAdd(tClientRegistry *registry, tSession *session);

// Unlinks the session under the lock, first waiting (without the lock) until
// no listing holds it; each such wait counts one contention. The session must
// be registered.
void RegistryRemove(tClientRegistry *registry, tSession *session);

// The shutdown hook of the sessions (registry: the tClientRegistry; added
// with ShutdownAddHook at start-up): shuts down the socket of every
// registered NNTP session but the one a restart keeps, so that sessions
// blocked in sending to a reader that does not read end too (a cancelled
// wait only ends reads). Sessions leave the registry before their sockets
// are closed, so no socket shut down here is closed or reused.
void RegistryShutdownSessions(void *registry);

// The first registered session with its `references` raised, or null.
tSession *RegistryFirst(tClientRegistry *registry);

// The session after `session` with its `references` raised (null at the
// end); then lowers the `references` of `session`, releasing a waiting
// removal when they reach 0. `session` must have been returned by
// RegistryFirst or RegistryNext.
tSession *RegistryNext(tSession *session);

// Ends a walk early: lowers the `references` of a session returned by
// RegistryFirst or RegistryNext.
void RegistryLeave(tSession *session);

// Writes the client listing on the session's socket, copied to its log with
// SendAndLog: the NNTP form ("200 List of clients follows." ... ".") for an
// NNTP session, the HTML table for a web session. One row per registered
// session; the requesting one is marked " *". Returns 0, or -1 when a send
// failed (the listing stops there).
int ClientsReport(tSession *session);
