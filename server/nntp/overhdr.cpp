// OVER, HDR and LIST HEADERS.
#include "server/nntp/overhdr.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/log.h"
#include "lib/sendlog.h"
#include "lib/sock.h"
#include "server/nntp/artcmds.h"
#include "server/nntp/groupstate.h"
#include "server/settings/settings.h"
#include "server/store/articles.h"

namespace {

constexpr int LINE_ROOM = 16384;       // one listing line
constexpr int BATCH_ROWS = 500;        // rows read under one hold of the lock
constexpr long HIGHEST = 2147483647L;

int Send(tSession *session, const char *text) { return SendAndLog(session->conversation.socket, text, &session->log); }

// What HDR shows for a field.
enum { FIELD_EMPTY = -1, FIELD_XREF = -2 };

struct tField {
    const char *name;
    int header;  // OVH_* or FIELD_*
};

const tField FIELDS[] = {
    {"Subject", OVH_SUBJECT},       {"From", OVH_FROM},   {"Date", OVH_DATE},
    {"Message-ID", OVH_MESSAGE_ID}, {"References", OVH_REFERENCES}, {"Lines", OVH_LINES},
    {":bytes", OVH_BYTES},          {":lines", OVH_LINES}, {"Xref", FIELD_XREF},
};

int FieldOf(const char *name) {
    for (const tField &f : FIELDS)
        if (strcasecmp(name, f.name) == 0) return f.header == FIELD_XREF && !provideXrefs ? FIELD_EMPTY : f.header;
    return FIELD_EMPTY;
}

// The visible rows: with server references and not hidden.
void VisibleCondition(char *buffer, size_t size, long high) {
    snprintf(buffer, size, " AND number<=%ld AND NOT servRefs='' AND NOT (flags & %d)", high, ART_HIDDEN);
}

enum { FORM_OVER, FORM_HDR, FORM_NUMBER };

// The line of one article for OVER (header OVH_XOVER) or HDR, appended to
// out. zero: the number shown is 0 (looked up by Message-ID).
void AppendLine(std::string *out, tArticles *articles, const tArticleFull *full, int form, int header, bool zero,
                int retrievedShow, char *line) {
    long number = full->a->number;
    std::string shown = zero ? "0" : std::to_string(number);
    if (form == FORM_NUMBER) {
        out->append(shown);
        out->append("\r\n");
        return;
    }
    if (form == FORM_HDR && (header == FIELD_EMPTY || header == FIELD_XREF)) {
        out->append(shown);
        out->append(" ");
        if (header == FIELD_XREF) {
            out->append("mergator ");
            out->append(ArticlesName(articles));
            out->append(":");
            out->append(std::to_string(number));
        }
        out->append("\r\n");
        return;
    }
    int n = OverviewLineText(articles, full, form == FORM_OVER ? OVH_XOVER : header, retrievedShow, line, LINE_ROOM);
    if (n < 0) return;
    // The number, then a tab and the rest.
    const char *rest = strchr(line, '\t');
    if (!rest) return;
    size_t restLength = (size_t)(line + n - rest);
    if (form == FORM_OVER) {
        // Without the CRLF and the trailing empty fields.
        size_t length = restLength - 2;
        while (length > 0 && rest[length - 1] == '\t') length--;
        out->append(shown);
        out->append(rest, length);
        out->append("\r\n");
        return;
    }
    out->append(shown);
    out->append(" ");
    out->append(rest + 1, restLength - 1);
}

bool Flush(tSession *session, std::string *out) {
    if (out->empty()) return true;
    size_t at = 0;
    while (at < out->size()) {
        int n = SendBytes(session->conversation.socket, out->data() + at, (int)(out->size() - at));
        if (n <= 0) {
            LogMessage(&session->log, "Could not send the listing.\n");
            return false;
        }
        at += (size_t)n;
    }
    out->clear();
    return true;
}

// Appends the lines of at most BATCH_ROWS visible articles from *from on,
// under the store lock; *from moves past them. E_OK when more may follow,
// E_ARTICLE_NOT_FOUND at the end, or the failure of the walk.
tDiag ReadBatch(tSession *session, tArticles *articles, const char *condition, long *from, int form, int header,
                char *line, std::string *out) {
    tArticlesLocked locked(articles);
    tArticleFull full{};
    tDiag d = ArticlesIterStart(&full, articles, *from, 1, condition);
    int rows = 0;
    while (d == E_OK && rows < BATCH_ROWS) {
        AppendLine(out, articles, &full, form, header, false, session->retrievedShow, line);
        *from = full.a->number + 1;
        rows++;
        d = rows < BATCH_ROWS ? ArticlesIterNext(&full) : E_OK;
    }
    ArticlesIterEnd(&full);
    return d;
}

// Writes the lines of the visible articles of range. Returns false when the
// reader is gone (no final dot then).
bool ListRange(tSession *session, tArticles *articles, tRange range, int form, int header, char *line) {
    char condition[128];
    VisibleCondition(condition, sizeof condition, range.high);
    std::string out;
    long from = range.low;
    for (;;) {
        tDiag d = ReadBatch(session, articles, condition, &from, form, header, line, &out);
        if (!Flush(session, &out)) return false;
        if (d != E_OK) {
            if (d != E_ARTICLE_NOT_FOUND) LogMessage(&session->log, "Listing failed: %s.\n", DiagText(d));
            return true;
        }
        if (from > range.high) return true;
    }
}

// The Message-ID a word designates (the renumbered form "</mgN/rest" names
// "<rest"), or false when it is not one.
bool MsgIdOf(const char *word, std::string *msgId) {
    if (strncmp(word, "</mg", 4) == 0 && isdigit((unsigned char)word[4])) {
        const char *p = word + 4;
        while (isdigit((unsigned char)*p)) p++;
        if (*p == '/') {
            *msgId = std::string("<") + (p + 1);
            return true;
        }
    }
    if (word[0] != '<') return false;
    *msgId = word;
    return true;
}

// OVER and HDR after their field: the argument word (or null) decides.
int OverviewAnswer(tSession *session, int form, int header, const char *word) {
    const char *first = form == FORM_OVER ? "224 Overview information follows\r\n" : "225 Headers follow\r\n";
    std::string msgId;
    bool byMsgId = word && MsgIdOf(word, &msgId);
    tRange range{0, -1};
    if (word && !byMsgId && !ParseRangeWord(word, &range)) {
        Send(session, "501 Syntax error in range\r\n");
        return 0;
    }
    if (session->localServer) {
        // The pseudo-group keeps no overview of its own: its whole listing.
        if (byMsgId) {
            Send(session, "430 No article with that message-id\r\n");
            return 0;
        }
        Send(session, first);
        int listed = form == FORM_OVER ? OVH_XOVER : header;
        if (artAsyncList && listed >= 0) (void)artAsyncList(session, listed, nullptr);
        SendDotLine(session->conversation.socket, &session->log);
        return 0;
    }
    if (byMsgId) {
        // Found in the selected group's index; without a group it is not known.
        if (!session->articles && session->groupName[0] && GroupStateOpen(session, true) < 0) return 0;
        tArticles *articles = session->articles;
        if (!articles) {
            Send(session, "430 No article with that message-id\r\n");
            return 0;
        }
        char *line = static_cast<char *>(malloc(LINE_ROOM));
        if (!line) {
            Send(session, "503 Out of memory\r\n");
            return 0;
        }
        std::string out;
        tArticleFull full{};
        tDiag d;
        {
            tArticlesLocked locked(articles);
            d = ArticlesFindByMsgId(articles, msgId.c_str(), &full);
        }
        bool visible = d == E_OK && full.a->refs.server != -1 && !(full.a->flags & ART_HIDDEN);
        if (visible) AppendLine(&out, articles, &full, form, header, true, session->retrievedShow, line);
        ArticleFullFree(&full);
        free(line);
        if (!visible) {
            Send(session, "430 No article with that message-id\r\n");
            return 0;
        }
        Send(session, first);
        if (Flush(session, &out)) SendDotLine(session->conversation.socket, &session->log);
        return 0;
    }
    if (GroupStateOpen(session, true) < 0) return 0;
    tArticles *articles = session->articles;
    (void)GroupStateLoad(session);
    if (!word) range.low = range.high = (int32_t)session->currentNumber;
    // Is there anything to list?
    bool any = false;
    if (range.low <= range.high) {
        char condition[128];
        VisibleCondition(condition, sizeof condition, range.high);
        tArticlesLocked locked(articles);
        tArticleFull full{};
        any = ArticlesFind(articles, range.low, word ? 1 : 0, &full, condition) == E_OK;
        ArticleFullFree(&full);
    }
    if (!any) {
        Send(session, word ? "423 No articles in that range\r\n" : "420 Current article number is invalid\r\n");
        return 0;
    }
    char *line = static_cast<char *>(malloc(LINE_ROOM));
    if (!line) {
        Send(session, "503 Out of memory\r\n");
        return 0;
    }
    if (Send(session, first) >= 0 && ListRange(session, articles, range, form, header, line))
        SendDotLine(session->conversation.socket, &session->log);
    free(line);
    return 0;
}

}  // namespace

bool ListNumbersInRange(tSession *session, tArticles *articles, tRange range) {
    if (range.low > range.high) return true;
    return ListRange(session, articles, range, FORM_NUMBER, 0, nullptr);
}

bool ParseRangeWord(const char *word, tRange *range) {
    const char *p = word;
    if (!isdigit((unsigned char)*p)) return false;
    char *end;
    long low = strtol(p, &end, 10);
    long high = low;
    if (*end == '-') {
        const char *q = end + 1;
        if (*q == 0) {
            high = HIGHEST;
            end = (char *)q;
        } else {
            if (!isdigit((unsigned char)*q)) return false;
            high = strtol(q, &end, 10);
        }
    }
    if (*end) return false;
    if (low > HIGHEST) low = HIGHEST;
    if (high > HIGHEST) high = HIGHEST;
    range->low = (int32_t)low;
    range->high = (int32_t)high;
    return true;
}

int OverCommand(tSession *session, char **words, int count) {
    return OverviewAnswer(session, FORM_OVER, OVH_XOVER, count > 0 ? words[0] : nullptr);
}

int HdrCommand(tSession *session, char **words, int count) {
    if (count < 1 || count > 2) {
        Send(session, "501 Syntax: HDR field [range|message-id]\r\n");
        return 0;
    }
    int header = FieldOf(words[0]);
    return OverviewAnswer(session, FORM_HDR, header, count > 1 ? words[1] : nullptr);
}

int ListHeadersCommand(tSession *session, char **words, int count) {
    if (count > 1 || (count == 1 && strcasecmp(words[0], "MSGID") != 0 && strcasecmp(words[0], "RANGE") != 0)) {
        Send(session, "501 Syntax: LIST HEADERS [MSGID|RANGE]\r\n");
        return 0;
    }
    std::string answer = "215 Headers and metadata items supported:\r\n";
    for (const tField &f : FIELDS)
        if (f.header != FIELD_XREF || provideXrefs) answer += std::string(f.name) + "\r\n";
    answer += ".\r\n";
    Send(session, answer.c_str());
    return 0;
}
