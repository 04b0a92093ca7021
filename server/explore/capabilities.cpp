// Learning an upstream server's CAPABILITIES.
#include "server/explore/capabilities.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "lib/log.h"
#include "lib/sock.h"
#include "server/explore/overview.h"
#include "server/upstream/nntp.h"
#include "server/upstream/servers.h"

namespace {

constexpr int CAPS_LINES_MAX = 1000;  // lines of an answer read at most
constexpr int CAPS_SECONDS = 60;      // wait for each line

// The bits promised by one capability line.
uint32_t LineBits(char *line) {
    uint32_t bits = 0;
    char *save = nullptr;
    // strtok_r cuts the line in place; the first word names the capability, compared without
    // regard to case.
    char *word = strtok_r(line, " \t\r\n", &save);
    if (!word) return 0;
    if (strcasecmp(word, "OVER") == 0) return SF_CAPS_OVER;
    if (strcasecmp(word, "HDR") == 0) return SF_CAPS_HDR;
    // Only LIST looks at further words: "LIST ACTIVE NEWSGROUPS" gives SF_CAPS_LIST_ACTIVE, and
    // "LIST NEWSGROUPS" gives nothing.
    if (strcasecmp(word, "LIST") == 0)
        while ((word = strtok_r(nullptr, " \t\r\n", &save)))
            if (strcasecmp(word, "ACTIVE") == 0) bits |= SF_CAPS_LIST_ACTIVE;
    return bits;
}

}  // namespace

tDiag LearnCapabilities(tNntp *nntp, tLog *log) {
    tServer *server = nntp->server;
    // fetch_or sets the asked bit and returns the old flags in one atomic step, so one caller per
    // run sends the command even when explorations overlap; a failed attempt is not retried
    // either.
    if (server->flags.fetch_or(SF_CAPS_ASKED) & SF_CAPS_ASKED) return E_OK;
    char line[1024];
    int n = SendCommand(nntp, "CAPABILITIES\r\n");
    if (n < 0) return n;
    n = ReadResponse(nntp, line, sizeof line, CAPS_SECONDS, "CAPABILITIES response");
    if (n < 0) return n;
    // Any answer other than 101 is logged without its line end and treated as no capabilities.
    if (strncmp(line, "101", 3) != 0) {
        line[strcspn(line, "\r\n")] = 0;
        LogMessage(log, "No CAPABILITIES: %s\n", line);
        return E_OK;
    }
    uint32_t bits = 0;
    tNntpLines reader{nntp, CancelSocketGet(), line, (int)sizeof line};
    for (int i = 0;; i++) {
        // An answer of a thousand lines is abandoned and none of its bits are kept.
        if (i == CAPS_LINES_MAX) {
            NntpAbandonAnswer(nntp);
            LogMessage(log, "CAPABILITIES answer longer than %d lines; not used.\n", CAPS_LINES_MAX);
            return E_OK;
        }
        n = NntpReadDataLine(&reader, CAPS_SECONDS, "CAPABILITIES line");
        if (n < 0) return n;
        if (n == 0) break;
        bits |= LineBits(line);
    }
    // Bits are only added; a server's flags never lose a capability here.
    server->flags.fetch_or(bits);
    // OVER also sets the two overview habits that exploration would otherwise have to learn by
    // trying.
    if (bits & SF_CAPS_OVER) server->flags.fetch_or(SF_XOVER_USE_ONE | SF_XOVER_OPEN_RETURNS_MANY);
    if (bits & SF_CAPS_LIST_ACTIVE) server->flags.fetch_and(~SF_NO_LIST_ACTIVE);
    LogMessage(log, "CAPABILITIES promise:%s%s%s%s\n", bits & SF_CAPS_OVER ? " OVER" : "",
               bits & SF_CAPS_HDR ? " HDR" : "", bits & SF_CAPS_LIST_ACTIVE ? " LIST ACTIVE" : "",
               bits ? "" : " nothing used here");
    return E_OK;
}
