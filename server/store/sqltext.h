// Small helpers shared by the group list, the actual lists and the newsrc
// stores: SQL text formatted with SQLite's quoting, and the ending of the
// rollback journals that file lookups without regard to case pass over.
//
// Design: tSqlText owns what sqlite3_mprintf returns and frees it on every
// exit path. Statement texts are built with "%Q" for every text value (quoted,
// NULL for a null pointer), as everywhere in the store.
//
// Threading: reentrant; no state.
#pragma once

#include <cstdarg>
#include <string>

// A statement text made by sqlite3_mprintf, freed with the object. text is
// null when the text could not be made (out of memory).
struct tSqlText {
    char *text = nullptr;
    explicit tSqlText(const char *format, ...);  // "%Q" is SQLite's: no printf check
    ~tSqlText();
    tSqlText(const tSqlText &) = delete;
    tSqlText &operator=(const tSqlText &) = delete;
};

// Work-directory files compare without regard to case where the system
// relies on it (newsrc stores, actual lists, group indexes): they are looked
// up with FindFileNoCase (lib/files.h), passing over rollback journals,
// whose names end in this.
constexpr const char *JOURNAL_SUFFIX = "-journal";
