// The reader's article and overview commands.
#include "server/nntp/artcmds.h"

#include "lib/dates.h"
#include "lib/dirwalk.h"
#include "lib/html.h"
#include "lib/sendlog.h"
#include "lib/sock.h"
#include "lib/strings.h"
#include "lib/wildmatch.h"
#include "server/nntp/groupstate.h"
#include "server/retrieve/direct.h"
#include "server/settings/settings.h"
#include "server/store/article_data.h"
#include "server/store/articles.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

long (*artAsyncSchedule)(const char *, long, const char *, long, const char *) = nullptr;
int (*artAsyncDeliver)(tSession *, long, int, int) = nullptr;
tDiag (*artAsyncList)(tSession *, int, const char *) = nullptr;

namespace {

const char *const HEADER_NAMES[OVH_COUNT_] = {"",      "SUBJECT", "FROM",  "DATE",       "MESSAGE-ID", "REFERENCES",
                                             "BYTES", "LINES",   "XREF", "MGSERVREFS", "MGSUBJECT"};

constexpr int WORK_TEXT = 16384;  // answers composed for the reader

bool IsAdmin(tSession *session) { return session->reader && session->reader->authLevel == AUTH_ADMIN; }

// "</mg" followed by a digit.
bool IsRenumberedForm(const char *word) { return strncmp(word, "</mg", 4) == 0 && isdigit((unsigned char)word[4]); }

// An article number given by the reader: the number, ARG_NOT_NUMBER when the
// word is not all digits ("-1", "3x"), ARG_TOO_LARGE when it does not fit.
constexpr long ARG_NOT_NUMBER = -2;
constexpr long ARG_TOO_LARGE = -1;
long NumberArgument(const char *word) {
    if (!*word || strspn(word, "0123456789") != strlen(word)) return ARG_NOT_NUMBER;
    errno = 0;
    long number = strtol(word, nullptr, 10);
    return errno == ERANGE ? ARG_TOO_LARGE : number;
}

// The flags prefix: "/r ", "/a ", "/ra " or "".
const char *FlagsPrefix(int flags, char *buffer) {
    if (!(flags & (ART_RETRIEVED | ART_QUEUED))) return "";
    char *p = buffer;
    *p++ = '/';
    if (flags & ART_RETRIEVED) *p++ = 'r';
    if (flags & ART_QUEUED) *p++ = 'a';
    *p++ = ' ';
    *p = 0;
    return buffer;
}

// The Date as listed: reformatted when asked and it parses.
const char *ListedDate(const char *date, char *buffer, int size) {
    if (!reformatDates) return date;
    static const char *const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    if (ParseDate(date, &tm, false) == (time_t)-1 || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11)
        return date;
    if (FormatBounded(buffer, size, "%s, %d %s %d  %02d:%02d:%02d", weekdays[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec) < 0)
        return date;
    return buffer;
}

}  // namespace

const char *ShownMsgId(char *buffer, int size, const char *msgId, long number, int flags) {
    if (!(flags & ART_RENUMBERED)) return msgId;
    if (FormatBounded(buffer, size, "</mg%ld/%s", number, msgId[0] == '<' ? msgId + 1 : msgId) < 0) return msgId;
    return buffer;
}

// ===========================================================================
// Overview listings

namespace {

// The output of a listing: lines gathered and written in pieces with the
// store lock released.
struct tListOut {
    int socket;
    tLog *log;
    char *data;      // the caller's buffer
    int size;
    int used = 0;
    bool failed = false;
};

bool ListFlush(tListOut *out) {
    if (out->failed) return false;
    int at = 0;
    while (at < out->used) {
        int n = SendBytes(out->socket, out->data + at, out->used - at);
        if (n <= 0) {
            // The last line of the piece is what could not be sent.
            int start = out->used - 1;
            while (start > 0 && out->data[start - 1] != '\n') start--;
            LogMessage(out->log, "Could not send this: %.*s", out->used - start, out->data + start);
            out->failed = true;
            return false;
        }
        at += n;
    }
    out->used = 0;
    return true;
}

// Formats one line into the buffer; false when the buffer is full (the
// caller flushes and repeats) or the line alone is too long (skipped:
// *skip set).
bool ListLine(tListOut *out, bool *skip, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool ListLine(tListOut *out, bool *skip, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int room = out->size - out->used;
    int n = vsnprintf(out->data + out->used, (size_t)room, format, args);
    va_end(args);
    *skip = false;
    if (n < 0) {
        *skip = true;
        return false;
    }
    if (n >= room) {
        if (out->used == 0) *skip = true;
        return false;
    }
    out->used += n;
    return true;
}

// Appends the line of one article. False when the buffer must be flushed
// first (nothing added).
bool ArticleLine(tListOut *out, tArticles *articles, const tArticleFull *full, int headerIndex, int html,
                 int retrievedShow, const char *pattern, bool *skip) {
    const tArticleData *adt = &full->adt;
    const tArticle *a = full->a;
    long number = a->number;
    char prefixBuffer[8];
    char msgIdBuffer[1100];
    char dateBuffer[64];
    char refsBuffer[1100];
    char numberText[32];
    *skip = false;
    const char *prefix = FlagsPrefix(a->flags, prefixBuffer);
    const char *value = nullptr;  // what a pattern is matched against
    switch (headerIndex) {
    case OVH_SUBJECT: value = ArticleDataSubject(adt); break;
    case OVH_FROM: value = ArticleDataFrom(adt); break;
    case OVH_DATE: value = ListedDate(ArticleDataDate(adt), dateBuffer, sizeof dateBuffer); break;
    case OVH_MESSAGE_ID:
        value = ShownMsgId(msgIdBuffer, sizeof msgIdBuffer, a->msgId, number, a->flags);
        break;
    case OVH_REFERENCES: value = ArticleDataRefs(adt); break;
    case OVH_BYTES:
    case OVH_LINES:
        snprintf(numberText, sizeof numberText, "%ld", headerIndex == OVH_BYTES ? adt->bytes : adt->lines);
        value = numberText;
        break;
    case OVH_MGSERVREFS:
        if (ServRefsFormat(&a->refs, refsBuffer, sizeof refsBuffer) != E_OK) refsBuffer[0] = 0;
        value = refsBuffer;
        break;
    case OVH_MGSUBJECT: value = ArticleDataSubject(adt); break;
    case OVH_XREF: *skip = true; return true;
    default: break;
    }
    if (pattern && value && !WildMatch(value, pattern, 0)) {
        *skip = true;
        return true;
    }
    if (headerIndex == OVH_XOVER) {
        const char *msgId = ShownMsgId(msgIdBuffer, sizeof msgIdBuffer, a->msgId, number, a->flags);
        if (html) {
            // The web table: texts made safe for HTML, long runs broken.
            char *subject = static_cast<char *>(malloc(3 * 4096));
            if (!subject) {
                *skip = true;
                return true;
            }
            char *from = subject + 4096;
            char *shown = subject + 8192;
            (void)HtmlText(subject, 4096, ArticleDataSubject(adt), 0, 24);
            (void)HtmlText(from, 4096, ArticleDataFrom(adt), 1, 30);
            char renumbered[64] = "";
            const char *id = a->msgId;
            if (a->flags & ART_RENUMBERED) {
                snprintf(renumbered, sizeof renumbered, "&lt;/mg%ld/", number);
                if (id[0] == '<') id++;
            }
            (void)HtmlText(shown, 4096, id, 1, 24);
            bool ok = ListLine(out, skip,
                               "<tr><td>%ld</td><td>%s</td><td>%s%s</td><td>%s</td><td>%s%s</td><td>%ld</td><td>%ld</td>"
                               "</tr>\r\n",
                               number, HtmlNonEmpty(subject, 1), prefix, HtmlNonEmpty(from, 1),
                               HtmlNonEmpty(HtmlEscape(ArticleDataDate(adt)).c_str(), 1), renumbered, HtmlNonEmpty(shown, 1), adt->bytes,
                               adt->lines);
            free(subject);
            return ok;
        }
        const char *date = ListedDate(ArticleDataDate(adt), dateBuffer, sizeof dateBuffer);
        if (provideXrefs)
            return ListLine(out, skip, "%ld\t%s\t%s%s\t%s\t%s\t%s\t%ld\t%ld\tXref: mergator %s:%ld\r\n", number,
                            ArticleDataSubject(adt), retrievedShow ? prefix : "", ArticleDataFrom(adt), date, msgId,
                            ArticleDataRefs(adt), adt->bytes, adt->lines, ArticlesName(articles), number);
        return ListLine(out, skip, "%ld\t%s\t%s%s\t%s\t%s\t%s\t%ld\t%ld\t\t\r\n", number, ArticleDataSubject(adt),
                        retrievedShow ? prefix : "", ArticleDataFrom(adt), date, msgId, ArticleDataRefs(adt),
                        adt->bytes, adt->lines);
    }
    if (headerIndex == OVH_MGSUBJECT || (headerIndex == OVH_FROM && retrievedShow))
        return ListLine(out, skip, "%ld\t%s%s\r\n", number, prefix, value);
    return ListLine(out, skip, "%ld\t%s\r\n", number, value);
}

}  // namespace

int OverviewLineText(tArticles *articles, const tArticleFull *full, int headerIndex, int retrievedShow, char *buffer,
                     int size) {
    tListOut out{-1, nullptr, buffer, size};
    bool skip = false;
    if (!ArticleLine(&out, articles, full, headerIndex, 0, retrievedShow, nullptr, &skip) || skip) return -1;
    buffer[out.used] = 0;
    return out.used;
}

namespace {

// ArticlesListNumbersTo's writer on a tListOut.
int WriteToSocket(void *output, const char *text, size_t length) {
    int socket = *static_cast<int *>(output);
    size_t at = 0;
    while (at < length) {
        int n = SendBytes(socket, text + at, (int)(length - at));
        if (n <= 0) return -1;
        at += (size_t)n;
    }
    return 0;
}

// Gathers the lines of the visible rows from *from on under the store lock
// until the buffer is full (*more set, *from the row to go on with) or the
// rows end. Returns the end of the walk (E_ARTICLE_NOT_FOUND) or its
// failure.
tDiag ListBatch(tListOut *out, tArticles *articles, const char *condition, long *from, bool *more, int headerIndex,
                int html, int retrievedShow, const char *pattern) {
    tArticlesLocked locked(articles);
    tArticleFull full{};
    tDiag d = ArticlesIterStart(&full, articles, *from, 1, condition);
    *more = false;
    while (d == E_OK) {
        bool skip = false;
        if (!ArticleLine(out, articles, &full, headerIndex, html, retrievedShow, pattern, &skip) && !skip) {
            *more = true;  // this article again after the write
            *from = full.a->number;
            break;
        }
        d = ArticlesIterNext(&full);
    }
    ArticlesIterEnd(&full);
    return d;
}

}  // namespace

tDiag OverviewList(tArticles *articles, tRange range, int headerIndex, char *buffer, int size, int socket, int html,
                   int retrievedShow, const char *pattern, tLog *log) {
    if (headerIndex == OVH_LINES && !pattern && !html) {
        int s = socket;
        tDiag d = ArticlesListNumbersTo(articles, &range, WriteToSocket, &s);
        if (d == E_CLIENT_DISCONNECTED) LogMessage(log, "Could not send this: %s", "(list of lines)\r\n");
        return d;
    }
    tListOut out{socket, log, buffer, size};
    if (html && headerIndex == OVH_XOVER) {
        bool skip;
        if (!ListLine(&out, &skip,
                      "<form><table border=1 cellspacing=0><tr><th colspan=7>List of articles &nbsp; <input "
                      "type=submit value=Update name=%s></th></tr>\r\n</form>\r\n<tr><th>Number</th><th>Subject</th>"
                      "<th>From</th><th>Date</th><th>Message-ID</th><th>Bytes</th><th>Lines</th></tr>\r\n",
                      HtmlEscape(ArticlesName(articles)).c_str()) ||
            !ListFlush(&out))
            return E_CLIENT_DISCONNECTED;
    }
    if (headerIndex == OVH_XREF || range.low > range.high) {
        if (html && headerIndex == OVH_XOVER && (SendBytes(socket, "</table>\r\n", 10) != 10))
            return E_CLIENT_DISCONNECTED;
        return E_OK;
    }
    // Visible rows of the range, read in batches: the walk ends before each
    // write so that no statement stays open without the lock.
    char condition[96];
    snprintf(condition, sizeof condition, " AND number<=%ld AND NOT servRefs='' AND NOT (flags & %d)",
             (long)range.high, ART_HIDDEN);
    long from = range.low;
    tDiag result = E_OK;
    bool more = true;
    while (more && result == E_OK) {
        tDiag d = ListBatch(&out, articles, condition, &from, &more, headerIndex, html, retrievedShow, pattern);
        if (d != E_OK && d != E_ARTICLE_NOT_FOUND) result = d;
        if (!ListFlush(&out)) result = E_CLIENT_DISCONNECTED;
    }
    if (result == E_OK && html && headerIndex == OVH_XOVER && SendBytes(socket, "</table>\r\n", 10) != 10)
        result = E_CLIENT_DISCONNECTED;
    return result;
}

namespace {

const char XPAT_USAGE[] = "501 xpat header range|MessageID pat [morepat...]\r\n";

// The header XHDR and XPAT name in their first word (OVH_*), or -1 after
// answering the reader.
int HeaderArgument(tSession *session, int command, char **words, int count) {
    if (count < 1) {
        SessionSend(session, command == OVCMD_XPAT ? XPAT_USAGE : "501 header [range|MessageID]\r\n");
        return -1;
    }
    int headerIndex = -1;
    for (int i = 1; i < OVH_COUNT_; i++)
        if (strcasecmp(words[0], HEADER_NAMES[i]) == 0) headerIndex = i;
    if (headerIndex < 0 || (headerIndex == OVH_MGSERVREFS && !IsAdmin(session))) {
        SessionSend(session,
                    "501 Only XHDR SUBJECT/FROM/DATE/MESSAGE-ID/REFERENCES/BYTES/LINES/fake-XREF are implemented\r\n");
        return -1;
    }
    return headerIndex;
}

// The one-article range of a Message-ID (the renumbered form names
// "<rest"), looked up in the selected group's index. False after answering
// the reader.
bool MsgIdRange(tSession *session, const char *word, tRange *range) {
    char *msgId = static_cast<char *>(malloc(RETRIEVE_MSGID_SIZE + 8));
    if (!msgId) {
        SessionSend(session, "500 Out of memory\r\n");
        return false;
    }
    const char *rest = nullptr;
    if (IsRenumberedForm(word)) {
        const char *p = word + 4;
        while (isdigit((unsigned char)*p)) p++;
        if (*p == '/') rest = p + 1;
    }
    if (rest)
        snprintf(msgId, RETRIEVE_MSGID_SIZE + 8, "<%s", rest);
    else
        snprintf(msgId, RETRIEVE_MSGID_SIZE + 8, "%s", word);
    tArticleFull full{};
    tDiag d;
    {
        tArticlesLocked locked(session->articles);
        d = ArticlesFindByMsgId(session->articles, msgId, &full);
    }
    free(msgId);
    if (d != E_OK) {
        SessionSend(session, "430 no such article\r\n");
        return false;
    }
    range->low = range->high = full.a->number;
    ArticleFullFree(&full);
    return true;
}

// A range word "low", "low-" or "low-high" (a bound that is no number is 0).
// False after answering the reader when a bound lies beyond 32 bits.
bool NumberRange(tSession *session, const char *word, tRange *range) {
    const char *p = word;
    while (*p == ' ' || *p == '\t') p++;
    char *end;
    long low = strtol(p, &end, 10);
    if (end == p) low = 0;
    long high = low;
    if (*end == '-') {
        const char *q = end + 1;
        if (*q == 0) {
            high = 2147483647;
        } else {
            char *end2;
            high = strtol(q, &end2, 10);
            if (end2 == q) high = 0;
        }
    }
    // No article number lies beyond 32 bits: such a bound is not cut down
    // into some other range.
    if (low < INT32_MIN || low > INT32_MAX || high < INT32_MIN || high > INT32_MAX) {
        SessionSend(session, "501 Article number out of range\r\n");
        return false;
    }
    range->low = (int32_t)low;
    range->high = (int32_t)high;
    return true;
}

// The range a listing covers: a Message-ID's article, a range of numbers,
// or the current article. False after answering the reader.
bool RangeArgument(tSession *session, int command, const char *word, tRange *range) {
    if (word && (word[0] == '<' || IsRenumberedForm(word))) {
        if (IsRenumberedForm(word) && session->localServer) {
            range->low = range->high = atol(word + 4);
            return true;
        }
        if (session->localServer) {
            SessionSend(session, "500 Incorrect format for Message-ID in async news-group.\r\n");
            return false;
        }
        return MsgIdRange(session, word, range);
    }
    if (word) return NumberRange(session, word, range);
    if (command == OVCMD_XPAT) {
        SessionSend(session, XPAT_USAGE);
        return false;
    }
    range->low = range->high = session->currentNumber;
    return true;
}

// The pattern of XPAT: the words from `from` on joined by one blank, kept in
// session->patterns. False after answering the reader.
bool PatternArgument(tSession *session, char **words, int count, int from) {
    if (from >= count) {
        SessionSend(session, XPAT_USAGE);
        return false;
    }
    char joined[sizeof session->patterns];
    joined[0] = 0;
    int used = 0;
    for (int i = from; i < count; i++) {
        int n = snprintf(joined + used, sizeof joined - (size_t)used, "%s%s", i > from ? " " : "", words[i]);
        if (n < 0 || used + n >= (int)sizeof joined) {
            SessionSend(session, XPAT_USAGE);
            return false;
        }
        used += n;
    }
    memcpy(session->patterns, joined, sizeof joined);
    return true;
}

// The status line and the lines of the listing, then the final dot.
void SendListing(tSession *session, int command, int headerIndex, tRange range, const char *pattern) {
    char first[80];
    if (command == OVCMD_XOVER)
        snprintf(first, sizeof first, "224 Overview information follows\r\n");
    else if (command == OVCMD_XPAT)
        snprintf(first, sizeof first, "221 %s matches follow.\r\n", HEADER_NAMES[headerIndex]);
    else
        snprintf(first, sizeof first, "221 Header follows\r\n");
    if (SessionSend(session, first) < 0) return;
    if (session->localServer) {
        if (artAsyncList) (void)artAsyncList(session, headerIndex, pattern);
    } else {
        (void)GroupStateLoad(session);
        char *buffer = static_cast<char *>(malloc(65536));
        if (!buffer) return;
        tDiag d = OverviewList(session->articles, range, headerIndex, buffer, 65536, session->conversation.socket, 0,
                               session->retrievedShow, pattern, &session->log);
        free(buffer);
        if (d == E_CLIENT_DISCONNECTED) return;
        if (d != E_OK) LogMessage(&session->log, "Listing failed: %s.\n", DiagText(d));
    }
    SendDotLine(session->conversation.socket, &session->log);
}

}  // namespace

int OverviewCommand(tSession *session, int command, char **words, int count) {
    int headerIndex = OVH_XOVER;
    int w = 0;  // the range word's index
    if (command != OVCMD_XOVER) {
        headerIndex = HeaderArgument(session, command, words, count);
        if (headerIndex < 0) return 0;
        w = 1;
    }
    if (!session->localServer && GroupStateOpen(session, true) < 0) return 0;
    tRange range{0, -1};
    if (!RangeArgument(session, command, w < count ? words[w] : nullptr, &range)) return 0;
    if (command == OVCMD_XPAT && !PatternArgument(session, words, count, w + 1)) return 0;
    SendListing(session, command, headerIndex, range, command == OVCMD_XPAT ? session->patterns : nullptr);
    return 0;
}

// ===========================================================================
// Articles

namespace {

// How the reader designated the article.
enum { BY_NUMBER, BY_MSGID, BY_CURRENT };

// The state of one article command, kept off the client thread's small stack.
struct tArticleWork {
    int commandIndex = ARTCMD_ARTICLE;
    int how = BY_CURRENT;
    long number = -1;                   // the article's local number (0: not in an index)
    char msgId[RETRIEVE_MSGID_SIZE + 8];
    char text[WORK_TEXT];
    tArticles *articles = nullptr;      // the index the article is looked up in, or null
    const char *retrieveGroup = "";     // the group its servers are asked in
    bool found = false;                 // full holds the article as read from the index
    tArticleFull full;                  // a copy, owned here: read without the store lock
    tArticleData made;                  // the description of an article not in the index
    const tArticleData *adt = nullptr;  // the description the answers use (full's or made)
    tArticles *other = nullptr;         // another group's index that has the article
    std::string otherGroup;             // that group's name
};

// At most this many other groups' indexes are searched for a Message-ID.
constexpr int OTHER_INDEXES_MAX = 1000;

bool IsPlaceholder(const tArticle *a) {
    return a->refs.server <= 0 && ((a->number == 1 && strcmp(a->msgId, "<0>") == 0) ||
                                   (a->number == 1000 && strcmp(a->msgId, "<1>") == 0));
}

// The search of FindInOtherIndexes.
struct tOtherSearch {
    tSession *session;
    tArticleWork *work;
    int searched = 0;
};

// Index files only: not the database's companions ("-journal", "-wal",
// "-shm") nor hidden files.
bool IsIndexFile(const char *name) {
    size_t length = strlen(name);
    return name[0] != '.' && !(length > 8 && strcmp(name + length - 8, "-journal") == 0) &&
           !(length > 4 && (strcmp(name + length - 4, "-wal") == 0 || strcmp(name + length - 4, "-shm") == 0));
}

// One index of the search (a tDirWalkFn): negative, ending the walk, when it
// holds the article (the index kept in work->other) or enough were searched.
int SearchOneIndex(const char *path, void *context) {
    tOtherSearch *search = static_cast<tOtherSearch *>(context);
    tSession *session = search->session;
    tArticleWork *work = search->work;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (!IsIndexFile(name) || (session->groupName[0] && strcasecmp(name, session->groupName) == 0)) return 0;
    if (search->searched >= OTHER_INDEXES_MAX) return -1;
    search->searched++;
    tArticles *other = nullptr;
    if (ArticlesOpen(session->indices, name, &session->log, false, &other, session->conversation.socket) != E_OK)
        return 0;
    ArticleFullFree(&work->full);
    tDiag d;
    {
        tArticlesLocked locked(other);
        d = ArticlesFindByMsgId(other, work->msgId, &work->full);
    }
    if (d == E_OK && work->full.a->refs.server > 0 && !(work->full.a->flags & ART_HIDDEN) &&
        !IsPlaceholder(work->full.a)) {
        work->other = other;
        work->otherGroup = name;
        return -1;  // found: the walk ends
    }
    ArticleFullFree(&work->full);
    IndicesRelease(other, 0);
    return 0;
}

// Looks for work->msgId in the indexes of the other groups ("index2/", every
// group a reader or an exploration has opened): an article cross-posted to
// a group whose index lacks it, or one of a group not selected. Each look is
// one indexed query under that index's store lock. On success work->other
// holds a reference to that index and work->full a copy of the article.
// Only articles a reader may get count.
bool FindInOtherIndexes(tSession *session, tArticleWork *work) {
    tOtherSearch search{session, work};
    (void)DirWalk("index2", nullptr, DW_UNLISTABLE_OK, SearchOneIndex, &search);
    return work->other != nullptr;
}

// Sends an answer made with format into work->text.
void SendWork(tSession *session, tArticleWork *work, const char *format, ...) __attribute__((format(printf, 3, 4)));
void SendWork(tSession *session, tArticleWork *work, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatBoundedV(work->text, WORK_TEXT, format, args);
    va_end(args);
    if (n < 0) {
        SessionSend(session, "500 Answer too long\r\n");
        return;
    }
    SessionSend(session, work->text);
}

// ---------------------------------------------------------------------------
// Finding the article

// The selected group's index, opened and loaded, in work->articles (null
// without a group when Message-IDs are looked for everywhere). False after
// answering the reader.
bool OpenGroupOf(tSession *session, tArticleWork *work) {
    if (session->localServer) return true;
    if ((session->groupName[0] || !globalMsgIdRetrieval) && GroupStateOpen(session, true) < 0) return false;
    work->articles = session->articles;
    if (work->articles) (void)GroupStateLoad(session);
    return true;
}

// A renumbered Message-ID ("</mg<number>/<rest>") names "<rest>"; a form
// without the slash is taken as it is. False when it does not fit.
bool RenumberedMsgId(tArticleWork *work, const char *argument) {
    const char *p = argument + 4;
    while (isdigit((unsigned char)*p)) p++;
    if (*p == '/') return FormatBounded(work->msgId, (int)sizeof work->msgId, "<%s", p + 1) >= 0;
    (void)StrCopyBounded(work->msgId, argument, (int)sizeof work->msgId);
    return true;
}

// The article the argument designates (a Message-ID, a number, or with no
// argument the current article) into work->how, number and msgId. False
// after answering the reader.
bool ParseArticleArgument(tSession *session, tArticleWork *work, const char *argument) {
    const bool pseudo = session->localServer != 0;
    work->msgId[0] = 0;
    if (argument && IsRenumberedForm(argument)) {
        if (pseudo) {
            work->number = atol(argument + 4);
            work->how = BY_NUMBER;
            return true;
        }
        if (!RenumberedMsgId(work, argument)) {
            SessionSend(session, "430 no such article\r\n");
            return false;
        }
        work->how = BY_MSGID;
        return true;
    }
    if (argument && argument[0] == '<') {
        if (pseudo) {
            SessionSend(session, "500 Incorrect format for Message-ID in async news-group.\r\n");
            return false;
        }
        if (StrCopyBounded(work->msgId, argument, (int)sizeof work->msgId) < 0) {
            SessionSend(session, "430 no such article\r\n");
            return false;
        }
        work->how = BY_MSGID;
        return true;
    }
    if (argument && NumberArgument(argument) == ARG_NOT_NUMBER) {
        // Neither a Message-ID nor a number: never taken for the current article.
        SessionSend(session, "501 [MessageID|Number]\r\n");
        return false;
    }
    if (argument && (work->articles || pseudo)) {
        work->number = NumberArgument(argument);
        if (work->number < 0 || (!pseudo && work->number > INT32_MAX)) {  // no article has a number that large
            SessionSend(session, "423 no such article number in this group\r\n");
            return false;
        }
        work->how = BY_NUMBER;
        return true;
    }
    if (work->articles) {
        work->number = session->currentNumber;
        work->how = BY_CURRENT;
        return true;
    }
    SessionSend(session, pseudo ? "500 not implemented\r\n" : "412 No news group has been selected\r\n");
    return false;
}

// Reads the article from the selected group's index into work->full (a
// copy: the store lock is released before anything else is done with it).
// A Message-ID is global: one the selected group's index lacks (or with no
// group selected) is looked for in the other groups' indexes, whose server
// references retrieve it by number; failing that, the servers are asked by
// Message-ID. False after answering the reader.
bool LookUpArticle(tSession *session, tArticleWork *work) {
    work->retrieveGroup = session->groupName;
    if (work->articles) {
        tDiag d;
        {
            tArticlesLocked locked(work->articles);
            d = work->how == BY_MSGID ? ArticlesFindByMsgId(work->articles, work->msgId, &work->full)
                                      : ArticlesFind(work->articles, work->number, 0, &work->full);
        }
        if (d != E_OK && d != E_ARTICLE_NOT_FOUND) {
            SendWork(session, work, "500 %s\r\n", DiagText(d));
            return false;
        }
        work->found = d == E_OK;
    }
    if (!work->found && work->how == BY_MSGID && globalMsgIdRetrieval && FindInOtherIndexes(session, work)) {
        work->articles = work->other;
        work->found = true;
        work->retrieveGroup = work->otherGroup.c_str();
        LogMessage(&session->log, "Found in %s: article %ld.\n", work->retrieveGroup, work->full.a->number);
    }
    return true;
}

// Whether the reader may have the article, and its description in
// work->adt: the index's, or one made for a Message-ID no index holds. False
// after answering the reader. Logs the subject and what the reader did not
// give of number and Message-ID.
bool DescribeArticle(tSession *session, tArticleWork *work) {
    const tArticle *a = work->found ? work->full.a : nullptr;
    if ((a && (a->refs.server == -1 || (a->flags & ART_HIDDEN))) ||
        (!a && work->articles && (work->how != BY_MSGID || !globalMsgIdRetrieval))) {
        SessionSend(session, "423 no such article number in this group\r\n");
        return false;
    }
    if (!a && !work->articles && !globalMsgIdRetrieval) {
        SessionSend(session, "430 no such article\r\n");
        return false;
    }
    if (a) {
        work->number = a->number;
        // Stored before such Message-IDs were refused: what a server sends for
        // it could not be checked, so it is not asked for.
        if (strlen(a->msgId) > ARTICLE_MAX_MSGID ||
            StrCopyBounded(work->msgId, a->msgId, (int)sizeof work->msgId) < 0) {
            LogMessage(&session->log, "Message-ID of article %ld is too long to be checked.\n", work->number);
            SessionSend(session, "423 no such article number in this group\r\n");
            return false;
        }
        work->adt = &work->full.adt;
    } else {
        work->number = 0;
        tDiag d = ArticleDataInit(&work->made, 0, nullptr, nullptr, nullptr, work->msgId, nullptr, 20000, 200, 0);
        if (d != E_OK) {
            SendWork(session, work, "500 %s\r\n", DiagText(d));
            return false;
        }
        work->adt = &work->made;
    }
    LogMessage(&session->log, "Subject: %s\n", ArticleDataSubject(work->adt));
    if (work->how != BY_NUMBER) LogMessage(&session->log, "Number: %ld\n", work->number);
    if (work->how != BY_MSGID) LogMessage(&session->log, "Message-ID: %s\n", work->msgId);
    return true;
}

// ---------------------------------------------------------------------------
// Answers by kind

// The explanatory article of a group being downloaded.
void AnswerPlaceholder(tSession *session, tArticleWork *work) {
    const int commandIndex = work->commandIndex;
    const tArticleData *adt = &work->full.adt;
    const tRetrieveCommand *cmd = &retrieveCommands[commandIndex];
    const char *msgId = ArticleDataMsgId(adt);
    LogMessage(&session->log, "Subject: %s\n", ArticleDataSubject(adt));
    SendWork(session, work, "%d %ld %s %s\r\n", cmd->code, work->full.a->number, msgId, cmd->text);
    if (commandIndex == ARTCMD_ARTICLE || commandIndex == ARTCMD_HEAD)
        SendWork(session, work,
                 "Subject: %s\r\nFrom: %s\r\nDate: %s\r\nMessage-ID: %s\r\nNewsgroups: %s\r\nReferences: %s\r\n"
                 "Lines: %ld\r\n",
                 ArticleDataSubject(adt), ArticleDataFrom(adt), ArticleDataDate(adt), msgId, session->groupName,
                 ArticleDataRefs(adt), adt->lines);
    if (commandIndex == ARTCMD_ARTICLE) SessionSend(session, "\r\n");
    if (commandIndex == ARTCMD_ARTICLE || commandIndex == ARTCMD_BODY)
        SendWork(session, work,
                 "The %s news-group was not stored locally,\r\nbut is now being downloaded.\r\nPlease check again in "
                 "a few minutes.\r\n",
                 session->groupName);
    if (commandIndex != ARTCMD_STAT) SendDotLine(session->conversation.socket, &session->log);
}

// Whether ARTICLE goes to asynchronous retrieval.
bool WantsAsync(int commandIndex, const tArticleData *adt) {
    if (commandIndex != ARTCMD_ARTICLE || lineTrigger == 0) return false;
    if (lineTrigger < 0) return adt->lines >= -(long)lineTrigger;
    return adt->lines >= lineTrigger &&
           PatternListMatch(ArticleDataSubject(adt), IniStrings(binaryFilter), 0) == 1;
}

// Marks the article of the index queued for asynchronous retrieval, read
// again under the store lock (another thread may have changed it); its new
// description becomes work->adt. False when it is gone.
bool MarkQueued(tArticleWork *work) {
    tArticlesLocked locked(work->articles);
    ArticleFullFree(&work->full);
    if (ArticlesFind(work->articles, work->number, 0, &work->full) != E_OK) return false;
    work->full.a->flags |= ART_QUEUED | ART_DIRTY;
    (void)ArticlesSaveArticle(work->articles, work->full.a);
    work->adt = &work->full.adt;
    return true;
}

// Hands ARTICLE over to asynchronous retrieval and answers the reader. False
// when it could not be scheduled (nothing answered: the article is then
// retrieved directly).
bool HandOverAsync(tSession *session, tArticleWork *work) {
    char *lastAsync = session->reader ? session->reader->lastAsyncMsgId : nullptr;
    if (reportAsDeleted && lastAsync && strcmp(lastAsync, work->msgId) == 0) {
        SessionSend(session, "423 article is already scheduled for async retrieval\r\n");
        return true;
    }
    const tArticleData *adt = work->adt;
    long handle = artAsyncSchedule ? artAsyncSchedule(work->retrieveGroup, work->number, work->msgId, adt->bytes,
                                                      ArticleDataSubject(adt))
                                   : 0;
    if (handle < 1) {
        LogMessage(&session->log, "Could not setup async getting.\n");
        return false;
    }
    if (work->found && !MarkQueued(work)) {
        SessionSend(session, "423 no such article number in this group\r\n");
        return true;
    }
    adt = work->adt;
    if (reportAsDeleted) {
        if (lastAsync) (void)StrCopyBounded(lastAsync, work->msgId, (int)sizeof session->reader->lastAsyncMsgId);
        SendWork(session, work, "423 article has been scheduled for async retrieval (%lx)\r\n", handle);
    } else {
        SendWork(session, work,
                 "%d %ld %s %s\r\nSubject: %s\r\nFrom: %s\r\nDate: %s\r\nMessage-ID: %s\r\nReferences: "
                 "%s\r\nLines: %ld\r\n\r\nArticle is being retrieved asynchronously, handle %lx\r\n.\r\n",
                 220, work->number, work->msgId, "head and body follow", ArticleDataSubject(adt), ArticleDataFrom(adt),
                 ArticleDataDate(adt), work->msgId, ArticleDataRefs(adt), adt->lines, handle);
    }
    return true;
}

// Moves an article that no server delivered above the group's highest
// number, so that the reader sees it again later. Takes the store lock.
void RenumberUndelivered(tSession *session, tArticleWork *work, int renumbering) {
    tArticlesLocked locked(work->articles);
    ArticleFullFree(&work->full);
    if (ArticlesFind(work->articles, work->number, 0, &work->full) != E_OK) return;
    tDiag moved = ArticlesRenumber(work->articles, &journal, renumbering == 2, &work->full);
    if (moved != E_OK)
        LogMessage(&session->log, "Could not renumber article %ld: %s.\n", work->number, DiagText(moved));
}

// The answer to a failed direct retrieval. Returns 0, or -1 when the session
// must end.
int AnswerRetrievalFailure(tSession *session, tArticleWork *work, tDiag d) {
    if (d == E_CLIENT_DISCONNECTED) {
        SessionSend(session, "500 Client aborted request by sending new data or disconnected\r\n");
        return 0;
    }
    if (d == E_DELETED_LOCALLY) {
        LogMessage(&session->log, "Article %ld has been deleted.\n", work->number);
        SessionSend(session, "423 no such article number in this group\r\n");
        return 0;
    }
    if (!work->found) {
        SessionSend(session, "430 no such article\r\n");
        return 0;
    }
    // Never renumbered in a group the reader has not selected.
    const int renumbering = work->other ? 0 : renumber;
    if (renumbering > 2) {
        SessionSend(session, "503 Timeout\r\n");
        return -1;
    }
    if (renumbering <= 0 || (!assumeInternetPresent && LocalOnlyCheck() != 0)) {
        SessionSend(session,
                    d == E_ZOMBIE ? "500 Article is a zombie\r\n" : "500 No server having article is reachable\r\n");
        return 0;
    }
    RenumberUndelivered(session, work, renumbering);
    SessionSend(session, "423 no such article number in this group\r\n");
    return 0;
}

// Fetches the article from its servers, which send the whole answer; works
// from the copy of its server references, without the store lock.
int RetrieveDirectly(tSession *session, tArticleWork *work) {
    tRetrieval r;
    r.articles = work->articles;
    r.groupName = work->retrieveGroup;
    r.msgId = work->msgId;
    r.localNumber = work->number;
    r.log = &session->log;
    r.clientSocket = session->conversation.socket;
    r.markRetrieved = session->retrievedMark;
    r.retrievedList = session->retrievedList;
    r.commandIndex = work->commandIndex;
    r.fullGroupList = session->popularity ? session->popularity : session->groupList;
    r.dropPathAndXref = !IsAdmin(session);
    if (session->reader) r.requester = session->reader->requester;
    else r.requester = {"reader", priorityDirect, KIND_DIRECT};
    // A reader going through the group by number will want the next one.
    if (work->how == BY_NUMBER && work->number == session->currentNumber + 1) r.nextNumber = work->number + 1;
    tDiag d = RetrieveArticle(&r, work->found ? &work->full.a->refs : nullptr, session->servers, 1);
    if (d != E_OK) return AnswerRetrievalFailure(session, work, d);
    if (work->how == BY_NUMBER) session->currentNumber = work->number;
    return 0;
}

// One article command: the group, the argument, the look-up, then the
// answer by kind (the pseudo-group's, a placeholder, a hand-over to
// asynchronous retrieval, or direct retrieval).
int ArticleCommandWith(tSession *session, tArticleWork *work, const char *argument) {
    if (!OpenGroupOf(session, work) || !ParseArticleArgument(session, work, argument)) return 0;
    if (session->localServer) {
        // The pseudo-group: delivered by asynchronous retrieval.
        if (artAsyncDeliver) return artAsyncDeliver(session, work->number, work->commandIndex, !IsAdmin(session));
        SessionSend(session, "423 no such article number in this group\r\n");
        return 0;
    }
    if (!LookUpArticle(session, work)) return 0;
    // The download placeholder answers itself, whatever its references.
    if (work->found && IsPlaceholder(work->full.a)) {
        AnswerPlaceholder(session, work);
        return 0;
    }
    if (!DescribeArticle(session, work)) return 0;
    if (WantsAsync(work->commandIndex, work->adt) && HandOverAsync(session, work)) return 0;
    return RetrieveDirectly(session, work);
}

}  // namespace

int ArticleCommand(tSession *session, int commandIndex, const char *argument) {
    tArticleWork *work = new (std::nothrow) tArticleWork();
    if (!work) {
        SessionSend(session, "500 Out of memory\r\n");
        return 0;
    }
    work->commandIndex = commandIndex;
    int result = ArticleCommandWith(session, work, argument);
    ArticleFullFree(&work->full);
    if (work->other) IndicesRelease(work->other, 0);
    ArticleDataFree(&work->made);
    delete work;
    return result;
}
