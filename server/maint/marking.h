// Hidden and retrieved marking: the Message-ID lists put back on the indexes.
//
// The hidden and retrieved lists outlive the group indexes. Marking walks
// every index and gives each article whose Message-ID is in the list the
// hidden flag or the retrieved flag, so that an index rebuilt from the
// servers gets its marks back. It runs at start-up (applyHidden,
// applyRetrievd) and on request from the administrative interfaces, which
// show the progress.
//
// Threading: one marking pass at a time uses a list; the walk holds a
// group's store lock except while the list is searched, so that readers and
// exploration are not held up by the lookups.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "server/store/indices.h"
#include "server/store/milist.h"

// The state of one marking pass.
struct tMarkContext {
    tIndices *indices = nullptr;
    tLog *log = nullptr;
    int output = -1;      // a socket, or -1: log only
    bool html = false;    // every message line followed by "<br>\r\n" on the output
    bool hidden = false;  // the hidden list and flag, else the retrieved ones
    tMil *list = nullptr;
    int groups = 0;         // groups handled
    int notProcessed = 0;   // groups whose index could not be opened
    long alreadyMarked = 0;
    long marked = 0;
    long notMarked = 0;     // Message-ID not in the list (or the lookup failed)
    int lastWrite = 0;      // result of the last write to the output
};

// Marks every index of "index2" from list: the hidden list and flag when
// hidden, else the retrieved ones. Messages go to output (a socket, or -1 for
// the log only) and to log. An empty list gives "No entries in %s list.\r\n"
// and touches no index. Returns the result of the last write (0 without an
// output; negative when the output failed).
int MarkFromList(tIndices *indices, tLog *log, int output, bool html, bool hidden, tMil *list);

// Marks the index at path ("index2/<group>") within a pass. E_SHUTDOWN when
// a shutdown was requested before or during its walk, else E_OK (also when
// the index could not be opened: counted in notProcessed).
tDiag MarkGroup(const char *path, tMarkContext *context);
