// The readers' OVER and HDR commands and LIST HEADERS: the overview data of
// the selected group's index by range, by the current article or by
// Message-ID, with the answer codes of today's readers (224/225, 412, 420,
// 423, 430, 501), beside the older XOVER and XHDR of server/nntp/artcmds.h.
//
// Design: OVER writes the same line for an article as XOVER (through
// OverviewLineText), without its trailing empty fields; HDR writes
// "number value" lines for the headers the index keeps (Subject, From, Date,
// Message-ID, References, Lines and the :bytes and :lines items, Xref when
// provideXrefs), and an empty value for any other header. Looked up by
// Message-ID, an article is shown with the number 0. An empty range is 423,
// a current article that is not there 420. The rows are read under the
// index's store lock in batches and written without it.
//
// Threading: runs on the session's thread, which owns the session.
#pragma once

#include "lib/numbers.h"
#include "server/nntp/clients.h"

struct tArticles;

// Reads a range word: "n", "n-" (n to the highest number) or "n-m".
// Returns false for anything else (nothing but digits and one "-").
[[nodiscard]] bool ParseRangeWord(const char *word, tRange *range);

// Writes "%d\r\n" for each visible article of range of an open index whose
// store lock is NOT held (LISTGROUP with a range). False when the reader is
// gone.
[[nodiscard]] bool ListNumbersInRange(tSession *session, tArticles *articles, tRange range);

// OVER [range|Message-ID] with the words after the command word. Answers the
// reader itself; returns 0 (the session goes on).
[[nodiscard]] int OverCommand(tSession *session, char **words, int count);

// HDR field [range|Message-ID]. Answers the reader itself; returns 0.
[[nodiscard]] int HdrCommand(tSession *session, char **words, int count);

// LIST HEADERS [MSGID|RANGE] (words: what follows HEADERS). Returns 0.
[[nodiscard]] int ListHeadersCommand(tSession *session, char **words, int count);
