// Group list entries: LIST ACTIVE lines, the rows and lines of the web group
// pages, and bare names, one group of the full group list at a time.
//
// Threading: one context per listing; IndicesReadRange opens each index
// briefly through the cache.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "server/store/indices.h"

constexpr int LIST_ENTRY_ACTIVE = 0;     // "%s %ld %ld y" (name, last, first)
constexpr int LIST_ENTRY_WEB_TABLE = 1;  // rows of the web page of active groups
constexpr int LIST_ENTRY_WEB_SHORT = 2;  // lines of the web page of all groups
constexpr int LIST_ENTRY_NAMES = 3;      // "%s\t?"

struct tListContext {
    int mode = LIST_ENTRY_ACTIVE;
    tIndices *indices = nullptr;
    int output = -1;       // a socket, or -1: none
    tLog *log = nullptr;
    int count = 0;         // entries produced
    bool inactiveNoted = false;  // "(Logging only active groups.)" written
};

// Writes the entry of group name (active or not) to the output. The text
// modes copy it to the log for active groups, or for all with verbose; the
// web modes do not. A group whose range cannot be read is left out ("Could
// not get first/last for %s\n" to the log). In the web forms the name is
// URL-escaped in links and HTML-escaped in text. E_OK, E_SHUTDOWN or
// E_CLIENT_DISCONNECTED (after "Client closed connection.\n").
tDiag ListEntry(const char *name, int active, tListContext *context);
