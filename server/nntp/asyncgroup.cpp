/*
 * Serves the "async" pseudo-group from the files in the "async" directory, each named by its
 * handle in hex with ".ok" or ".del" after it. The group answers (LIST, GROUP, LISTGROUP, XGTITLE,
 * web rows) rest on a count, lowest and highest handle gathered by walking that directory.
 * Delivery streams a file to the reader with dot-stuffing and HEAD or BODY filtering, then defers
 * the file's removal to a scheduler task after a complete ARTICLE. Overview lines are built from
 * each file's own header. AsyncGroupConnect stores the queue in shared state and installs or
 * clears the artAsync hooks that the article commands call.
 */
#include "server/nntp/asyncgroup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/socket.h>
#include <cstdint>

#include "lib/dirwalk.h"
#include "lib/files.h"
#include "lib/tasks.h"
#include "lib/wildmatch.h"
#include "server/nntp/artcmds.h"
#include "server/nntp/clients.h"
#include "server/retrieve/async.h"
#include "server/retrieve/direct.h"
#include "server/store/article_data.h"
#include "lib/sendlog.h"
#include "lib/strings.h"

namespace {

// Both ".ok" and ".del" files are members of the group; the null ends the pattern list for
// DirWalk.
const char *const ASYNC_PATTERNS[] = {"*.ok", "*.del", nullptr};

// The handle in the name after the last "/", or 0.
long HandleOf(const char *path) { return strtol(DirWalkName(path), nullptr, 16); }

int CollectHandle(const char *path, void *context) {
    // strtol stops at the ".", so "1a.ok" gives 26; a name without leading hex digits gives 0 and
    // is skipped.
    long handle = HandleOf(path);
    if (handle > 0) ((std::vector<long> *)context)->push_back(handle);
    return 0;
}

// The handles with their paths, in directory order.
struct tAsyncFile {
    long handle;
    std::string path;
};
// Same as CollectHandle but keeps the path, so the overview can open each file in directory order.
int CollectFile(const char *path, void *context) {
    long handle = HandleOf(path);
    if (handle > 0) ((std::vector<tAsyncFile> *)context)->push_back({handle, path});
    return 0;
}

// DirWalk's result is dropped, so a walk that fails just leaves fewer or no handles.
void Collect(std::vector<long> *handles) {
    (void)DirWalk("async", ASYNC_PATTERNS, DW_UNLISTABLE_OK, CollectHandle, handles);
}

// Empty gives count 0, lowest 1, highest 0; handles {5, 3, 9} give count 3, lowest 3, highest 9.
void Summarise(const std::vector<long> &handles, tAsyncGroupSummary *summary) {
    summary->count = (int)handles.size();
    summary->lowest = 1;
    summary->highest = 0;
    for (size_t i = 0; i < handles.size(); i++) {
        if (i == 0 || handles[i] < summary->lowest) summary->lowest = handles[i];
        if (i == 0 || handles[i] > summary->highest) summary->highest = handles[i];
    }
}

}  // namespace

void AsyncGroupSummary(tAsyncGroupSummary *summary) {
    std::vector<long> handles;
    Collect(&handles);
    Summarise(handles, summary);
}

// Writes one answer line for form, and for LISTGROUP adds every handle in decimal, in directory
// order, ending with ".". Returns -1 when formatting or a send fails, else 0.
int AsyncGroupAnswer(int socket, int form, tLog *log) {
    std::vector<long> handles;
    Collect(&handles);
    tAsyncGroupSummary s;
    Summarise(handles, &s);
    char text[1024];
    int n = 0;
    switch (form) {
    case ASYNC_FORM_LIST:
        n = FormatBounded(text, sizeof text, "async %ld %ld y\r\n", s.highest, s.lowest);
        break;
    case ASYNC_FORM_GROUP:
    case ASYNC_FORM_LISTGROUP:
        n = FormatBounded(text, sizeof text, "211 %d %ld %ld async selected\r\n", s.count, s.lowest, s.highest);
        break;
    case ASYNC_FORM_XGTITLE:
        n = FormatBounded(text, sizeof text, "async\tMergator async group\r\n");
        break;
    case ASYNC_FORM_WEB_TABLE:
        // The article figure here is highest - lowest + 1, so handles {3, 9} show 7 and an empty
        // group shows 0.
        n = FormatBounded(text, sizeof text,
                          "<tr><td>&nbsp;</td><td><a href=\"/async.htm\">Articles</a></td><td align=right>%ld</td>"
                          "<td align=right>%ld</td><td align=right>%ld</td><td>async</td><td>&nbsp;</td>"
                          "<td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n",
                          s.highest - s.lowest + 1, s.lowest, s.highest);
        break;
    default:
        n = FormatBounded(text, sizeof text, "<a href=\"/async.htm\"> Articles </a> %ld (%ld-%ld) async<br>\r\n",
                          s.highest - s.lowest + 1, s.lowest, s.highest);
        break;
    }
    if (n < 0 || SendAndLog(socket, text, log) < 0) return -1;
    if (form != ASYNC_FORM_LISTGROUP) return 0;
    std::string numbers;
    for (long handle : handles) {
        numbers += std::to_string(handle);
        numbers += "\r\n";
    }
    numbers += ".\r\n";
    return SendAndLog(socket, numbers.c_str(), log) < 0 ? -1 : 0;
}

namespace {

// Handle 26 with kind "ok" gives "async/1a.ok".
std::string PathOf(long handle, const char *kind) {
    char name[64];
    snprintf(name, sizeof name, "async/%lx.%s", handle, kind);
    return name;
}

// Task callback: removes the ".ok" file when it is there, otherwise the ".del" file.
time_t DeleteLater(void *handle, void *) {
    long h = (long)(intptr_t)handle;
    std::string ok = PathOf(h, "ok");
    if (FileKindOf(ok.c_str()) != FILE_ABSENT)
        (void)FileRemove(ok.c_str());
    else
        (void)FileRemove(PathOf(h, "del").c_str());
    return 0;
}

bool StartsNoCase(const std::string &line, const char *prefix) {
    return strncasecmp(line.c_str(), prefix, strlen(prefix)) == 0;
}

}  // namespace

// Any deletion still pending for this handle is cancelled first, so the file stays while it is
// being read and is only removed if a full ARTICLE reschedules it.
int AsyncDeliver(int socket, long handle, tLog *log, int commandIndex, int dropPathAndXref) {
    (void)TaskCancelMatching(&taskScheduler, DeleteLater, (void *)(intptr_t)handle);
    std::string path = PathOf(handle, "ok");
    if (!FileExists(path.c_str())) path = PathOf(handle, "del");
    FILE *f = FileOpen(path.c_str(), "rb");
    if (!f) {
        // A file that exists but cannot be opened gets 400, a missing one 423; the session goes on
        // either way unless the send fails.
        const char *answer = FileExists(path.c_str()) ? "400 Could not access file\r\n"
                                                      : "423 no such article number in this group\r\n";
        return SendAndLog(socket, answer, log) < 0 ? -1 : 0;
    }
    const tRetrieveCommand &cmd = retrieveCommands[commandIndex];
    char status[256];
    // The status line carries the handle as the number and "<0>" where the Message-ID would be.
    snprintf(status, sizeof status, "%d %ld %s article retrieved - %s\r\n", cmd.code, handle, "<0>", cmd.text);
    bool ok = SendAndLog(socket, status, log) >= 0;
    if (ok && commandIndex != ARTCMD_STAT) {
        std::string out, line;
        bool inHeader = true;
        char buffer[65536];
        size_t n;
        // Sends the buffered output; after one failed send ok stays false and nothing more is
        // sent.
        auto flush = [&]() {
            if (!out.empty() && ok) ok = SendAndLogRaw(socket, out.c_str(), nullptr) >= 0;
            out.clear();
        };
        auto emit = [&](const std::string &l) {
            // l is one line with its end, or the file's last piece without one.
            std::string bare = l;
            while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
            // The first empty line ends the header: HEAD keeps only header lines, BODY only body
            // lines, and the empty separator is kept only for ARTICLE.
            bool wasHeader = inHeader;
            if (inHeader && bare.empty()) inHeader = false;
            if (wasHeader && commandIndex == ARTCMD_BODY) return;
            if (!wasHeader && commandIndex == ARTCMD_HEAD) return;
            if (wasHeader && dropPathAndXref && (StartsNoCase(bare, "Path:") || StartsNoCase(bare, "Xref:"))) return;
            if (wasHeader && !inHeader && commandIndex != ARTCMD_ARTICLE) return;  // the empty line
            // Dot-stuffing: a line starting with "." gets a second one so the reader does not take
            // it for the end.
            if (!bare.empty() && bare[0] == '.') out += '.';
            out += bare;
            out += "\r\n";
            // Flushing near 60000 bytes bounds the memory an article of any size needs.
            if (out.size() > 60000) flush();
        };
        // line carries a piece across reads until its '\n' arrives, so lines split between two
        // freads are joined.
        while (ok && (n = fread(buffer, 1, sizeof buffer, f)) > 0) {
            size_t at = 0;
            while (at < n) {
                const char *nl = (const char *)memchr(buffer + at, '\n', n - at);
                size_t end = nl ? (size_t)(nl - buffer) + 1 : n;
                line.append(buffer + at, end - at);
                at = end;
                if (nl) {
                    emit(line);
                    line.clear();
                }
            }
        }
        // A last piece without a line end is still sent, with CRLF added.
        if (!line.empty()) emit(line);
        if (ferror(f)) ok = false;
        out += ".\r\n";
        flush();
    }
    fclose(f);
    // Only a fully sent ARTICLE leads to deletion; STAT, HEAD, BODY or a failure leave the file in
    // place.
    if (!ok || commandIndex != ARTCMD_ARTICLE) {
        if (log) LogMessage(log, "Article %lx not deleted from async directory.\n", handle);
        return ok ? 0 : -1;
    }
    char description[64];
    snprintf(description, sizeof description, "Article %lx", handle);
    // When the task cannot be scheduled (result below 1) the file is removed at once.
    if (TaskSchedule(&taskScheduler, DeleteLater, (void *)(intptr_t)handle, nullptr,
                     time(nullptr) + asyncDelays.deferredDeletion, &taskCategories[TC_DFERDEL], description, 0) < 1) {
        if (log) LogMessage(log, "Article %lx deletion could not be postponed, deleting now.\n", handle);
        (void)DeleteLater((void *)(intptr_t)handle, nullptr);
    }
    return 0;
}

// Reads each file's header up to its first empty line and sends all lines in one write; the
// terminating "." is not sent here.
int AsyncOverview(int socket, tLog *log, int headerIndex, const char *pattern) {
    std::vector<tAsyncFile> files;
    (void)DirWalk("async", ASYNC_PATTERNS, DW_UNLISTABLE_OK, CollectFile, &files);
    tHeaderFields *fields = new (std::nothrow) tHeaderFields;
    if (!fields) return E_OUT_OF_MEMORY;
    int result = E_OK;
    std::string out;
    for (const tAsyncFile &file : files) {
        FILE *f = FileOpen(file.path.c_str(), "rb");
        if (!f) {
            if (FileExists(file.path.c_str())) {
                // A file that exists but cannot be opened stops the listing; a file gone since the
                // walk is just skipped.
                result = E_OUT_OF_FILES;
                break;
            }
            continue;
        }
        HeaderFieldsReset(fields);
        char line[8192];
        // fgets reads at most 8191 characters, so a longer header line arrives in pieces.
        while (fgets(line, sizeof line, f)) {
            if (line[0] == '\r' || line[0] == '\n') break;
            HeaderFieldsCollect(fields, line);
        }
        fseek(f, 0, SEEK_END);
        long size = ftell(f);
        fclose(f);
        // Without Bytes or Lines fields the file size stands in and lines are estimated as bytes /
        // 50, e.g. 5000 bytes give 100.
        if (fields->bytes < 0) fields->bytes = size;
        if (fields->lines < 0) fields->lines = fields->bytes / 50;
        // Files whose Message-ID does not start with "<" are left out of every listing.
        if (fields->msgId[0] != '<') continue;
        char msgId[1100];
        // Handle 26 with "<abc@x>" gives "</mg26/abc@x>", the form ARTICLE accepts back.
        snprintf(msgId, sizeof msgId, "</mg%ld/%s", file.handle, fields->msgId + 1);
        char number[64];
        const char *value = nullptr;
        switch (headerIndex) {
        case OVH_SUBJECT:
        case OVH_MGSUBJECT: value = fields->subject; break;
        case OVH_FROM: value = fields->from; break;
        case OVH_DATE: value = fields->date; break;
        case OVH_MESSAGE_ID: value = msgId; break;
        case OVH_REFERENCES: value = fields->references; break;
        case OVH_BYTES: snprintf(number, sizeof number, "%ld", fields->bytes), value = number; break;
        case OVH_LINES: snprintf(number, sizeof number, "%ld", fields->lines), value = number; break;
        case OVH_MGSERVREFS: snprintf(number, sizeof number, "local:%ld", file.handle), value = number; break;
        // XREF skips every file, so that listing is always empty.
        case OVH_XREF: continue;
        default: break;
        }
        // For XOVER and unknown headers value stays null, so the pattern is not applied.
        if (pattern && value && !WildMatch(value, pattern, 0)) continue;
        char text[8192];
        if (headerIndex == OVH_XOVER)
            snprintf(text, sizeof text, "%ld\t%s\t%s\t%s\t%s\t%s\t%ld\t%ld\r\n", file.handle, fields->subject,
                     fields->from, fields->date, msgId, fields->references, fields->bytes, fields->lines);
        else
            snprintf(text, sizeof text, "%ld\t%s\r\n", file.handle, value ? value : "");
        out += text;
    }
    delete fields;
    // A send failure is reported only when no earlier failure was recorded.
    if (!out.empty() && SendAndLog(socket, out.c_str(), log) < 0 && result == E_OK) result = E_CLIENT_DISCONNECTED;
    return result;
}

namespace {

// Set only by AsyncGroupConnect; the hooks schedule nothing while it is null.
tAsyncQueue *connectedQueue = nullptr;

// 0 tells the article commands the article was not scheduled.
long ScheduleHook(const char *groupName, long number, const char *msgId, long bytes, const char *subject) {
    return connectedQueue ? AsyncSchedule(connectedQueue, groupName, number, msgId, bytes, subject) : 0;
}

int DeliverHook(tSession *session, long number, int commandIndex, int dropPathAndXref) {
    return AsyncDeliver(session->conversation.socket, number, &session->log, commandIndex, dropPathAndXref);
}

tDiag ListHook(tSession *session, int headerIndex, const char *pattern) {
    int d = AsyncOverview(session->conversation.socket, &session->log, headerIndex, pattern);
    // A file that cannot be opened ends the connection instead of the final ".".
    if (d == E_OUT_OF_FILES) shutdown(session->conversation.socket, SHUT_RDWR);
    return d;
}

}  // namespace

// A null queue clears all three hooks together with the stored queue.
void AsyncGroupConnect(tAsyncQueue *queue) {
    connectedQueue = queue;
    artAsyncSchedule = queue ? ScheduleHook : nullptr;
    artAsyncDeliver = queue ? DeliverHook : nullptr;
    artAsyncList = queue ? ListHook : nullptr;
}
