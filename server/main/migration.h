// The migration personality of the program: the conversion run and what
// follows it (the removal of the older files with -D and the closing
// messages). The options, the usage text and the final prompt are the
// program entry's (entry.cpp), which chooses this personality by the file
// name.
//
// Design: the conversion runs inside an ordinary run (run.cpp) that opens
// the journal, the settings and the index cache but neither listens nor
// schedules anything, and leaves closed the stores the conversion writes
// (the Message-ID lists, the full group list, the asynchronous queue):
// opening them would create them empty, and the conversion would take them
// for done.
//
// Threading: main thread only.
#pragma once

#include "lib/log.h"

// Reads the older queue, group list and popularity list and converts every
// store (MigrateStores). 0, or EXIT_MIGRATION_FAILED (26) with the reason in
// the journal.
int MigrationConvert(tLog *journal);

// After the migration run ended with code: with deleteOld and code 0,
// removes the files and directories of the older layout; then, with code 0,
// prints the closing messages on standard output. Returns the final code:
// EXIT_MIGRATION_FAILED when older files remain after the removal.
int MigrationFinish(int code, int deleteOld);
