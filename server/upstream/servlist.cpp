// The server list: references, iteration, look-ups, option letters, the
// results log and proxy selection.
#include "server/upstream/servers.h"

#include "lib/files.h"
#include "lib/panic.h"
#include "lib/strings.h"
#include "lib/wildmatch.h"
#include "server/settings/settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// True when an option bit asks to skip this server: SERVERS_SKIP_DISABLED skips disabled servers,
// and SERVERS_SKIP_NO_RETRIEVE skips servers with retrieveArticles off. With options 0, no server
// is skipped.
bool Skipped(const tServer *server, int options) {
    return ((options & SERVERS_SKIP_DISABLED) && server->disabled) ||
           ((options & SERVERS_SKIP_NO_RETRIEVE) && !server->retrieveArticles);
}

// REQUIRES: servers->lock held. The first server from index on that the
// options do not skip, referenced; or null.
tServer *RefFrom(tServers *servers, int index, int options) {
    // The index may equal ServerCount, which ServersNext passes when it cannot find its current
    // server. The loop then does not run and null comes back, which ends the iteration.
    for (int i = index; i < ServerCount(servers); i++) {
        tServer *server = ServerAt(servers, i);
        if (Skipped(server, options)) continue;
        // The caller now owns one reference. It must drop it with ServerRelease, or pass the
        // server to ServersNext, which drops it.
        server->users++;
        return server;
    }
    return nullptr;
}

// REQUIRES: servers->lock held.
void Unref(tServer *server) {
    // A release without a matching reference would make the count negative, so it is caught here.
    MG_ASSERT(server->users > 0);
    server->users--;
}

}  // namespace

// Takes no lock itself. Every caller in this document holds servers->lock, so the count cannot
// change during a loop.
int ServerCount(const tServers *servers) { return servers->serverOps.instances.used; }

// There is no bounds check: index must lie in [0, ServerCount) while the lock is held.
tServer *ServerAt(const tServers *servers, int index) {
    return static_cast<tServer **>(servers->serverOps.instances.buf)[index];
}

void ServerRef(tServer *server) {
    // The server's own list lock guards users, the same lock RefFrom and Unref rely on.
    std::lock_guard<std::mutex> guard(server->servers->lock);
    server->users++;
}

void ServerRelease(tServer *server) {
    // A null argument is ignored, so results of the look-ups, which may be null, can be released
    // without a check.
    if (!server) return;
    std::lock_guard<std::mutex> guard(server->servers->lock);
    Unref(server);
}

tServer *ServersFirst(tServers *servers, int options) {
    std::lock_guard<std::mutex> guard(servers->lock);
    // Starts the walk at index 0. Continue it with ServersNext, passing the same options.
    return RefFrom(servers, 0, options);
}

tServer *ServersNext(tServers *servers, tServer *current, int options) {
    std::lock_guard<std::mutex> guard(servers->lock);
    // The default of ServerCount means a current that is null, or no longer in the list, ends the
    // walk instead of restarting it.
    int index = ServerCount(servers);
    for (int i = 0; i < ServerCount(servers); i++)
        if (ServerAt(servers, i) == current) {
            index = i + 1;
            break;
        }
    // The reference held on current is dropped here, under the same lock as the search. The caller
    // must not release current again after calling ServersNext.
    if (current) Unref(current);
    return RefFrom(servers, index, options);
}

tServer *FindServerByIdWith(tServers *servers, int32_t id, int options) {
    // An id of 0 never matches. It returns null without taking the lock.
    if (id == 0) return nullptr;
    std::lock_guard<std::mutex> guard(servers->lock);
    for (int i = 0; i < ServerCount(servers); i++) {
        tServer *server = ServerAt(servers, i);
        if (server->id != id) continue;
        // The search stops at the first server carrying the id. If the options skip that server,
        // the result is null even when a later entry has the same id.
        if (Skipped(server, options)) return nullptr;
        server->users++;
        return server;
    }
    return nullptr;
}

// Applies no skip options, so disabled servers are found too.
tServer *FindServerById(tServers *servers, int32_t id) { return FindServerByIdWith(servers, id, 0); }

// Returns an id or a negative error code, not a referenced server, so nothing has to be released
// afterwards.
int32_t FindServerByName(tServers *servers, const char *text) {
    // Empty text is not taken as a number. It falls through to the substring search, where strstr
    // matches every displayName. One named server then yields its id, and two or more yield
    // E_AMBIGUOUS_SERVER.
    bool digits = *text != '\0';
    for (const char *p = text; *p; p++)
        if (!isdigit((unsigned char)*p)) digits = false;
    std::lock_guard<std::mutex> guard(servers->lock);
    if (digits) {
        // All the characters are digits, so the whole text is parsed. For example, "12" is
        // compared against each server's id.
        long id = strtol(text, nullptr, 10);
        for (int i = 0; i < ServerCount(servers); i++)
            if (ServerAt(servers, i)->id == id) return (int32_t)id;
        return E_NO_SUCH_SERVER_NUMBER;
    }
    int32_t found = 0;
    for (int i = 0; i < ServerCount(servers); i++) {
        const tServer *server = ServerAt(servers, i);
        if (!server->displayName || !strstr(server->displayName, text)) continue;
        // A second server whose name contains the text makes the answer ambiguous. For example,
        // "news" found in two display names gives E_AMBIGUOUS_SERVER.
        if (found) return E_AMBIGUOUS_SERVER;
        found = server->id;
    }
    return found ? found : E_NO_SUCH_SERVER_NAME;
}

// Returns the first enabled server, in list order, with any postingGroup pattern matching the
// group. The server comes back referenced.
tServer *FindPostingServer(tServers *servers, const char *group) {
    std::lock_guard<std::mutex> guard(servers->lock);
    for (int i = 0; i < ServerCount(servers); i++) {
        tServer *server = ServerAt(servers, i);
        if (server->disabled) continue;
        for (int k = 0; k < IniStringCount(server->postingGroup); k++) {
            if (!WildMatch(group, IniStrings(server->postingGroup)[k], 0)) continue;
            server->users++;
            return server;
        }
    }
    return nullptr;
}

tDiag ForEachServer(tServers *servers, tServerFn fn, void *data) {
    for (tServer *server = ServersFirst(servers, SERVERS_SKIP_DISABLED); server;
         server = ServersNext(servers, server, SERVERS_SKIP_DISABLED)) {
        // fn must not release the server: ServersNext drops that reference when it moves on.
        tDiag rc = fn(servers, server, data);
        if (rc < 0) {
            LogMessage(servers->log, "Server %s failed: %s.\n", server->displayName, DiagText(rc));
            // Leaving early skips ServersNext, so the reference it would have dropped is released
            // here.
            ServerRelease(server);
            return rc;
        }
    }
    return E_OK;
}

// ---------------------------------------------------------------------------
// Names and option letters
// ---------------------------------------------------------------------------

int ShortenHost(const char *host, char *out, int size) {
    // A null host is copied as an empty string. It returns -1 when the host does not fit in size
    // bytes.
    if (StrCopyBounded(out, host ? host : "", size) < 0) return -1;
    // Only the first occurrence of each word is removed. For example, "news.example.com" loses
    // ".com", then "news", leaving ".example"; the dot pass turns that into "example" and returns
    // 7.
    for (const char *word : {".com", ".edu", ".net", ".org", "news"}) {
        char *at = strstr(out, word);
        if (at) memmove(at, at + strlen(word), strlen(at + strlen(word)) + 1);
    }
    char *w = out;
    // Compacts the buffer in place, dropping every remaining dot. The result is the new length.
    for (const char *r = out; *r; r++)
        if (*r != '.') *w++ = *r;
    *w = '\0';
    return (int)(w - out);
}

namespace {

// Appends items to a fixed buffer, keeping it terminated after each item. Once an item does not
// fit, no later item is written, so the output is always a whole-item prefix of the full list.
struct tFlagWriter {
    char *out;
    int size;
    int length = 0;
    bool full = false;  // an item did not fit: nothing more is written

    void Add(const char *item) {
        if (full) return;
        int n = (int)strlen(item);
        // The +1 leaves room for the terminator. For example, with size 4 and length 2, the item
        // "c10" (n=3) needs 6 bytes, so writing stops.
        if (length + n + 1 > size) {
            full = true;
            return;
        }
        // Copies the terminator as well, so out is a valid string after each Add.
        memcpy(out + length, item, (size_t)n + 1);
        length += n;
    }
    void Add(bool on, const char *item) {
        if (on) Add(item);
    }
    void AddNumber(const char *letter, int value) {
        // A zero value writes nothing. Negative values are written with their sign, for example
        // "R-2".
        if (value == 0) return;
        char item[24];
        snprintf(item, sizeof item, "%s%d", letter, value);
        Add(item);
    }
};

}  // namespace

// Writes the option letters in a fixed order and returns the length written. When an item does not
// fit, the output is cut short without an error. With full set, it also writes g, l, N, o and P.
// AppendResultLine passes 0 and writes the g, l and o settings as lists instead.
int ServerFlagsString(const tServer *server, char *output, int size, int full) {
    // With no room, output is left untouched, not even terminated.
    if (size <= 0) return 0;
    output[0] = '\0';
    tFlagWriter w{output, size};
    uint32_t flags = server->flags;
    w.Add(server->keepAlive, "A");
    w.Add(server->attemptMsgId, "a");
    w.Add(server->groupBeforeMsgId, "B");
    w.Add(server->background, "b");
    w.Add(server->closeOnListOk, "C");
    w.AddNumber("c", server->cost);
    w.Add(server->reuseForAsync, "D");
    w.Add(server->xoverOnEmpty, "E");
    w.Add(server->useFakes, "F");
    w.Add(server->xgTitleBroken, "G");
    w.Add(full && IniStringCount(server->ignoreGroup) > 0, "g");
    w.Add(server->emulateXoverUsingHead, "H");
    // The reference count is shown only in verbose mode.
    if (verbose) w.AddNumber("h", server->users);
    w.Add(server->truncAfterMsgId, "I");
    w.Add(server->ignoreLoginFailure, "i");
    w.Add(server->listPreferred, "L");
    w.Add(full && IniStringCount(server->listgroupGroup) > 0, "l");
    w.Add(server->msgIdIfNbFails, "M");
    w.Add(server->main, "m");
    w.Add(full && (flags & SF_WELCOME_201), "N");
    w.Add(server->blindLogin, "n");
    w.Add(server->listgroupDoesNotSetGroup, "O");
    w.Add(full && server->privateProxy.array.used > 0, "o");
    w.Add(full && (flags & SF_WELCOME_200), "P");
    w.AddNumber("R", server->adjustMaxConnections);
    w.Add(server->isSlow, "S");
    w.Add(server->extraTime, "T");
    w.AddNumber("t", server->category);
    w.Add(server->explore, "U");
    w.AddNumber("X", server->extraConnectTime);
    w.Add(server->emulateXoverUsingXhdr, "x");
    w.AddNumber("k", server->maxUnusedSecs);
    w.AddNumber("y", server->daysTooOld);
    return w.length;
}

// ---------------------------------------------------------------------------
// Results log
// ---------------------------------------------------------------------------

namespace {

// The bound counts the terminator, so a results line holds at most 1023 characters.
constexpr int RESULT_LINE = 1024;

// Appends text to line (RESULT_LINE bytes); false when it does not fit.
bool Put(std::string &line, const char *text) {
    // The +1 matches a C buffer of RESULT_LINE bytes. Text that would reach 1024 characters is
    // refused, and line stays as it was.
    if (line.size() + strlen(text) + 1 > (size_t)RESULT_LINE) return false;
    line += text;
    return true;
}

bool PutList(std::string &line, const char *opening, const tIniStringArray &list) {
    int n = IniStringCount(list);
    // An empty list writes nothing, not even the opening, and counts as success.
    if (n == 0) return true;
    bool ok = Put(line, opening);
    // Items are separated by single spaces, as in "g(alt.* comp.*)". Each Put runs only if the
    // previous one succeeded.
    for (int i = 0; ok && i < n; i++) ok = (i == 0 || Put(line, " ")) && Put(line, IniStrings(list)[i]);
    return ok && Put(line, ")");
}

}  // namespace

namespace {

// Formats url for the results file: everything but the password, which
// stays in etc/servers.ini.
int FormatWithoutPassword(const tUrl *url, char *buffer, size_t length, int implicitScheme) {
    // Only the copy loses its password pointer, so the caller's URL keeps its password.
    tUrl shown = *url;
    shown.password = nullptr;
    return UrlFormat(&shown, buffer, length, implicitScheme, 0);
}

}  // namespace

void AppendResultLine(tServers *servers, tServer *server, const char *text) {
    tLog *log = servers->log;
    std::lock_guard<std::mutex> guard(servers->resultsLock);
    // A nonzero FileStat is taken to mean the file does not exist yet. The proxy and proxychain
    // header is then written only by the append that creates the file.
    bool isNew = FileStat(servers->resultsPath, nullptr) != 0;

    std::string header;
    char url[RESULT_LINE];
    if (isNew) {
        for (int i = 0; i < servers->proxies.array.used; i++) {
            const tUrl *proxy = static_cast<const tUrl *>(servers->proxies.array.buf) + i;
            // Proxies without a scheme are left out of the header.
            if (proxy->scheme == URL_NONE_GIVEN) continue;
            // A URL that cannot be formatted abandons the whole append, so nothing is written.
            if (FormatWithoutPassword(proxy, url, sizeof url, -1) < 0) {
                LogMessage(log, "Could not format proxy URL: %s.\n", SockErrorText(SockLastError()));
                return;
            }
            header += "proxy ";
            header += url;
            header += "\n";
        }
        for (int j = 0; j < servers->chainOps.instances.used; j++) {
            // Chains with fewer than two groups are skipped. Only the first two groups of each
            // chain are recorded.
            const tProxyChain *chain = static_cast<const tProxyChain *>(IniInstance(&servers->sections[2], j));
            const int32_t *groups = static_cast<const int32_t *>(chain->proxyGroup.array.buf);
            if (chain->proxyGroup.array.used < 2) continue;
            header += "proxychain " + std::to_string(groups[0]) + " " + std::to_string(groups[1]) + "\n";
        }
    }

    std::string line;
    if (FormatWithoutPassword(&server->url, url, sizeof url, URL_NEWS) < 0) {
        LogMessage(log, "Could not format server URL: %s.\n", SockErrorText(SockLastError()));
        return;
    }
    char options[64];
    ServerFlagsString(server, options, sizeof options, 0);
    bool ok = Put(line, url);
    // A separating space is written when option letters or group lists follow the URL.
    if (ok && (options[0] || IniStringCount(server->ignoreGroup) > 0 || IniStringCount(server->listgroupGroup) > 0))
        ok = Put(line, " ");
    if (ok) ok = Put(line, options);
    int privateCount = server->privateProxy.array.used;
    if (ok && privateCount > 0) {
        ok = Put(line, "o(");
        for (int i = 0; ok && i < privateCount; i++) {
            const tUrl *proxy = static_cast<const tUrl *>(server->privateProxy.array.buf) + i;
            if (FormatWithoutPassword(proxy, url, sizeof url, -1) < 0) {
                LogMessage(log, "Could not format proxy URL: %s.\n", SockErrorText(SockLastError()));
                return;
            }
            // Private proxies are space-separated inside o(...), after the option letters.
            ok = (i == 0 || Put(line, " ")) && Put(line, url);
        }
        ok = ok && Put(line, ")");
    }
    // The field order is URL, letters, o(...), g(...), l(...), then the dated tail.
    ok = ok && PutList(line, "g(", server->ignoreGroup) && PutList(line, "l(", server->listgroupGroup);

    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    char when[64];
    snprintf(when, sizeof when, "%d/%02d/%02d %d:%02d", tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday,
             tmNow.tm_hour, tmNow.tm_min);
    // A server without dynamic state reports E_NONE.
    tDiag diag = server->dynamic ? server->dynamic->lastExploreDiag : E_NONE;
    const char *message = DiagText(diag);
    char tail[RESULT_LINE];
    // The caller's text is added in parentheses only on a non-OK result, and only when it differs
    // from the diagnostic's own message.
    if (diag != E_OK && text && strcmp(text, message) != 0)
        snprintf(tail, sizeof tail, "\t# %s: %s (%s)\n", when, message, text);
    else
        snprintf(tail, sizeof tail, "\t# %s: %s\n", when, message);
    // The whole line, tail included, must fit in RESULT_LINE. Otherwise neither the header nor the
    // line is written.
    ok = ok && Put(line, tail);
    if (!ok) {
        LogMessage(log, "Result line for %s is too long.\n", server->displayName);
        return;
    }

    // Header and line go out in one open and append under resultsLock. Appends made through this
    // lock therefore do not interleave.
    FILE *file = FileOpen(servers->resultsPath, "a");
    if (!file) {
        LogMessage(log, "Could not open %s: %s.\n", servers->resultsPath, strerror(errno));
        return;
    }
    fputs(header.c_str(), file);
    fputs(line.c_str(), file);
    // Output is buffered, so write errors may show up only at fclose.
    if (fclose(file) != 0) LogMessage(log, "Could not write %s: %s.\n", servers->resultsPath, strerror(errno));
}

// ---------------------------------------------------------------------------
// Proxies of a server
// ---------------------------------------------------------------------------

tUrl *ServerProxyAt(const tServers *servers, const tServer *server, int j, tUrl hops[2]) {
    // Returns hops, filled in with the j-th proxy of the server, or null when there is none.
    // Servers with private proxies use only those. Otherwise the j-th shared proxy in the server's
    // proxyGroup is used. hops is caller storage, and hops[0].next points into it.
    if (j < 0) return nullptr;
    const tUrl *proxy = nullptr;
    if (server->privateProxy.array.used > 0) {
        if (j >= server->privateProxy.array.used) return nullptr;
        proxy = static_cast<const tUrl *>(server->privateProxy.array.buf) + j;
    } else {
        int seen = 0;
        for (int i = 0; i < servers->proxies.array.used && !proxy; i++) {
            const tUrl *p = static_cast<const tUrl *>(servers->proxies.array.buf) + i;
            // Counts only the proxies in the server's group. For example, j=1 picks the second
            // proxy of that group in list order.
            if (p->proxyGroup == server->url.proxyGroup && seen++ == j) proxy = p;
        }
        if (!proxy) return nullptr;
    }
    hops[0] = *proxy;
    hops[0].next = nullptr;
    hops[1] = tUrl{};
    // Private proxies are never chained, so they always form a single hop.
    if (server->privateProxy.array.used > 0) return hops;
    // A chain pairs the proxy with the first proxy of its second group. Only
    // these two hops are linked, so chains that name each other never form a
    // cycle.
    for (int k = 0; k < servers->chainOps.instances.used; k++) {
        const tProxyChain *chain = static_cast<const tProxyChain *>(IniInstance(&servers->sections[2], k));
        const int32_t *groups = static_cast<const int32_t *>(chain->proxyGroup.array.buf);
        // Only a chain with exactly two groups, whose first group is the server's, is used.
        if (chain->proxyGroup.array.used != 2 || groups[0] != server->url.proxyGroup) continue;
        for (int i = 0; i < servers->proxies.array.used; i++) {
            const tUrl *p = static_cast<const tUrl *>(servers->proxies.array.buf) + i;
            if (p->proxyGroup != groups[1]) continue;
            hops[1] = *p;
            hops[1].next = nullptr;
            hops[0].next = &hops[1];
            break;
        }
        // Only the first matching chain is used. If its second group has no proxy, the result
        // stays a single hop.
        break;
    }
    return hops;
}
