// The Message-ID lists and the store of the asynchronous retrieval queue.
//
// Two lists outlive the group indexes: the retrieved list
// ("etc/retrievd.sq3") and the hidden list ("etc/hidden.sq3"). Each row is
// the time a Message-ID was added, the Message-ID with its brackets and its
// CRC-32 hash, so that "hidden" and "retrieved" marks can be put back when an
// index is rebuilt. A Message-ID may be listed more than once. A list that
// is empty when it is closed leaves no file.
//
// "etc/async.sq3" keeps the queue of asynchronous retrievals across
// restarts and crashes: a queued retrieval is committed as soon as it is
// added.
//
// Design: each is one tDb in its own long transaction (see db.h). The queue
// store knows nothing of the queue: AsyncStoreOpen hands each stored row to
// the caller, which builds its entry.
//
// Threading: callers serialise the use of one list or store (the marking
// walks run one at a time, the retrieved list is written after retrievals,
// the queue store under the queue's lock); the tDb itself is serialized.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "server/store/db.h"

enum { MIL_RETRIEVED = 0, MIL_HIDDEN = 1 };

struct tMil {
    int which = MIL_RETRIEVED;  // MIL_RETRIEVED or MIL_HIDDEN
    tDb db;
};

// The file of a list: "etc/retrievd.sq3" or "etc/hidden.sq3".
const char *MilPath(int which);

// Opens (creating) the list's file with its schema.
[[nodiscard]] tDiag MilOpen(int which, tMil *mil, tLog *log);

// Adds msgId with the current time and its hash; not committed by itself.
[[nodiscard]] tDiag MilAdd(tMil *mil, const char *msgId);

// 1 when msgId is listed, 0 when not, E_SQL_FAILED (or E_OUT_OF_MEMORY, also
// written to the log as "%s.\n") on failure.
int MilFind(tMil *mil, const char *msgId);

// Makes everything so far durable ("COMMIT; BEGIN;") and returns the number
// of rows, or a negative tDiag.
long MilCount(tMil *mil);

// Counts the rows, commits and closes; a list found empty is removed with its
// journal. A closed list is left alone.
void MilClose(tMil *mil);

// The queue store.
constexpr const char *ASYNC_STORE_PATH = "etc/async.sq3";

struct tAsyncStore {
    tDb db;
};

// One stored retrieval.
struct tAsyncStoreRow {
    long handle;
    const char *groupName;  // "" for a retrieval by Message-ID only
    long number;
    const char *msgId;
    long bytes;
    const char *subject;
};

// Receives each stored row in row order; returns E_OK or a failure, which
// ends the opening.
typedef tDiag (*tAsyncStoreRowFn)(void *context, const tAsyncStoreRow *row);

// Opens "etc/async.sq3" with its schema. When the largest stored handle is
// not below *nextHandle, *nextHandle becomes it plus 1. Writes "Remain %ld
// async gets to process.\n" to log, then hands every row to rowFn. Any
// failure closes the store and is returned.
[[nodiscard]] tDiag AsyncStoreOpen(tAsyncStore *store, tLog *log, long *nextHandle, tAsyncStoreRowFn rowFn,
                                   void *context);

// Adds the row and commits at once, so that a queued retrieval survives a
// crash.
[[nodiscard]] tDiag AsyncStoreAdd(tAsyncStore *store, const tAsyncStoreRow *row);

// Deletes the row of handle (durable at the next checkpoint or the close).
[[nodiscard]] tDiag AsyncStoreDelete(tAsyncStore *store, long handle);

// Counts the rows, commits and closes; without rows the file and its journal
// are removed. A closed store is left alone.
void AsyncStoreClose(tAsyncStore *store);
