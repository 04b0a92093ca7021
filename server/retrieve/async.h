// Asynchronous retrieval: large articles fetched in the background into the
// directory "async", where they form the pseudo-group "async" (numbered by
// their handles).
//
// Design. A queue of entries, one per retrieval, each with a unique handle
// (the next handle starts at the current time and is never one for which
// "async/<handle>.tmp", ".ok", ".del", ".bad" or ".log" exists), kept in
// the queue store "etc/async.sq3" so that it survives restarts and crashes.
// Every entry has at most one scheduled task: an "async" task, a "zombie"
// task for an article no server is known to have (tried by Message-ID on
// every server), or none while a server-available walk or a cancellation
// runs it. A run ("Run") ends the entry (retrieved "Don", or an explanatory
// ".del" article for "NoG", "NoA", "Del", "Can") or asks to run again later
// ("Dfr", "Zom", "Fil"); an entry interrupted by a shutdown ("Shu") stays in
// the store for the next start. A connection that a server frees is offered
// to the waiting entries ("asyncav" tasks). Each attempt writes its own log
// "async/<handle>.log", appended to "logs/summary" at its end.
//
// Threading: the queue's lock guards the entry list, the states, task,
// cancelled and nextHandle; it is never held while retrieving, running the
// external command or writing to a client. The same entry never runs twice
// at once (setting "Run" on an entry that runs is a panic that restarts the
// program). Tasks run on the pool threads of the scheduler.
#pragma once

#include "lib/appendlog.h"
#include "lib/diag.h"
#include "lib/log.h"
#include "server/store/milist.h"

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct tGroupList;
struct tIndices;
struct tScheduler;
struct tServers;
struct tServerConnection;

// Entry states, in the order of their values.
enum {
    AG_NEW = 0,  // queued, not yet tried
    AG_RUN = 1,  // being retrieved
    AG_DFR = 2,  // deferred after a failure
    AG_DON = 3,  // retrieved: "async/<handle>.ok" exists
    AG_NOG = 4,  // its group does not exist anymore
    AG_NOA = 5,  // its article does not exist anymore
    AG_FIL = 6,  // the temporary file could not be created
    AG_DEL = 7,  // deleted from all servers
    AG_SHU = 8,  // interrupted by shutdown
    AG_ZOM = 9,  // no server is known to have it
    AG_CAN = 10, // cancelled
    AG_COUNT_
};
extern const char *const asyncStateNames[AG_COUNT_];

// Seconds before the next run (tests shorten them).
struct tAsyncDelays {
    int fileFailure = 10;       // the ".tmp" file could not be created
    int indexFailure = 120;     // the group's index could not be opened
    int failure = 300;          // an ordinary failure, or every server problematic
    int zombieFailure = 1800;   // a zombie's attempt failed
    int deferredDeletion = 300; // a delivered article's file is removed this much later
    int commandTimeout = 30;    // per command on an offered connection
};
extern tAsyncDelays asyncDelays;

struct tAsyncQueue;

struct tAsyncGet {
    tAsyncQueue *queue = nullptr;
    long handle = 0;
    std::string groupName;  // empty for a retrieval by Message-ID only
    long number = 0;        // the local article number, 0 when none
    std::string msgId;
    long bytes = 0;
    std::string subject;
    int state = AG_NEW;
    int task = 0;           // its scheduled task, 0 when none
    int isZombie = 0;       // a zombie task has been scheduled for it
    int cancelled = 0;
};

struct tAsyncQueue {
    std::vector<tAsyncGet *> entries;  // in queue order; owned
    std::mutex lock;
    tScheduler *scheduler = nullptr;
    tIndices *indices = nullptr;
    tServers *servers = nullptr;
    int retrievedMark = 0;
    tMil *retrievedList = nullptr;     // null unless retrievedLog
    tLog *journal = nullptr;
    long nextHandle = 0;
    tAppendLog summary;                // "logs/summary"
    tGroupList *groupList = nullptr;
    std::string command;               // the external command, empty when none
    std::string workDir;               // the work directory when a command is given
    int quoteWorkDir = 0;              // workDir holds a blank or a tab
    tAsyncStore store;
    bool open = false;
};

// Sets up the queue and rebuilds the entries of the store (none is
// scheduled yet: AsyncResume). command may be null or empty. E_OK, or the
// failure (the run then ends with its exit code).
[[nodiscard]] tDiag AsyncInit(tAsyncQueue *queue, tScheduler *scheduler, tIndices *indices, tServers *servers,
                              int retrievedMark, tMil *retrievedList, tLog *journal, tGroupList *groupList,
                              const char *command);

// Schedules every entry's task due now, in queue order, stopping at the
// first failure (E_ASYNC_SCHEDULE, the shutdown requested).
[[nodiscard]] tDiag AsyncResume(tAsyncQueue *queue);

// Queues a retrieval (groupName empty or null for one by Message-ID only)
// and schedules it; returns its handle (1 or more) or a negative tDiag.
long AsyncSchedule(tAsyncQueue *queue, const char *groupName, long number, const char *msgId, long bytes,
                   const char *subject);

// Cancels the retrieval of handle; answers on socket (-1: log only).
void AsyncCancel(tAsyncQueue *queue, int socket, tLog *log, int html, long handle);

// Lists the queued retrievals in text or HTML form on socket.
void AsyncList(tAsyncQueue *queue, int socket, tLog *log, int html);

// The server-available callback (a tServerAvailableFn with the queue as
// data): takes the connection (1) when an "asyncav" task could be scheduled
// for it, else leaves it (0).
int AsyncOfferConnection(void *queue, tServerConnection *connection);

// One run of an entry (state "Run" set by the caller), with a lent
// connection or none; due is the time used when the connection cannot
// serve it. Returns 0 when the entry is finished or handed to a zombie
// task, else the time to run again.
time_t AsyncRun(tAsyncGet *entry, tServerConnection *connection, time_t due);

// Tear-down: frees the entries, releases the summary log and closes the
// store. Every task must have ended.
void AsyncClose(tAsyncQueue *queue);

// The number of entries (tests and the reports).
int AsyncCount(tAsyncQueue *queue);
