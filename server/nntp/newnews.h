// The "since when" commands of readers: the date and time words that
// NEWGROUPS and NEWNEWS share, and NEWNEWS itself.
//
// Design: the date is "yymmdd" (a year of 50 or less is 2000 and later,
// otherwise 1900 and later) or "yyyymmdd", the time "hhmmss"; both are local
// time unless the next word is "GMT". NEWNEWS lists, once each, the
// Message-IDs of the visible articles of the active groups matching its
// wildmat whose Date is at or after that time (the index keeps the Date of
// each article, not the time it came in), read from each group's index
// under its store lock and written afterwards.
//
// Threading: runs on the session's thread, which owns the session.
#pragma once

#include <ctime>

#include "server/nntp/clients.h"

// Reads words[0] (date) and words[1] (time), with "GMT" (any case) in
// words[2] taking them as UTC. False when they are malformed.
[[nodiscard]] bool ParseNewsSince(char **words, int count, time_t *since);

// NEWNEWS wildmat date time ["GMT"]: "230 list of new articles by
// message-id follows", the Message-IDs and the final dot, or "501 ..." for
// malformed words. Returns 0 (the session goes on).
[[nodiscard]] int NewnewsCommand(tSession *session, char **words, int count);
