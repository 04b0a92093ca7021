// The posting relay; see post.h.
#include "server/retrieve/post.h"

#include "lib/dynarray.h"
#include "lib/log.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/sockbuf.h"
#include "lib/strings.h"
#include "server/explore/update.h"
#include "server/nntp/clients.h"
#include "server/nntp/session.h"
#include "server/settings/settings.h"
#include "server/upstream/nntp.h"
#include "server/upstream/pool.h"
#include "server/upstream/servers.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

tDiag (*postExploreGroup)(tServer *server, const char *group) = ExploreGroupOnServer;
tPostDelays postDelays;

namespace {

constexpr int POST_GROUP_MAX = 255;         // the posted group kept for the exploration
constexpr int RESPONSE_SIZE = 2048 + 1;     // one answer line of the server with its NUL
constexpr size_t OUTPUT_FLUSH = 64 * 1024;  // gathered output sent without waiting for the reader
constexpr int MAX_READ_FAILURES = 3;        // failed reads of the first answer, before giving up
constexpr int MAX_FAILURES = 5;             // failed reads and unusable first answers in all
constexpr size_t HEADER_STORE_MAX = 1 << 20;  // bytes of header kept before the server is known

// The state of one relay.
struct tRelay {
    tSession *session = nullptr;
    bool isIhave = false;
    const char *verb = "POST";           // the upstream command ("IHAVE" or "POST")
    tDynArray headerStore{};             // owned texts: header lines received before the server is known
    bool inHeader = true;                // header lines are arriving
    bool atLineStart = true;             // the next piece from the reader begins a line
    bool skipping = false;               // dropping a junk header line and its continuation lines
    char postGroup[POST_GROUP_MAX + 1] = {};  // first group of the Newsgroups header, "" when none
    int32_t serverId = 0;
    tServer *server = nullptr;           // referenced while set
    tServerConnection *connection = nullptr;
    int failures = 0;                    // failed attempts at the first exchange
    size_t storedBytes = 0;              // bytes held by headerStore
    std::string output;                  // bytes for the server not sent yet
};

tLog *Log(tRelay *r) { return &r->session->log; }
int ReaderSocket(tRelay *r) { return r->session->conversation.socket; }
tNntp *Conversation(tRelay *r) { return &r->connection->nntp; }

void Answer(tRelay *r, const char *ihaveText, const char *postText) {
    (void)SendAndLog(ReaderSocket(r), r->isIhave ? ihaveText : postText, Log(r));
}

// An answer made of a fixed beginning, a text and an ending ("" for none).
void AnswerWith(tRelay *r, const char *ihaveStart, const char *postStart, const char *text, const char *end) {
    std::string answer = r->isIhave ? ihaveStart : postStart;
    answer += text;
    answer += end;
    (void)SendAndLog(ReaderSocket(r), answer.c_str(), Log(r));
}

// A server's line as the reader gets it: ended by CR LF even when the server
// sent a piece of an overlong line.
std::string TerminatedLine(const char *line) {
    std::string text = line;
    if (text.empty() || text.back() != '\n') text += "\r\n";
    return text;
}

bool IsEmptyLine(const char *line) { return line[0] == '\r' || line[0] == '\n'; }
bool IsContinuation(const char *line) { return line[0] == ' ' || line[0] == '\t'; }

// ---------------------------------------------------------------------------
// Output to the server

// Sends what was gathered. false when the server's socket failed (logged).
bool Flush(tRelay *r) {
    tNntp *nntp = Conversation(r);
    size_t sent = 0;
    while (sent < r->output.size()) {
        size_t chunk = std::min(r->output.size() - sent, (size_t)1 << 20);
        int n = NntpConnected(nntp) ? SendBytes(nntp->sb.socket, r->output.data() + sent, (int)chunk) : -1;
        if (n <= 0) {
            LogMessage(Log(r), "Cannot send the article to %s: %s.\n", r->server->displayName,
                       ProxyErrorText(SockLastError()));
            return false;
        }
        sent += (size_t)n;
        nntp->bytesSent += n;
        r->connection->bytesSent += n;
    }
    r->output.clear();
    return true;
}

bool Put(tRelay *r, const char *bytes, size_t length) {
    r->output.append(bytes, length);
    return r->output.size() < OUTPUT_FLUSH || Flush(r);
}

// A line added from the settings; one that begins with a dot is stuffed, so
// that it cannot end the article.
bool PutAdded(tRelay *r, const char *line, bool addLineEnd) {
    if (line[0] == '.' && !Put(r, ".", 1)) return false;
    return Put(r, line, strlen(line)) && (!addLineEnd || Put(r, "\r\n", 2));
}

void AnswerServerClosed(tRelay *r) {
    Answer(r, "436 transfer failed, server closed connection.\r\n",
           "441 posting failed, server closed connection.\r\n");
}

// Sends every line of lines ("Sending %d %s." logged first; nothing for an
// empty list). false after answering the reader when the server is gone.
bool SendAddedLines(tRelay *r, const tIniStringArray &lines, const char *label, bool addLineEnd) {
    int count = IniStringCount(lines);
    if (count == 0) return true;
    LogMessage(Log(r), "Sending %d %s.\n", count, label);
    for (int i = 0; i < count; i++) {
        if (!PutAdded(r, IniStrings(lines)[i], addLineEnd)) {
            AnswerServerClosed(r);
            return false;
        }
    }
    return true;
}

// The end of the header: added trailing header lines, the empty line, added
// leading body lines.
bool HeaderEnd(tRelay *r) {
    if (!SendAddedLines(r, addPostedHeaderTrailing, "added trailing header lines", true)) return false;
    if (!Put(r, "\r\n", 2)) {
        AnswerServerClosed(r);
        return false;
    }
    if (!SendAddedLines(r, addPostedBodyLeading, "added leading body lines", true)) return false;
    r->inHeader = false;
    r->skipping = false;
    return true;
}

// ---------------------------------------------------------------------------
// Input from the reader

enum { PIECE_GONE = -1, PIECE_SEND_FAILED = -2 };

// Reads the next piece of the reader's input into session->line: a whole
// line with its line feed, or a piece of a longer one. Gathered output goes
// to the server first when the reader's input has to be waited for. Returns
// the length, PIECE_GONE (logged) when the reader went away or the wait
// failed, PIECE_SEND_FAILED when the server's socket failed.
int ReadPiece(tRelay *r, bool *lineStart) {
    tSession *session = r->session;
    if (session->conversation.pos == session->conversation.len) {
        if (r->connection && !r->output.empty() && !Flush(r)) return PIECE_SEND_FAILED;
        LogFlush(Log(r));
    }
    int n = SockBufReadLine(&session->conversation, session->line, SESSION_LINE_SIZE, postDelays.readerSeconds,
                            CancelSocketGet());
    if (n <= 0) {
        LogMessage(Log(r), "Connection closed by client.\n");
        return PIECE_GONE;
    }
    *lineStart = r->atLineStart;
    r->atLineStart = session->line[n - 1] == '\n';
    return n;
}

// A junk header line of a POST, or a continuation line of one, is logged
// and dropped: true when line is to be dropped.
bool DropJunk(tRelay *r, const char *line) {
    if (r->isIhave) return false;
    if (IsJunkHeader(line) || (r->skipping && IsContinuation(line))) {
        LogMessage(Log(r), "Skipping: %s", line);
        r->skipping = true;
        return true;
    }
    r->skipping = false;
    return false;
}

// The first group of a Newsgroups header line, and the server that takes
// postings to it.
void ChooseServer(tRelay *r, const char *line) {
    const char *p = line + strlen("Newsgroups:");
    p += strspn(p, " \t");
    size_t n = strcspn(p, ",\r\n");
    if (n > POST_GROUP_MAX) n = POST_GROUP_MAX;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
    memcpy(r->postGroup, p, n);
    r->postGroup[n] = '\0';
    if (!r->postGroup[0]) return;
    LogMessage(Log(r), "Will update %s immediately.\n", r->postGroup);
    tServer *server = FindPostingServer(r->session->servers, r->postGroup);
    if (server) {
        LogMessage(Log(r), "Server for %s is %s.\n", r->postGroup, server->displayName);
        r->serverId = server->id;
        ServerRelease(server);
    } else {
        LogMessage(Log(r), "Group %s is handled by main.\n", r->postGroup);
    }
}

// Keeps a header line (or a piece of one) until the server is known. A
// header that grows beyond HEADER_STORE_MAX counts as memory running out.
// false after answering the reader.
bool StoreHeaderLine(tRelay *r, const char *line, size_t length) {
    r->storedBytes += length;
    if (r->storedBytes > HEADER_STORE_MAX || DynArrayAddPointerCopy(&r->headerStore, line) != 0) {
        LogMessage(Log(r), "Could not save header line: %s\n", line);
        Answer(r, "436 transfer failed, could not save header line, try again later\r\n",
               "441 posting failed, could not save header line.\r\n");
        return false;
    }
    return true;
}

// Collects header lines until the Newsgroups header or the empty line. false
// when the relay fails (answered, or the reader is gone).
bool CollectHeader(tRelay *r) {
    char *line = r->session->line;
    for (;;) {
        bool start;
        int n = ReadPiece(r, &start);
        if (n < 0) return false;
        if (!start) {
            // The rest of a line longer than the line buffer.
            if (r->skipping) continue;
            if (!StoreHeaderLine(r, line, (size_t)n)) return false;
            LogRaw(Log(r), "%s", line);
            continue;
        }
        if (IsEmptyLine(line)) {
            r->inHeader = false;
            r->skipping = false;
            return true;
        }
        if (DropJunk(r, line)) continue;
        if (!StoreHeaderLine(r, line, (size_t)n)) return false;
        LogMessage(Log(r), "%s", line);
        if (strncasecmp(line, "Newsgroups:", strlen("Newsgroups:")) == 0) {
            ChooseServer(r, line);
            return true;
        }
        if (IsDotLine(line)) {
            Answer(r, "436 transfer failed, missing head/body separation line, try again later.\r\n",
                   "441 posting failed, missing head/body separation line.\r\n");
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// The server

void AnswerNoConnection(tRelay *r) {
    AnswerWith(r, "436 transfer failed, could not (re)connect to server: ",
               "441 posting failed, could not (re)connect to server: ", Conversation(r)->diagText, ".\r\n");
}

// POST or IHAVE until the server accepts, with reconnections after broken
// or unusable answers. true once accepted; false when the relay fails
// (answered unless at a shutdown).
bool InitialExchange(tRelay *r, const std::string &command) {
    tNntp *nntp = Conversation(r);
    const tRequester *requester = &r->session->reader->requester;
    char response[RESPONSE_SIZE];
    char what[32];
    snprintf(what, sizeof what, "%s initial response", r->verb);
    bool tryNow = NntpConnected(nntp);
    for (;;) {
        if (tryNow) {
            bool wasConnected = NntpConnected(nntp);
            int sent = SendCommand(nntp, command.c_str());
            if (sent == E_SHUTDOWN) return false;
            if (sent < 0) {
                LogMessage(nntp->log, "Send failed in %s, %sconnecting.\n", r->verb, wasConnected ? "re" : "");
            } else {
                int n = ReadResponse(nntp, response, sizeof response, postDelays.initialSeconds, what);
                if (n == E_SHUTDOWN) return false;
                if (n < 0) {
                    if (++r->failures > MAX_READ_FAILURES) {
                        CloseAndMarkFailed(nntp, E_POST_EOFS, nullptr);
                        AnswerNoConnection(r);
                        return false;
                    }
                } else {
                    int code = ReplyCode(response);
                    if (code == 340 || code == 335) {
                        LogMessage(Log(r), "Server accepts %s: %s", r->isIhave ? "IHAVE" : "posting",
                                   TerminatedLine(response).c_str());
                        return true;
                    }
                    if (code != 0 && code != 503) {
                        AnswerWith(r, "436 transfer failed: ", "441 posting failed, server replied: ",
                                   TerminatedLine(response).c_str(), "");
                        return false;
                    }
                    response[strcspn(response, "\r\n")] = '\0';
                    LogMessage(nntp->log, "Junk after %s: %s\n", r->verb, response);
                    if (++r->failures > MAX_FAILURES) {
                        QuitAndMarkFailed(nntp, E_POST_EOFS, response);
                        AnswerNoConnection(r);
                        return false;
                    }
                }
            }
        }
        tDiag rc = Reconnect(nntp, -1, CancelSocketGet(), requester);
        if (rc == E_SHUTDOWN) return false;
        if (rc != E_OK) {
            AnswerNoConnection(r);
            return false;
        }
        tryNow = true;
    }
}

// Sends the added leading header lines and the collected header, and the
// end of the header when it came already.
bool SendHeaderStart(tRelay *r) {
    if (!SendAddedLines(r, addPostedHeaderLeading, "added leading header lines", true)) return false;
    int count = r->headerStore.used;
    if (count > 0) {
        LogMessage(Log(r), "Sending %d stored header lines.\n", count);
        for (int i = 0; i < count; i++) {
            const char *line = DynArrayPointer(&r->headerStore, i);
            if (!Put(r, line, strlen(line))) {
                AnswerServerClosed(r);
                return false;
            }
        }
    }
    DynArrayFreePointers(&r->headerStore);
    return r->inHeader || HeaderEnd(r);
}

// The rest of the article as the reader sends it, to its final dot.
bool RelayRest(tRelay *r) {
    char *line = r->session->line;
    for (;;) {
        bool start;
        int n = ReadPiece(r, &start);
        if (n == PIECE_SEND_FAILED) {
            AnswerServerClosed(r);
            return false;
        }
        if (n < 0) return false;
        if (start && r->inHeader) {
            if (IsEmptyLine(line)) {
                if (!HeaderEnd(r)) return false;
                continue;
            }
            if (DropJunk(r, line)) continue;
        } else if (!start && r->inHeader && r->skipping) {
            continue;
        }
        bool end = start && IsDotLine(line);
        if (end) {
            // An article without an empty line still gets its header end, so
            // that added body lines do not join the header.
            if (r->inHeader && !HeaderEnd(r)) return false;
            if (!SendAddedLines(r, addPostedBodyTrailing, "added trailing body lines", true)) return false;
        }
        if (!Put(r, line, (size_t)n)) {
            AnswerServerClosed(r);
            return false;
        }
        if (r->inHeader || logPostedBodies) {
            if (start)
                LogMessage(Log(r), "%s", line);
            else
                LogRaw(Log(r), "%s", line);
        }
        if (!end) continue;
        if (!Flush(r)) {
            AnswerServerClosed(r);
            return false;
        }
        return true;
    }
}

// The server's final answer to the reader. false at a shutdown.
bool FinalAnswer(tRelay *r) {
    tNntp *nntp = Conversation(r);
    char response[RESPONSE_SIZE];
    char what[32];
    snprintf(what, sizeof what, "%s final response", r->verb);
    LogFlush(Log(r));
    int n = ReadResponse(nntp, response, sizeof response, postDelays.finalSeconds, what);
    if (n == E_SHUTDOWN) return false;
    if (n < 0) {
        Answer(r,
               "436 transfer probably failed, server closed connection before providing final status line.\r\n",
               "441 posting probably failed, server closed connection before providing final status line.\r\n");
        NntpCloseSocket(nntp);
        return true;
    }
    (void)SendAndLog(ReaderSocket(r), TerminatedLine(response).c_str(), Log(r));
    // The rest of an overlong line is not read: the connection is not reused.
    if (response[n - 1] != '\n') NntpCloseSocket(nntp);
    return true;
}

// Gives the connection and the server back; with drop, the connection's
// socket is closed first, so that nothing half sent is ever completed.
void Finish(tRelay *r, bool drop) {
    if (r->connection) {
        if (drop) NntpCloseSocket(Conversation(r));
        ReleaseConnection(r->connection, 1);
        r->connection = nullptr;
    }
    ServerRelease(r->server);
    r->server = nullptr;
    DynArrayFreePointers(&r->headerStore);
}

bool Relay(tRelay *r, const std::string &command) {
    tSession *session = r->session;
    r->serverId = session->servers->mainServer;
    DynArrayInit(&r->headerStore, (int)sizeof(char *), 10, DA_DOUBLE);
    if (!CollectHeader(r)) return false;

    r->server = FindServerById(session->servers, r->serverId);
    tDiag rc = r->server ? RequestConnection(r->server, &session->reader->requester, Log(r), -1, CancelSocketGet(),
                                             &r->connection)
                         : E_NO_SUCH_SERVER_NUMBER;
    if (rc != E_OK) {
        r->connection = nullptr;
        if (rc != E_SHUTDOWN)
            AnswerWith(r, "436 transfer failed, could not allocate a server connection: ",
                       "441 posting failed, could not allocate a server connection: ", DiagText(rc), ".\r\n");
        return false;
    }
    if (!InitialExchange(r, command)) return false;
    if (!SendHeaderStart(r) || !RelayRest(r)) return false;
    if (!FinalAnswer(r)) return false;

    if (r->postGroup[0] && postExploreGroup) {
        rc = postExploreGroup(r->server, r->postGroup);
        if (rc != E_OK && rc != E_NONE)
            LogMessage(Log(r), "Could not schedule the exploration of %s: %s.\n", r->postGroup, DiagText(rc));
    }
    return true;
}

}  // namespace

bool IsJunkHeader(const char *line) {
    int count = IniStringCount(junkPostedHeader);
    for (int i = 0; i < count; i++) {
        const char *junk = IniStrings(junkPostedHeader)[i];
        size_t n = strlen(junk);
        if (n > 0 && strncasecmp(line, junk, n) == 0) return true;
    }
    return false;
}

bool RelayPost(tSession *session, bool isIhave, const char *messageIdWord) {
    tLog *log = &session->log;
    int socket = session->conversation.socket;
    if (isIhave && !allowIHAVE) {
        (void)SendAndLog(socket, "437 article rejected - do not try again\r\n", log);
        return true;
    }
    if (isIhave && (!messageIdWord || !messageIdWord[0])) {
        (void)SendAndLog(socket, "501 Bad command use\r\n", log);
        return true;
    }
    if (!session->servers || session->servers->mainServer == 0) {
        (void)SendAndLog(socket,
                         isIhave ? "437 article rejected, no server defined as main.\r\n"
                                 : "440 posting not allowed, no server defined as main.\r\n",
                         log);
        return true;
    }
    // The word lives in the session's line buffer, which the article reuses.
    std::string command = isIhave ? "IHAVE " + std::string(messageIdWord) + "\r\n" : "POST\r\n";
    (void)SendAndLog(socket,
                     isIhave ? "335 send article to be transferred. End with <CR-LF>.<CR-LF>\r\n"
                             : "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n",
                     log);
    tRelay r;
    r.session = session;
    r.isIhave = isIhave;
    r.verb = isIhave ? "IHAVE" : "POST";
    bool ok = Relay(&r, command);
    Finish(&r, !ok);
    return ok;
}
