// The conversion of an older work directory's stores into the stores of
// this version: the asynchronous queue, the hidden and retrieved Message-ID
// lists, the full group list with its popularity, the group indexes and the
// newsrc files.
//
// Design: MigrateStores runs seven steps in a fixed order. Each target is
// written into the scratch database "tmp.sq3" in the work directory, inside
// one transaction, with its index built only after the rows are in; the
// scratch file is renamed to the target's name only when complete. A target
// that already exists is left alone, so an interrupted or failed migration
// is resumed by running it again: what is done is skipped, a half-written
// "tmp.sq3" is thrown away. The popularity is written into the freshly
// written group list; when that fails the group list is removed again, so
// both are redone together. The older indexes and newsrc files are read one
// record at a time (legacy.h); when every group or server is done, the older
// directory is removed.
//
// Threading: runs on the main thread of the migration run, alone; the
// current directory is the work directory.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "server/store/db.h"
#include "server/store/legacy.h"

// The scratch database, relative to the work directory.
constexpr const char *SCRATCH_PATH = "tmp.sq3";

// Removes "tmp.sq3" and its journal, then opens it anew, begins its
// transaction and executes createSql, as DbOpen does, but for the calling
// thread only (no SQLite locking per call). E_ERRNO when an old scratch file
// cannot be removed; E_SQL_FAILED ("Cannot open %s: %s\n") when it cannot
// be opened; a failing statement's failure. On failure db is closed.
[[nodiscard]] tDiag ScratchOpen(tDb *db, tLog *log, const char *createSql);

// Commits and closes the scratch database and, when status (the step's
// result) is E_OK and the commit succeeded, renames "tmp.sq3" to target.
// Returns status when it is a failure ("tmp.sq3" stays), else the commit's
// failure, else E_ERRNO ("Could not rename %s to %s.\n") when the rename
// fails, else E_OK.
[[nodiscard]] tDiag ScratchFinish(tDb *db, const char *target, tDiag status);

// Runs the seven steps in order, writing after each its line ("Async gets
// migration done.\n" and the others) to log. stores holds the older queue,
// group list and popularity (LegacyLoad); the Message-ID lists, indexes and
// newsrc files are read from the work directory. E_OK, or the failure of the
// first step that failed (its messages are in log); the steps after it are
// not run.
[[nodiscard]] tDiag MigrateStores(const tLegacyStores *stores, tLog *log);

// The single steps, each skipped when its target exists (for tests).
[[nodiscard]] tDiag MigrateAsyncQueue(const std::vector<tLegacyAsyncGet> *queue, tLog *log);
[[nodiscard]] tDiag MigrateMsgIdList(const char *oldPath, const char *target, tLog *log);
// *created tells whether the group list was written now (the popularity
// step runs only then).
[[nodiscard]] tDiag MigrateGroupList(const std::vector<tLegacyGroup> *groups, tLog *log, bool *created);
[[nodiscard]] tDiag MigratePopularity(const std::vector<tLegacyPopular> *popular, tLog *log);
[[nodiscard]] tDiag MigrateIndexes(tLog *log);
[[nodiscard]] tDiag MigrateNewsrcs(tLog *log);
