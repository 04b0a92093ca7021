// Readers of the files an older work directory keeps its stores in: the
// asynchronous queue "etc/scheduld", the Message-ID text lists "etc/hidden"
// and "etc/retrievd", the group list "etc/groups", the popularity list
// "etc/popular.ini", one index file per group under "index/" and one newsrc
// file per server under "newsrc2/". docs/older-formats.md describes them.
//
// Design: every older file is plain text, one record a line, fields
// separated by tabs; empty lines are skipped everywhere. The small files
// (queue, group list, popularity) are read whole into vectors; an index or a
// newsrc file is read one record at a time through a reader, so a group of
// millions of articles never sits in memory. A record that cannot be read
// writes "Line %ld of %s is malformed.\n" and fails the read: the migration
// stops rather than convert part of a file.
//
// Threading: reentrant; a reader belongs to its caller.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "lib/numbers.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The older files and directories.
constexpr const char *LEGACY_QUEUE_PATH = "etc/scheduld";
constexpr const char *LEGACY_HIDDEN_PATH = "etc/hidden";
constexpr const char *LEGACY_RETRIEVED_PATH = "etc/retrievd";
constexpr const char *LEGACY_GROUPS_PATH = "etc/groups";
constexpr const char *LEGACY_POPULAR_PATH = "etc/popular.ini";
constexpr const char *LEGACY_INDEX_DIRECTORY = "index";
constexpr const char *LEGACY_NEWSRC_DIRECTORY = "newsrc2";

// The failure of a malformed line of an older index, group list or newsrc
// file (its text: "Numbered file corrupted").
constexpr tDiag LEGACY_MALFORMED = E_NUMBERED_FILE_CORRUPTED;

// Longest line of the older files, line end included; a longer line is
// malformed.
constexpr size_t LEGACY_LINE_MAX = 16384;

// Longest line of a Message-ID list.
constexpr size_t LEGACY_MSGID_MAX = 511;

// One queued asynchronous retrieval.
struct tLegacyAsyncGet {
    long handle = 0;
    std::string groupName;  // empty for a retrieval by Message-ID only
    long number = 0;
    std::string msgId;
    long bytes = 0;
    std::string subject;
};

// One group of the older group list.
struct tLegacyGroup {
    std::string name;
    bool active = false;
};

// The popularity of one group.
struct tLegacyPopular {
    std::string name;
    long articlesGot = 0;
    long kiloBytesGot = 0;
    long lastGotSecs = 0;
    long lastGroupSecs = 0;
};

// What the migration takes from the small older files.
struct tLegacyStores {
    std::vector<tLegacyAsyncGet> queue;
    std::vector<tLegacyGroup> groups;
    std::vector<tLegacyPopular> popular;
};

// Reads the older queue, group list and popularity list (each missing file
// reads as empty). E_OK, or the first failure: E_CANNOT_OPEN_FILE ("Could
// not open the '%s' file.\n") for a file that exists but cannot be read,
// E_ASYNC_CORRUPTED, LEGACY_MALFORMED or E_POPULAR_CORRUPTED for a malformed
// line of the queue, the group list or the popularity list.
[[nodiscard]] tDiag LegacyLoad(tLegacyStores *stores, tLog *log);

[[nodiscard]] tDiag LegacyReadQueue(const char *path, std::vector<tLegacyAsyncGet> *queue, tLog *log);
[[nodiscard]] tDiag LegacyReadGroups(const char *path, std::vector<tLegacyGroup> *groups, tLog *log);
[[nodiscard]] tDiag LegacyReadPopular(const char *path, std::vector<tLegacyPopular> *popular, tLog *log);

// The names of the entries of directory that are not directories (files,
// links, pipes; no name beginning with "."), sorted. A missing directory gives none. E_OK, or E_ERRNO when
// it exists and cannot be listed.
[[nodiscard]] tDiag LegacyFileNames(const char *directory, std::vector<std::string> *names);

// One article of an older index. The texts point into the reader's line and
// stay valid until its next read.
struct tLegacyArticle {
    long number = 0;
    std::string_view subject, from, date, msgId, references;
    long bytes = 0;
    long lines = 0;
    long dateSecs = 0;   // 0 when the older version did not know it
    int flags = 0;
    std::string_view servRefs;  // the text form " <server>:<number>..."
};

// One group's newsrc record of an older newsrc file; the name points into
// the reader's line.
struct tLegacyNewsrcGroup {
    std::string_view name;
    long lastExploreSecs = 0;
    tNumbers numbers{};   // owned by the reader, emptied at each read
};

// A line reader over one older file.
struct tLegacyReader {
    FILE *file = nullptr;
    std::string path;
    tLog *log = nullptr;
    long lineNumber = 0;
    char line[LEGACY_LINE_MAX];
    tLegacyNewsrcGroup newsrc;
};

// Opens path for reading. E_OK; E_FILE_MISSING when absent; else
// E_CANNOT_OPEN_FILE ("Could not open the '%s' file.\n").
[[nodiscard]] tDiag LegacyReaderOpen(tLegacyReader *reader, const char *path, tLog *log);

// Closes the file and frees the reader's numbers. A closed reader is fine.
void LegacyReaderClose(tLegacyReader *reader);

// The next article of an older index file: 1 with *article filled, 0 at the
// end, LEGACY_MALFORMED for a malformed line, E_ERRNO for a read error.
[[nodiscard]] int LegacyReadArticle(tLegacyReader *reader, tLegacyArticle *article);

// The next group of an older newsrc file: 1 with *record pointing at the
// reader's record, 0 at the end, LEGACY_MALFORMED for a malformed line,
// E_OUT_OF_MEMORY, E_ERRNO for a read error.
[[nodiscard]] int LegacyReadNewsrc(tLegacyReader *reader, tLegacyNewsrcGroup **record);

// The next non-empty line of a Message-ID list without its line end: 1 with
// *msgId set, 0 at the end, E_ERRNO for a read error. A line longer than
// LEGACY_MSGID_MAX characters holds no Message-ID: it is skipped with
// "Skipping line %ld of %s: too long.\n".
[[nodiscard]] int LegacyReadMsgId(tLegacyReader *reader, std::string_view *msgId);
