// Direct retrieval of articles from the upstream servers.
#include "server/retrieve/direct.h"

#include "lib/dates.h"
#include "lib/dynarray.h"
#include "lib/panic.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/strings.h"
#include "server/explore/groupsel.h"
#include "server/settings/settings.h"
#include "server/store/articles.h"
#include "server/store/grouplist.h"
#include "server/upstream/pool.h"
#include "server/upstream/servers.h"

#include <cassert>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

const tRetrieveCommand retrieveCommands[ARTCMD_COUNT_] = {
    {"ARTICLE", 220, "head and body follow"},
    {"HEAD", 221, "head follows"},
    {"BODY", 222, "body follows"},
    {"STAT", 223, "request text separately"},
};

tDiag (*retrievedListAdd)(tMil *list, const char *msgId) = nullptr;
int retrieveCommandTimeout = 30;

namespace {

constexpr int ARTICLE_SECONDS = 300;  // the deadline of a whole answer to a reader
constexpr int CREDIT_BYTES = 16384;   // received bytes that put the deadline off by a second
constexpr int WAIT_SECONDS = 120;     // for a connection from the pool
constexpr int STALL_MEMORY = 60;      // seconds a stall shortens the wait for the server's connection
constexpr int OUT_SIZE = 262144;      // reader output gathered before a send
constexpr int LINE_SIZE = 4096;       // one piece of an article line
constexpr long READ_AHEAD_BYTES = 65536;  // largest article asked for ahead

const char *Name(const tServer *server) { return server && server->displayName ? server->displayName : "server"; }

// The reader closed or reset its connection. Its next commands, sent before
// this answer (pipelining), are no abort and stay unread for the session.
bool ClientGone(int socket) { return SocketClosedByPeer(socket); }

void SetSpeed(tServer *server, int speed, int maxSpeed) {
    std::lock_guard<std::mutex> guard(server->lock);
    server->speed = speed;
    if (maxSpeed >= 0) server->maxSpeed = maxSpeed;
}

// A refusal or an empty article: 9/10 of the speed, 1000 when unmeasured.
void SlowDown(tServer *server) {
    std::lock_guard<std::mutex> guard(server->lock);
    if (server->speed == 0)
        server->speed = 1000;
    else if (server->speed != 1)
        server->speed = server->speed / 10 * 9 + server->speed % 10 * 9 / 10;
}

// Output to the reader, gathered and sent in large pieces.
struct tReaderOut {
    int socket = -1;
    char *buffer = nullptr;
    int used = 0;
    bool failed = false;
    bool flushed = false;  // something has reached the reader
};

bool OutFlush(tReaderOut *out) {
    if (out->failed) return false;
    int at = 0;
    if (out->used > 0) out->flushed = true;
    while (at < out->used) {
        int n = SendBytes(out->socket, out->buffer + at, out->used - at);
        if (n <= 0) {
            out->failed = true;
            return false;
        }
        at += n;
    }
    out->used = 0;
    return true;
}

bool OutPut(tReaderOut *out, const char *text, int length) {
    if (out->failed) return false;
    if (out->used + length > OUT_SIZE && !OutFlush(out)) return false;
    if (length > OUT_SIZE) {
        out->used = 0;
        out->flushed = true;
        int at = 0;
        while (at < length) {
            int n = SendBytes(out->socket, text + at, length - at);
            if (n <= 0) {
                out->failed = true;
                return false;
            }
            at += n;
        }
        return true;
    }
    memcpy(out->buffer + out->used, text, (size_t)length);
    out->used += length;
    return true;
}

// The value of a header line "Name: value" with blanks and the line end cut.
void HeaderValue(const char *line, size_t nameLength, char *value, size_t size) {
    const char *v = line + nameLength;
    while (*v == ' ' || *v == '\t') v++;
    size_t n = strcspn(v, "\r\n");
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) n--;
    if (n >= size) n = size - 1;
    memcpy(value, v, n);
    value[n] = 0;
}

bool FileEmpty(FILE *file) {
    if (!file) return true;
    if (fflush(file) != 0) return false;
    if (ftruncate(fileno(file), 0) != 0) return false;
    rewind(file);
    return true;
}

// Speed and maximum reset after an attempt that broke down.
void Penalise(tServer *server) { SetSpeed(server, 1, 1); }

// Notes that server stalled a retrieval now (stalled) or delivered one.
void NoteStall(tServer *server, bool stalled) {
    std::lock_guard<std::mutex> guard(server->lock);
    server->lastStallTime = stalled ? time(nullptr) : 0;
}

// The time an article's answer may take (see retrieveCommandTimeout): each
// receive waits at most the stall limit and never past the deadline, which
// every CREDIT_BYTES received put off by a second. Without a deadline (an
// article file: nobody waits) only the stall limit holds.
struct tArticleClock {
    std::chrono::steady_clock::time_point deadline;
    bool bounded = false;
    int stall = 30;          // seconds, before the server's extraTime
    int factor = 1;          // 3 for a server with extraTime
    int64_t credited = 0;    // bytes already turned into time
};

void ClockStart(tArticleClock *clock, const tServer *server, int stall, bool bounded) {
    clock->factor = server && server->extraTime ? 3 : 1;
    clock->stall = stall > 0 ? stall : 1;
    clock->bounded = bounded;
    clock->credited = 0;
    clock->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ARTICLE_SECONDS * clock->factor);
}

// Seconds the next receive may wait, before the server's extraTime (as
// ReadResponseLine takes them); 0 once the deadline has passed. bytes: what
// the answer has brought so far.
int ClockSeconds(tArticleClock *clock, int64_t bytes) {
    if (!clock->bounded) return clock->stall;
    if (bytes - clock->credited >= CREDIT_BYTES) {
        int64_t seconds = (bytes - clock->credited) / CREDIT_BYTES;
        clock->deadline += std::chrono::seconds(seconds);
        clock->credited += seconds * CREDIT_BYTES;
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(clock->deadline - std::chrono::steady_clock::now());
    long seconds = (long)left.count();
    if (seconds <= 0) return 0;
    seconds = (seconds + clock->factor - 1) / clock->factor;
    return seconds < clock->stall ? (int)seconds : clock->stall;
}

// The buffers of a fetch: the reader's output, one line, the status line.
// One per thread, kept for the thread's life (a reader's thread fetches one
// article after the other).
struct tFetchState {
    tReaderOut out;
    char *line;
    char status[RETRIEVE_MSGID_SIZE + 256];
    char block[OUT_SIZE + LINE_SIZE];
};

struct tFetchStateHolder {
    tFetchState *state = nullptr;
    ~tFetchStateHolder() { free(state); }
};

tFetchState *FetchStateOfThread() {
    static thread_local tFetchStateHolder holder;
    if (!holder.state) holder.state = static_cast<tFetchState *>(malloc(sizeof(tFetchState)));
    return holder.state;
}

// Outcomes of BulkBody.
enum { BULK_DONE, BULK_READER_GONE, BULK_CANCELLED, BULK_BROKEN, BULK_SHUTDOWN };

// Relays the rest of an article to the reader as received, from a line
// start to the final dot line (included in what is sent), without cutting
// it into lines: the bytes need no change on their way. Counts the lines and
// bytes before the final dot line. What follows the final line stays in the
// conversation's buffer.
int BulkBody(tNntp *nntp, tFetchState *st, int clientSocket, tArticleClock *clock, long *lines, int64_t *bytes) {
    static const char END[] = "\n.\r\n";
    char context[3] = {'\r', '\n', 0};  // the last bytes before the data: a line start
    int contextLength = 2;
    bool first = true;
    for (;;) {
        if (ShutdownRequested()) return BULK_SHUTDOWN;
        if (OUT_SIZE - st->out.used < OUT_SIZE / 4 && !OutFlush(&st->out)) return BULK_READER_GONE;
        char *data = st->out.buffer + st->out.used;
        int room = OUT_SIZE - st->out.used;
        // Answers asked for ahead follow this one: what is received past its
        // final line goes back to the line reader, which holds SOCKBUF_SIZE.
        if (nntp->readAheadCount > 0 && room > SOCKBUF_SIZE) room = SOCKBUF_SIZE;
        int n;
        if (first && nntp->sb.pos < nntp->sb.len) {
            // What the line reader holds comes first.
            n = nntp->sb.len - nntp->sb.pos;
            memcpy(data, nntp->sb.buf + nntp->sb.pos, (size_t)n);
            nntp->sb.pos = nntp->sb.len = 0;
        } else {
            n = RecvWithin(nntp->sb.socket, data, room, ClockSeconds(clock, *bytes) * clock->factor, clientSocket);
            if (n < 0 && SockLastError() == ESOCK_TIMEOUT) nntp->readTimedOut = 1;
            if (n < 0) return SockLastError() == ESOCK_CANCELLED ? BULK_CANCELLED : BULK_BROKEN;
            if (n == 0) return BULK_BROKEN;
            (void)SocketQuickAck(nntp->sb.socket);
            nntp->bytesReceived += n;
            if (nntp->connection) nntp->connection->bytesReceived += n;
        }
        first = false;
        // The final line: "\n.\r\n", perhaps across the previous data.
        int end = -1;  // offset in data just after the final line
        char seam[8];
        int m = n < 3 ? n : 3;
        memcpy(seam, context, (size_t)contextLength);
        memcpy(seam + contextLength, data, (size_t)m);
        const char *hit = static_cast<const char *>(memmem(seam, (size_t)(contextLength + m), END, 4));
        if (hit && hit - seam < contextLength) end = (int)(hit - seam) + 4 - contextLength;
        int body;  // bytes before the final line
        if (end >= 0) {
            body = end - 3;
            for (int i = 0; i < body; i++) *lines += data[i] == '\n';
        } else {
            // One pass counts the lines and finds a final line wholly in
            // the data: a line feed followed by ".\r\n".
            for (const char *p = data, *stop = data + n;
                 (p = static_cast<const char *>(memchr(p, '\n', (size_t)(stop - p)))); p++) {
                (*lines)++;
                if (stop - p >= 4 && p[1] == '.' && p[2] == '\r' && p[3] == '\n') {
                    end = (int)(p - data) + 4;
                    break;
                }
            }
            body = end < 0 ? n : end - 3;
        }
        *bytes += body;
        if (end >= 0) {
            st->out.used += end;
            // A following answer (none is expected) goes back to the reader.
            int rest = n - end;
            if (rest > SOCKBUF_SIZE) {
                NntpAbandonAnswer(nntp);  // more than can be kept: the stream is out of step
            } else if (rest > 0) {
                memmove(nntp->sb.buf, data + end, (size_t)rest);
                nntp->sb.len = rest;
                nntp->sb.pos = 0;
            }
            return BULK_DONE;
        }
        st->out.used += n;
        // Keep the last bytes for a final line split across receives.
        if (n >= 3) {
            memcpy(context, data + n - 3, 3);
            contextLength = 3;
        } else {
            char joined[8];
            memcpy(joined, context, (size_t)contextLength);
            memcpy(joined + contextLength, data, (size_t)n);
            int total = contextLength + n;
            contextLength = total < 3 ? total : 3;
            memcpy(context, joined + total - contextLength, (size_t)contextLength);
        }
    }
}

// Where the relay of one article stands.
struct tRelay {
    const char *msgId;          // the wanted Message-ID
    bool toReader;
    bool checkMsgId;            // the header's Message-ID is compared with msgId
    bool inHeader;
    bool sawMsgId = false;
    bool mismatch = false;      // the header names another article
    bool atLineStart = true;
    bool dropping = false;      // inside a dropped header line (with its continuations)
    bool statusSent = false;
    bool readerGone = false;
    bool badArticle = false;
    bool finalSent = false;     // the final dot line went with the bulk of the body
    long lines = 0;
    int64_t bytes = 0;
};

// Ends the relay on a failed read of an article line (n). E_OK when the
// reader went away (the relay ends as for that), else the failure, with
// *reconnect set when the server closed before the first line.
tDiag ReadFailure(tNntp *nntp, const tRetrieval *r, tFetchState *st, tRelay *relay, int n, bool *reconnect) {
    tServer *server = nntp->server;
    if (n == E_SHUTDOWN) {
        Penalise(server);
        return E_SHUTDOWN;
    }
    if (n == E_CLIENT_DISCONNECTED) {
        SetDiag(nntp, E_CLIENT_DISCONNECTED, "Client vanished during article retrieval");
        relay->readerGone = true;
        return E_OK;
    }
    if (relay->lines == 0 && !relay->statusSent && !nntp->readTimedOut) {
        LogMessage(r->log, "Server closed before 1st article line, reconnecting.\n");
        *reconnect = true;
        return E_ARTICLE_EOFS;
    }
    // Nothing reached the reader yet: it can still get the article from
    // elsewhere, or an error line.
    NntpCloseSocket(nntp);
    if (relay->toReader && st->out.flushed) (void)SocketShutdown(r->clientSocket);
    Penalise(server);
    return FailWithLog(nntp, E_ARTICLE_EOFS, "%s", "Network error when retrieving article from server");
}

// The status line before the first article line: to the reader, and the
// article file checked to be empty. E_OK or E_DISK_WRITE.
tDiag SendStatus(tNntp *nntp, const tRetrieval *r, tFetchState *st, tRelay *relay) {
    relay->statusSent = true;
    if (relay->toReader) {
        LogMessage(r->log, "%s", st->status);
        if (!OutPut(&st->out, st->status, (int)strlen(st->status))) relay->readerGone = true;
    }
    if (r->articleFile && !FileEmpty(r->articleFile)) {
        NntpCloseSocket(nntp);
        if (relay->toReader) (void)SocketShutdown(r->clientSocket);
        return FailWithLog(nntp, E_DISK_WRITE, "%s", "Could not write article to disk");
    }
    return E_OK;
}

// Writes one piece of a line (n bytes) to the article file, without the
// dot-stuffing. E_OK or E_DISK_WRITE.
tDiag WriteToFile(tNntp *nntp, const tRetrieval *r, const tRelay *relay, const char *text, int n, bool lineStart) {
    size_t length = (size_t)n;
    if (lineStart && text[0] == '.') {
        text++;
        length--;
    }
    if (length > 0 && fwrite(text, 1, length, r->articleFile) != length) {
        NntpCloseSocket(nntp);
        if (relay->toReader) (void)SocketShutdown(r->clientSocket);
        return FailWithLog(nntp, E_DISK_WRITE, "%s", "Could not write article to disk");
    }
    return E_OK;
}

// Looks at a line of the header at its start: the empty line ends the
// header; Path: and Xref: are dropped for a reader that must not see them;
// a Message-ID: that names another article is a mismatch (false).
bool InspectHeaderLine(const tRetrieval *r, const char *line, tRelay *relay) {
    if (line[0] == '\r' || line[0] == '\n') {
        relay->inHeader = false;
        relay->dropping = false;
        return true;
    }
    if (line[0] == ' ' || line[0] == '\t') return true;  // folded lines continue the one before
    relay->dropping = r->dropPathAndXref && (strncasecmp(line, "Path:", 5) == 0 || strncasecmp(line, "Xref:", 5) == 0);
    if (strncasecmp(line, "Message-ID:", 11) != 0) return true;
    relay->sawMsgId = true;
    char got[RETRIEVE_MSGID_SIZE];
    HeaderValue(line, 11, got, sizeof got);
    if (relay->checkMsgId && strcmp(got, relay->msgId) != 0) {
        LogMessage(r->log, "Message-ID mismatch in %s, wanted %s, got %s\n", "article header", relay->msgId, got);
        relay->badArticle = relay->mismatch = true;
        return false;
    }
    return true;
}

// The body relayed as it comes once the header is through (BulkBody). E_OK
// when the relay ends there (done or the reader gone: see relay), 1 to go
// on line by line, or the failure that ends the fetch.
int RelayBody(tNntp *nntp, const tRetrieval *r, tFetchState *st, tArticleClock *clock, tRelay *relay) {
    int bulk = BulkBody(nntp, st, r->clientSocket, clock, &relay->lines, &relay->bytes);
    if (bulk == BULK_DONE) {
        relay->finalSent = true;
        return E_OK;
    }
    if (bulk == BULK_SHUTDOWN) {
        NntpAbandonAnswer(nntp);
        Penalise(nntp->server);
        return SetDiag(nntp, E_SHUTDOWN, nullptr);
    }
    if (bulk == BULK_CANCELLED || bulk == BULK_READER_GONE) {
        if (bulk == BULK_CANCELLED) SetDiag(nntp, E_CLIENT_DISCONNECTED, "Client vanished during article retrieval");
        relay->readerGone = true;
        return E_OK;
    }
    NntpCloseSocket(nntp);
    if (st->out.flushed) (void)SocketShutdown(r->clientSocket);
    Penalise(nntp->server);
    return FailWithLog(nntp, E_ARTICLE_EOFS, "%s", "Network error when retrieving article from server");
}

// One line (or piece of a line, n bytes) of the article. E_OK when the relay
// goes on, 1 when it is over (see relay), or the failure that ends it.
int RelayLine(tNntp *nntp, const tRetrieval *r, tFetchState *st, tArticleClock *clock, tRelay *relay, int n) {
    const bool complete = st->line[n - 1] == '\n';
    const bool lineStart = relay->atLineStart;
    relay->atLineStart = complete;
    if (lineStart && st->line[0] == '.' && (strcmp(st->line, ".\r\n") == 0 || strcmp(st->line, ".\n") == 0)) {
        if (relay->lines == 0) {
            SlowDown(nntp->server);
            return FailWithLog(nntp, E_ARTICLE_DELETED, "%s", "Empty article, pretending deleted");
        }
        return 1;
    }
    if (lineStart) relay->lines++;
    relay->bytes += n;
    tDiag d = relay->statusSent ? E_OK : SendStatus(nntp, r, st, relay);
    if (d == E_OK && r->articleFile) d = WriteToFile(nntp, r, relay, st->line, n, lineStart);
    if (d != E_OK) return d;
    if (relay->inHeader && lineStart && !InspectHeaderLine(r, st->line, relay)) return 1;
    if (!relay->dropping && relay->toReader && !relay->readerGone) {
        if (!OutPut(&st->out, st->line, n)) relay->readerGone = true;
    } else if (!relay->dropping && !relay->toReader && !r->articleFile) {
        LogRaw(r->log, "%s", st->line);
    }
    if (relay->readerGone) return 1;
    if (relay->toReader && !r->articleFile && !relay->inHeader && complete && relay->statusSent) {
        d = RelayBody(nntp, r, st, clock, relay);
        return d == E_OK ? 1 : d;
    }
    return E_OK;
}

// The end of a relayed article: an article without a Message-ID, or a bad
// one of which nothing reached the reader, is refused; else the final dot
// and the last of the output go to the reader.
tDiag FinishRelay(tNntp *nntp, const tRetrieval *r, tFetchState *st, tRelay *relay) {
    if (!relay->badArticle && !relay->readerGone && r->commandIndex != ARTCMD_BODY && !relay->sawMsgId) {
        LogMessage(r->log, "Did not find a Message-ID in article header.\n");
        relay->badArticle = true;
    }
    if (relay->badArticle && (!relay->toReader || !st->out.flushed)) {
        // Nothing of it reached the reader: as for a file retrieval.
        NntpCloseSocket(nntp);
        (void)FileEmpty(r->articleFile);
        // Another article says nothing of whether the server has ours.
        if (relay->mismatch) return FailWithLog(nntp, E_MSGID_MISMATCH, "%s", "Served another article");
        return FailWithLog(nntp, E_ARTICLE_DELETED, "%s", "Bad article, pretending deleted");
    }
    bool gone = relay->readerGone || relay->badArticle;
    if (!gone && relay->toReader && !relay->finalSent && !OutPut(&st->out, ".\r\n", 3)) gone = true;
    if (!gone && relay->toReader && !OutFlush(&st->out)) gone = true;
    if (gone) {
        LogMessage(r->log, "Client disconnected, closing server %s.\n", Name(nntp->server));
        NntpCloseSocket(nntp);
        if (relay->toReader) (void)SocketShutdown(r->clientSocket);
        if (nntp->diagText[0] == 0 || strcmp(nntp->diagText, "Ok") == 0) SetDiag(nntp, E_CLIENT_DISCONNECTED, nullptr);
        return E_CLIENT_DISCONNECTED;
    }
    if (relay->toReader) LogMessage(r->log, ".\n");
    return E_OK;
}

// The article lines after a positive answer. Returns E_OK, or a failure with
// *reconnect set when the server closed before the first line.
tDiag RelayLines(tNntp *nntp, const tRetrieval *r, const char *msgId, tFetchState *st, tArticleClock *clock,
                 bool *reconnect, long *linesOut, int64_t *bytesOut) {
    tRelay relay;
    relay.msgId = msgId;
    relay.toReader = r->clientSocket >= 0;
    relay.checkMsgId = msgId && *msgId && strcmp(msgId, "<?>") != 0;
    relay.inHeader = r->commandIndex != ARTCMD_BODY;
    *reconnect = false;
    for (;;) {
        int n = ReadResponseLine(nntp, st->line, LINE_SIZE, ClockSeconds(clock, relay.bytes), r->clientSocket,
                                 "article line");
        if (n < 0) {
            tDiag d = ReadFailure(nntp, r, st, &relay, n, reconnect);
            if (d != E_OK) return d;
            break;
        }
        int step = RelayLine(nntp, r, st, clock, &relay, n);
        if (step < 0) return step;
        if (step > 0) break;
    }
    tDiag d = FinishRelay(nntp, r, st, &relay);
    if (d != E_OK) return d;
    *linesOut = relay.lines;
    *bytesOut = relay.bytes;
    return E_OK;
}

// True when a positive status line can answer the command sent: by number,
// a numeric second token is that number; by Message-ID, a third token in
// angle brackets is that Message-ID. A status line left over from an earlier
// command on the connection fails this (a server that omits the tokens
// passes).
bool StatusAnswersCommand(const char *answer, long serverNumber, const char *msgId) {
    const char *p = answer + strcspn(answer, " \t\r\n");
    p += strspn(p, " \t");
    size_t numberLength = strcspn(p, " \t\r\n");
    const char *third = p + numberLength;
    third += strspn(third, " \t");
    if (serverNumber != 0) {
        if (numberLength == 0 || numberLength > 18 || strspn(p, "0123456789") != numberLength) return true;
        return strtol(p, nullptr, 10) == serverNumber;
    }
    if (third[0] != '<' || !msgId || !*msgId) return true;
    size_t idLength = strcspn(third, " \t\r\n");
    return idLength == strlen(msgId) && strncmp(third, msgId, idLength) == 0;
}

// Builds the reader's status line from a positive answer. Returns false for
// a status line naming another article, or naming none for BODY or STAT by
// number (nothing else tells which article that is).
bool BuildStatus(tNntp *nntp, const tRetrieval *r, long serverNumber, const char *msgId, const char *answer,
                 tFetchState *st) {
    const tRetrieveCommand *cmd = &retrieveCommands[r->commandIndex];
    const char *rest = nullptr;
    if (serverNumber != 0) {
        // Third token onward: the server's Message-ID and text.
        const char *p = answer;
        for (int token = 0; token < 2 && *p; token++) {
            while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
            while (*p == ' ' || *p == '\t') p++;
        }
        if (*p && *p != '\r' && *p != '\n') rest = p;
    }
    size_t restIdLength = rest ? strcspn(rest, " \t\r\n") : 0;
    if (rest && msgId && *msgId && rest[0] == '<' &&
        (restIdLength != strlen(msgId) || strncmp(rest, msgId, restIdLength) != 0)) {
        char got[RETRIEVE_MSGID_SIZE];
        size_t n = restIdLength;
        if (n >= sizeof got) n = sizeof got - 1;
        memcpy(got, rest, n);
        got[n] = 0;
        LogMessage(r->log, "Message-ID mismatch in %s, wanted %s, got %s\n", "status line", msgId, got);
        return false;
    }
    // BODY and STAT have no header to check: by number, only the status line
    // can tell which article it is. Without its Message-ID the article is
    // asked for by Message-ID instead.
    const bool checkable = msgId && *msgId && strcmp(msgId, "<?>") != 0;
    if (serverNumber != 0 && checkable && (r->commandIndex == ARTCMD_BODY || r->commandIndex == ARTCMD_STAT) &&
        !(rest && rest[0] == '<')) {
        LogMessage(r->log, "No Message-ID in status line to check, wanted %s\n", msgId);
        return false;
    }
    int ok;
    if (rest) {
        size_t n = strcspn(rest, "\r\n");
        ok = FormatBounded(st->status, (int)sizeof st->status, "%d %ld %.*s\r\n", cmd->code, r->localNumber, (int)n,
                           rest);
    } else {
        ok = FormatBounded(st->status, (int)sizeof st->status, "%d %ld %s article retrieved - %s\r\n", cmd->code,
                           r->localNumber, msgId && *msgId ? msgId : "<?>", cmd->text);
    }
    if (ok < 0) {
        // Too long to keep whole: the short form always fits.
        (void)FormatBounded(st->status, (int)sizeof st->status, "%d %ld <?> article retrieved - %s\r\n", cmd->code,
                            r->localNumber, cmd->text);
    }
    (void)nntp;
    return true;
}

// Selects the group for a retrieval: GROUP, or LISTGROUP when the server
// does not know the group under GROUP. E_OK, or the failure.
tDiag SelectForRetrieval(tNntp *nntp, const tRetrieval *r) {
    tGroupSelection selection;
    selection.group = r->groupName;
    tDiag d = SelectGroup(nntp, &selection, 1, retrieveCommandTimeout, r->clientSocket, 1, &r->requester);
    if (d == E_NO_SUCH_GROUP) {
        LogMessage(r->log, "Trying to use LISTGROUP to change group.\n");
        tNumbers numbers;
        NumbersInit(&numbers);
        tNumberListing listing;
        listing.group = r->groupName;
        listing.numbers = &numbers;
        d = ListGroupNumbers(nntp, &listing, &r->requester);
        NumbersFree(&numbers);
    }
    return d;
}

// The command for local article number on the connection's server, or
// false: when the index says it is small and the server has it.
bool AheadCommand(const tRetrieval *r, tServerConnection *sc, long localNumber, char *command, int size) {
    tArticleFull full{};
    tDiag d;
    {
        tArticlesLocked locked(r->articles);
        d = ArticlesFind(r->articles, localNumber, 0, &full);
    }
    if (d != E_OK) return false;
    long number = 0;
    if (full.a->refs.server > 0 && !(full.a->flags & ART_HIDDEN) && full.adt.bytes >= 0 &&
        full.adt.bytes <= READ_AHEAD_BYTES) {
        int count = ServRefsCount(&full.a->refs);
        for (int i = 0; i < count && number == 0; i++) {
            tServRef ref = ServRefsAt(&full.a->refs, i);
            if (ref.server == sc->server->id && ref.number > 0 && ref.number <= INT32_MAX) number = (long)ref.number;
        }
    }
    ArticleFullFree(&full);
    return number != 0 &&
           FormatBounded(command, size, "%s %ld\r\n", retrieveCommands[r->commandIndex].command, number) >= 0;
}

// Asks for the reader's likely next articles ahead on the connection that
// just delivered (by their numbers on this server, with the same command),
// keeping the readAhead setting's number of answers on their way (at most
// NNTP_READ_AHEAD_DEPTH): with two, the server has the time of more than one
// of the reader's turns for each. 0 asks for nothing ahead.
void SendAhead(const tRetrieval *r, tServerConnection *sc) {
    const int depth = readAhead < NNTP_READ_AHEAD_DEPTH ? readAhead : NNTP_READ_AHEAD_DEPTH;
    if (depth <= 0 || !r->articles || r->nextNumber <= 0 || r->clientSocket < 0 || r->articleFile ||
        r->commandIndex == ARTCMD_STAT || !NntpConnected(&sc->nntp))
        return;
    bool sent = false;
    for (int k = 0; k < depth; k++) {
        char command[NNTP_READ_AHEAD_MAX];
        if (!AheadCommand(r, sc, r->nextNumber + k, command, (int)sizeof command)) break;
        if (k < sc->nntp.readAheadCount) {
            if (strcmp(sc->nntp.readAhead[k], command) != 0) break;  // something else is on its way
            continue;
        }
        if (!NntpSendAhead(&sc->nntp, command)) break;
        sent = true;
    }
    if (sent) (void)SocketQuickAck(sc->nntp.sb.socket);
}

// Seconds to wait for a connection from set: WAIT_SECONDS, or the command
// time-out when every candidate still to answer is a server that stalled a
// retrieval less than STALL_MEMORY seconds ago.
int ConnectionWait(tServerRequestSet *set) {
    time_t now = time(nullptr);
    for (int i = 0; i < set->candidates.used; i++) {
        tServerCandidate *c = static_cast<tServerCandidate *>(set->candidates.buf) + i;
        bool pending = i >= set->nextSlot;
        if (!pending && c->request.server) {
            std::lock_guard<std::mutex> guard(set->waiter.lock);  // the pool answers under it
            pending = c->request.diag == E_NO_CONNECTION || c->request.diag == E_ALREADY_CONNECTED;
        }
        if (!pending) continue;
        tServer *server = FindServerById(set->servers, c->serverId);
        if (!server) continue;
        time_t stalled;
        {
            std::lock_guard<std::mutex> guard(server->lock);
            stalled = server->lastStallTime;
        }
        ServerRelease(server);
        if (stalled == 0 || now - stalled >= STALL_MEMORY) return WAIT_SECONDS;
    }
    return retrieveCommandTimeout < WAIT_SECONDS ? retrieveCommandTimeout : WAIT_SECONDS;
}

// Selects the retrieval's group on the connection first when it is not the
// selected one (always by number; by Message-ID for a server with
// groupBeforeMsgId). E_OK to go on, or the result that ends the fetch.
tDiag SelectGroupFirst(tNntp *nntp, const tRetrieval *r, bool byNumber) {
    tServer *server = nntp->server;
    if (!r->groupName || !*r->groupName || strcasecmp(r->groupName, nntp->group) == 0 ||
        !(byNumber || server->groupBeforeMsgId))
        return E_OK;
    tDiag d = SelectForRetrieval(nntp, r);
    if (d == E_SHUTDOWN || d == E_CLIENT_DISCONNECTED) return d;
    if (d != E_OK) {
        if (byNumber || !NntpConnected(nntp) || nntp->readTimedOut) {
            Penalise(server);
            return d;
        }
        LogMessage(r->log, "Ignoring GROUP error because retrieval by Message-ID.\n");
    }
    if (ClientGone(r->clientSocket)) {
        {
            std::lock_guard<std::mutex> guard(server->lock);
            server->speed /= 2;
        }
        SetDiag(nntp, E_CLIENT_DISCONNECTED, "Client vanished during GROUP, but we can keep server");
        return E_CLIENT_DISCONNECTED;
    }
    return E_OK;
}

// Sends command, unless it was asked for ahead already, and reads the status
// line into st->line (a blind-login server's welcome is skipped). *sent is
// the result of sending; returns the length read, 0 when nothing was read,
// or the reading's failure.
int AskForArticle(tNntp *nntp, const tRetrieval *r, tFetchState *st, const char *command, const char *what,
                  int timeout, int *sent) {
    const bool askedAhead = NntpTakeReadAhead(nntp, command);
    *sent = askedAhead ? (int)strlen(command) : SendCommand(nntp, command);
    // The answer often comes as a status line and then the article in
    // separate writes: acknowledged at once, the second is not held up (an
    // answer asked for ahead was given the same care then).
    if (*sent >= 0 && !askedAhead) (void)SocketQuickAck(nntp->sb.socket);
    if (*sent < 0) return 0;
    for (;;) {
        int n = ReadResponseLine(nntp, st->line, LINE_SIZE, timeout, r->clientSocket, what);
        if (n < 0) return n;
        int code = ReplyCode(st->line);
        if ((code == 200 || code == 201) && nntp->server->blindLogin) {
            StripEol(st->line);
            LogMessage(r->log, "Ignoring blind-login server's welcome message: %s\n", st->line);
            continue;
        }
        return n;
    }
}

// Counts a delivered article: the server's speed, its statistics and the
// group's popularity.
void RecordDelivery(tNntp *nntp, const tRetrieval *r, std::chrono::steady_clock::time_point start, long lines,
                    int64_t bytes) {
    tServer *server = nntp->server;
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    long seconds = ms / 1000;
    if (seconds >= 1)
        LogMessage(r->log, "Article had %ld lines and %ld bytes (%ld bytes/s).\n", lines, (long)bytes,
                   (long)(bytes / seconds));
    if (bytes > 6143) {
        int64_t speed = bytes * 1000 / (ms > 0 ? ms : 1);
        if (speed > INT_MAX) speed = INT_MAX;
        std::lock_guard<std::mutex> guard(server->lock);
        server->speed = (int)speed;
        if (server->maxSpeed < server->speed) server->maxSpeed = server->speed;
    } else if (bytes > 0) {
        std::lock_guard<std::mutex> guard(server->lock);
        if (server->speed <= 1) server->speed = 1000;
    }
    if (server->dynamic) {
        server->dynamic->articlesGot++;
        server->dynamic->articleBytesGot += bytes;
    }
    if (nntp->connection) nntp->connection->articlesGot++;
    if (r->fullGroupList && r->groupName && *r->groupName)
        GroupRecordRetrieval(r->fullGroupList, r->groupName, (long)bytes);
}

// The positive status line in st->line: the status for the reader, then the
// article relayed (STAT: the status alone). *reconnect is set when the
// server closed before the first line.
tDiag PositiveAnswer(tNntp *nntp, const tRetrieval *r, long serverNumber, const char *msgId, tFetchState *st,
                     tArticleClock *clock, bool *reconnect) {
    if (!BuildStatus(nntp, r, serverNumber, msgId, st->line, st)) {
        if (r->commandIndex != ARTCMD_STAT) NntpCloseSocket(nntp);
        return FailWithLog(nntp, E_MSGID_MISMATCH, "%s", "Served another article");
    }
    if (r->commandIndex == ARTCMD_STAT) {
        if (r->clientSocket >= 0 && SendAndLog(r->clientSocket, st->status, r->log) < 0) return E_CLIENT_DISCONNECTED;
        return E_OK;
    }
    auto start = std::chrono::steady_clock::now();
    long lines = 0;
    int64_t bytes = 0;
    tDiag result = RelayLines(nntp, r, msgId, st, clock, reconnect, &lines, &bytes);
    if (result == E_OK) RecordDelivery(nntp, r, start, lines, bytes);
    return result;
}

void LogRefused(const tRetrieval *r, long serverNumber, const char *msgId, const char *line) {
    const char *command = retrieveCommands[r->commandIndex].command;
    if (serverNumber != 0)
        LogMessage(r->log, "%s %ld refused: %s\n", command, serverNumber, line);
    else
        LogMessage(r->log, "%s %s refused: %s\n", command, msgId, line);
}

// What the answer to the command means: got is the length of the status
// line in st->line (0 when none came). Returns the result of the fetch, with
// *reconnect set when the connection is to be made again and the command
// repeated.
tDiag JudgeAnswer(tNntp *nntp, const tRetrieval *r, long serverNumber, const char *msgId, tFetchState *st,
                  tArticleClock *clock, int got, bool *reconnect) {
    tServer *server = nntp->server;
    const int code = got > 0 ? ReplyCode(st->line) : 0;
    *reconnect = false;
    if (code == retrieveCommands[r->commandIndex].code && !StatusAnswersCommand(st->line, serverNumber, msgId)) {
        // Left over from an earlier command: nothing on this connection can
        // be trusted to answer ours. Never taken for a refusal.
        StripEol(st->line);
        LogMessage(r->log, "Answer to another command: %s\n", st->line);
        NntpAbandonAnswer(nntp);
        *reconnect = true;
        return E_ARTICLE_EOFS;
    }
    if (code == retrieveCommands[r->commandIndex].code)
        return PositiveAnswer(nntp, r, serverNumber, msgId, st, clock, reconnect);
    if (code == 423 || code == 430) {
        SlowDown(server);
        StripEol(st->line);
        LogRefused(r, serverNumber, msgId, st->line);
        return E_ARTICLE_DELETED;
    }
    if (code == 502 && server->blindLogin) {
        StripEol(st->line);
        LogMessage(r->log, "Blind-login server, reconnecting: %s\n", st->line);
        *reconnect = true;
        return E_ARTICLE_EOFS;
    }
    if (code != 0 && code != 503) {
        if (code == 502) {
            std::lock_guard<std::mutex> guard(server->lock);
            server->lastFailedConnectTime = time(nullptr);
        }
        StripEol(st->line);
        LogRefused(r, serverNumber, msgId, st->line);
        return SetDiag(nntp, E_ARTICLE_REFUSED, nullptr);
    }
    if (nntp->readTimedOut) {
        // A server that stalls is not asked again for this article: the next
        // server may have it at once.
        LogMessage(r->log, "Server %s stalls: %s\n", Name(server), nntp->diagText);
        NntpCloseSocket(nntp);
        Penalise(server);
        return E_ARTICLE_EOFS;
    }
    if (got > 0) StripEol(st->line);
    LogMessage(r->log, "Lost the connection: %s\n", got > 0 ? st->line : nntp->diagText);
    *reconnect = true;
    return E_ARTICLE_EOFS;
}

}  // namespace

tDiag FetchArticle(tNntp *nntp, const tRetrieval *r, long serverNumber, const char *msgId, int timeout) {
    MG_ASSERT(serverNumber != 0 || (msgId && *msgId));
    MG_ASSERT(r->commandIndex >= 0 && r->commandIndex < ARTCMD_COUNT_);
    tServer *server = nntp->server;
    const tRetrieveCommand *cmd = &retrieveCommands[r->commandIndex];
    const bool byNumber = serverNumber != 0;
    tFetchState *st = FetchStateOfThread();
    if (!st) return SetDiag(nntp, E_OUT_OF_MEMORY, nullptr);
    st->out = tReaderOut{};
    st->out.socket = r->clientSocket;
    st->out.buffer = st->block;
    st->line = st->block + OUT_SIZE;
    st->status[0] = 0;

    char command[RETRIEVE_MSGID_SIZE + 32];
    if (byNumber)
        (void)FormatBounded(command, (int)sizeof command, "%s %ld\r\n", cmd->command, serverNumber);
    else if (FormatBounded(command, (int)sizeof command, "%s %s\r\n", cmd->command, msgId) < 0)
        return SetDiag(nntp, E_PATH_TOO_LONG, nullptr);
    char what[32];
    (void)FormatBounded(what, (int)sizeof what, "%s response", cmd->command);

    nntp->readTimedOut = 0;
    tDiag result = E_OK;
    int reconnections = 0;
    for (;;) {
        result = SelectGroupFirst(nntp, r, byNumber);
        if (result != E_OK) break;
        tArticleClock clock;
        ClockStart(&clock, server, timeout, r->clientSocket >= 0);
        int sent = 0;
        int n = AskForArticle(nntp, r, st, command, what, timeout, &sent);
        if (sent == E_SHUTDOWN || n == E_SHUTDOWN) {
            Penalise(server);
            result = E_SHUTDOWN;
            break;
        }
        if (n == E_CLIENT_DISCONNECTED) {
            result = E_CLIENT_DISCONNECTED;
            break;
        }
        bool reconnect = false;
        result = JudgeAnswer(nntp, r, serverNumber, msgId, st, &clock, sent >= 0 && n > 0 ? n : 0, &reconnect);
        if (!reconnect) break;
        // The connection again, at most twice; the command is repeated.
        result = E_ARTICLE_EOFS;
        if (reconnections >= 2) {
            Penalise(server);
            break;
        }
        reconnections++;
        tDiag d = Reconnect(nntp, timeout, r->clientSocket, &r->requester);
        if (d != E_OK) {
            if (d == E_CLIENT_DISCONNECTED || d == E_SHUTDOWN)
                result = d;
            else
                Penalise(server);
            break;
        }
    }
    return result;
}

tDiag RetrieveFromServer(const tRetrieval *r, tServerConnection *connection, long serverNumber, int timeout,
                         const uint8_t options[3]) {
    tServer *server = connection->server;
    tNntp *nntp = &connection->nntp;
    tServerDynamic *dyn = server->dynamic;
    if (serverNumber != 0 && !r->articleFile) {
        std::lock_guard<std::mutex> guard(server->lock);
        server->lastFailedConnectTime = 0;
    }
    tDiag numberResult = E_OK;
    tDiag result = E_ARTICLE_DELETED;
    if (serverNumber != 0) {
        result = numberResult = FetchArticle(nntp, r, serverNumber, r->msgId, timeout);
        if (dyn) (result == E_OK ? dyn->okNumberRetrievals : dyn->failedNumberRetrievals)++;
        if (result == E_OK) goto success;
        if (result == E_CLIENT_DISCONNECTED || ClientGone(r->clientSocket)) {
            LogMessage(r->log, "Have lost client.\n");
            return E_CLIENT_DISCONNECTED;
        }
        if (result == E_SHUTDOWN) return result;
        if (nntp->readTimedOut) {
            NoteStall(server, true);
            return result;  // the next server is asked at once
        }
    }
    if (!(serverNumber != 0 && numberResult == E_ARTICLE_DELETED && !server->msgIdIfNbFails)) {
        result = FetchArticle(nntp, r, 0, r->msgId, timeout);
        if (dyn) {
            bool ok = result == E_OK;
            if (options[CANDIDATE_BLIND])
                (ok ? dyn->okBlindRetrievals : dyn->failedBlindRetrievals)++;
            else if (options[CANDIDATE_ANY_SERVER])
                (ok ? dyn->okZombieRetrievals : dyn->failedZombieRetrievals)++;
            else if (options[CANDIDATE_ATTEMPT_MSGID])
                (ok ? dyn->okAttemptMsgIdRetrievals : dyn->failedAttemptMsgIdRetrievals)++;
            else
                (ok ? dyn->okMsgIdRetrievals : dyn->failedMsgIdRetrievals)++;
        }
        if (result == E_OK) goto success;
    }
    if (nntp->readTimedOut) NoteStall(server, true);
    if (result == E_CLIENT_DISCONNECTED) return result;
    if (serverNumber != 0 && numberResult == E_ARTICLE_DELETED && result == E_ARTICLE_DELETED) {
        if (r->articles) {
            int emptied = 0;
            long removed = ArticlesRemoveServerRefs(r->articles, r->localNumber, r->msgId, server->id, serverNumber,
                                                    &emptied, server->zombies != 0);
            if (removed > 0)
                LogMessage(r->log, "Reference %ld:%ld vanished%s.\n", (long)server->id, serverNumber,
                           !emptied ? "" : server->zombies ? " (last one)" : " (last one, no zombies)");
        }
        return server->zombies ? E_ZOMBIE : E_ARTICLE_DELETED;
    }
    if (serverNumber == 0 && result == E_ARTICLE_DELETED) return E_ZOMBIE;
    return result;

success:
    NoteStall(server, false);
    if (r->articles && r->markRetrieved && r->localNumber > 0) (void)ArticlesMarkRetrieved(r->articles, r->localNumber);
    if (r->retrievedList) {
        if (!retrievedListAdd || retrievedListAdd(r->retrievedList, r->msgId) != E_OK)
            LogMessage(r->log, "Retrieved: %s\n", r->msgId);
    }
    return E_OK;
}

namespace {

// The candidates of the article's references: the referenced servers with
// their numbers, or for a zombie or an article the index does not hold every
// usable server by Message-ID (E_ZOMBIE instead without allowAnyServer).
tDiag AddReferencedCandidates(tServerRequestSet *set, const tRetrieval *r, const tServRefs *refs,
                              int allowAnyServer) {
    if (refs && refs->server > 0) {
        tDiag d = RequestSetAddReferenced(set, refs);
        return d == E_NO_REACHABLE_SERVER ? E_OK : d;  // none usable: no candidate
    }
    if (refs && refs->server == 0) {
        if (refs->number != 0)
            LogMessage(r->log, "Zombie article (for %ld hours).\n", (long)(time(nullptr) - refs->number) / 3600);
        else
            LogMessage(r->log, "Zombie article (fresh).\n");
    }
    if (!allowAnyServer) return E_ZOMBIE;
    // A Message-ID no index knows: every server is asked, also one being
    // explored or whose last exploration failed (it may still serve
    // articles), in ranking order.
    tDiag d = RequestSetAddAllServers(set, refs == nullptr);
    for (int i = 0; i < set->candidates.used; i++) {
        tServerCandidate *c = static_cast<tServerCandidate *>(set->candidates.buf) + i;
        c->options[CANDIDATE_ANY_SERVER] = 1;
        c->options[CANDIDATE_BLIND] = refs == nullptr;
    }
    return d;
}

// Adds the servers that are tried by Message-ID whatever the references say
// (attemptMsgId), unless they are candidates already.
void AddAttemptMsgIdCandidates(tServerRequestSet *set, tServers *servers, const tRetrieval *r) {
    for (tServer *server = ServersFirst(servers, SERVERS_SKIP_DISABLED | SERVERS_SKIP_NO_RETRIEVE); server;
         server = ServersNext(servers, server, SERVERS_SKIP_DISABLED | SERVERS_SKIP_NO_RETRIEVE)) {
        if (!server->attemptMsgId) continue;
        bool present = false;
        for (int i = 0; i < set->candidates.used && !present; i++)
            present = (static_cast<tServerCandidate *>(set->candidates.buf) + i)->serverId == server->id;
        if (present) continue;
        tDiag a = RequestSetAdd(set, server->id, 0, 1, 0, 0);
        if (a != E_OK) {
            LogMessage(r->log, "Warning: Could not add attemptMsgId server %s to server references: %s.\n",
                       Name(server), DiagText(a));
            ServerRelease(server);
            break;
        }
    }
}

// Logs the candidates in their order of preference, in one piece; the
// first one without a measured speed is marked as being checked out.
void LogPreferenceOrder(tServerRequestSet *set, tServers *servers, const tRetrieval *r) {
    const int total = set->candidates.used;
    std::string listing;
    char row[SERVER_NAME_MAX + 64];
    snprintf(row, sizeof row, "Server preference order (%d total):\n\n", total);
    listing += row;
    listing += " Flg Score Usr Cat  Name (Id)\n----------------------------------------------\n";
    for (int i = 0; i < total; i++) {
        tServerCandidate *c = static_cast<tServerCandidate *>(set->candidates.buf) + i;
        tServer *server = FindServerById(servers, c->serverId);
        if (!server) continue;
        char flag = c->options[CANDIDATE_ANY_SERVER] ? '?' : c->options[CANDIDATE_ATTEMPT_MSGID] ? '+' : ' ';
        bool checking = false;
        int speed, maxSpeed, connections;
        {
            std::lock_guard<std::mutex> guard(server->lock);
            if (i == 0 && server->speed == 0) {
                server->speed = 1;
                checking = true;
            }
            speed = server->speed;
            maxSpeed = server->maxSpeed;
            connections = server->connections;
        }
        snprintf(row, sizeof row, "  %c %6ld %3d %3d  %s%s", flag, ((long)speed + maxSpeed) / 2, connections,
                 server->category, Name(server), checking ? " <= checking it out\n" : "\n");
        listing += row;
        ServerRelease(server);
    }
    listing += "\n";
    LogMessage(r->log, "%s", listing.c_str());
}

// Asks the candidates (total of them, as listed) in turn, one connection at
// a time, until one delivers. Returns E_OK, E_CLIENT_DISCONNECTED, E_ZOMBIE (every candidate
// said the article is gone) or E_NO_REACHABLE_SERVER.
tDiag TryCandidates(tServerRequestSet *set, int total, const tRetrieval *rr, const tRetrieval *r) {
    int zombies = 0;
    int tried = 0;
    tDiag result = E_NO_REACHABLE_SERVER;
    while (set->outstanding > 0) {
        if (ShutdownRequested()) {
            LogMessage(r->log, "Shutdown when trying next server for retrieval.\n");
            break;
        }
        time_t start = time(nullptr);
        tServerCandidate *c = nullptr;
        tDiag d = GetServerConnection(set, ConnectionWait(set), r->clientSocket, &c);
        time_t waited = time(nullptr) - start;
        if (waited > 0 || d != E_OK) {
            char text[64];
            if (DurationText(text, sizeof text, waited, true) < 0) (void)StrCopyBounded(text, "?", sizeof text);
            tServer *server = d == E_OK ? c->request.sc->server : nullptr;
            LogMessage(r->log, "After %s of waiting got %s\n", text, d == E_OK ? Name(server) : DiagText(d));
        }
        if (d != E_OK) {
            if (d == E_CLIENT_DISCONNECTED) result = d;
            break;
        }
        tServerConnection *sc = c->request.sc;
        sc->nntp.log = r->log;
        tried++;
        LogMessage(r->log, "Trying server %d of %d: %s (article %ld, timeout %d s).\n", tried, total, Name(sc->server),
                   (long)c->articleNumber, retrieveCommandTimeout);
        const char *prefix = r->log ? r->log->prefix : nullptr;
        if (r->log) r->log->prefix = "\t";
        d = RetrieveFromServer(rr, sc, c->articleNumber, retrieveCommandTimeout, c->options);
        if (r->log) r->log->prefix = prefix;
        if (d == E_OK && c->articleNumber != 0) SendAhead(rr, sc);
        ReleaseConnection(sc, c->articleNumber != 0);
        if (d == E_RECONNECT_DISABLED) {
            RequestAnother(set, c);
        } else if (d == E_OK || d == E_CLIENT_DISCONNECTED) {
            return d;
        } else if (d == E_ZOMBIE) {
            zombies++;
        }
    }
    if (result == E_CLIENT_DISCONNECTED) return result;
    return zombies == total ? E_ZOMBIE : E_NO_REACHABLE_SERVER;
}

}  // namespace

tDiag RetrieveArticle(const tRetrieval *r, const tServRefs *refs, tServers *servers, int allowAnyServer) {
    assert(!r->articles || !ArticlesLockHeld(r->articles));
    if (refs && refs->server == -1) return E_DELETED_LOCALLY;
    if (!servers) return E_NO_REACHABLE_SERVER;
    tServerRequestSet *set = new (std::nothrow) tServerRequestSet();
    if (!set) return E_OUT_OF_MEMORY;
    tDiag d = RequestSetInit(set, servers, &r->requester, r->log);
    if (d != E_OK) {
        delete set;
        return d;
    }
    d = AddReferencedCandidates(set, r, refs, allowAnyServer);
    char *msgId = static_cast<char *>(malloc(RETRIEVE_MSGID_SIZE));
    if (d == E_OK && !msgId) d = E_OUT_OF_MEMORY;
    if (d == E_OK && StrCopyBounded(msgId, r->msgId ? r->msgId : "", RETRIEVE_MSGID_SIZE) < 0) d = E_PATH_TOO_LONG;
    // An article of the index is asked for by its numbers on the servers:
    // without its Message-ID what they send could not be checked.
    if (d == E_OK && refs && refs->server > 0 && !msgId[0]) d = E_NO_MSGID;
    if (d == E_OK) {
        tRetrieval rr = *r;
        rr.msgId = msgId;
        AddAttemptMsgIdCandidates(set, servers, r);
        RequestSetSort(set);
        const int total = set->candidates.used;
        LogPreferenceOrder(set, servers, r);
        RequestSetStart(set);
        d = TryCandidates(set, total, &rr, r);
        FreeUnusedRequests(set);
    }
    RequestSetRelease(set);
    delete set;
    free(msgId);
    return d;
}
