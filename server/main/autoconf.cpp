#include "server/main/autoconf.h"

#include "lib/diag.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/sockbuf.h"
#include "lib/sockserver.h"
#include "lib/strings.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The public news servers: text archives of mailing lists and free
// text-only servers that anyone may read. Where one wants a free account,
// its comment says so.
const tPublicServer publicServers[] = {
    // Archives of mailing lists and forums of projects.
    {"news.gmane.io", "gmane.*: archives of thousands of mailing lists, most about free software"},
    {"nntp.lore.kernel.org", "org.kernel.*: the Linux kernel mailing lists"},
    {"news.public-inbox.org", "inbox.comp.*: the git and public-inbox mailing lists"},
    {"nntp.perl.org", "perl.*: the Perl mailing lists"},
    {"news.php.net", "php.*: the PHP mailing lists"},
    {"news.povray.org", "povray.*: the POV-Ray forums"},
    {"news.grc.com", "grc.*: the Gibson Research forums"},
    {"nntp.olduse.net", "net.*, fa.*: the Usenet of the early 1980s, replayed"},
    {"vert.synchro.net", "DOVE-Net and other networks of bulletin board systems"},
    // Free text-only servers.
    {"news.eternal-september.org", "Big 8, alt.* and most text hierarchies; free account needed"},
    {"news.solani.org", "Big 8, de.* and other text hierarchies"},
    {"news.i2pn2.org", "Big 8, alt.* and other text groups, without account"},
    {"freenews.netfront.net", "Big 8 and alt.* text groups, without account"},
    {"news.mixmin.net", "Big 8 and alt.* text groups, without account"},
    {"news.neodome.net", "Big 8 and alt.* text groups"},
    {"news.samoylyk.net", "Big 8 and alt.* text groups"},
    {"paganini.bofh.team", "Big 8 and alt.* text groups, posting without account"},
    {"news.tcpreset.net", "Big 8 and alt.* text groups, posting without account"},
    {"news.novabbs.org", "Big 8 text groups and rocksolid.*"},
    {"news.blueworldhosting.com", "long archive of the Big 8 and alt.* text groups"},
    {"news.albasani.net", "Big 8, de.* and other text hierarchies; free account needed"},
    {"news.dotsrc.org", "Big 8, dk.* and other text hierarchies; free account needed"},
    {"news.alphanet.ch", "ch.*: Swiss groups, and other text hierarchies"},
    {"news.szaf.org", "szaf.* and other text groups"},
    {"news.fysh.org", "Big 8 and uk.* text groups"},
    {nullptr, nullptr},
};

namespace {

constexpr int NNTP_PORT = 119;

// The host names probed alone and in front of every domain.
const char *const candidatePrefixes[] = {"news", "news1", "news2"};

// At most this many of the computer's addresses are looked up.
constexpr int MAX_ADDRESSES = 15;

// Prints text at once: a probe's line grows while it waits.
void Say(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

// The shutdown code, ending the line of a probe that is cut short.
int Interrupted(bool midLine) {
    if (midLine) Say("\n");
    return shutdownCode.load();
}

// Splits "host" or "host:port" into host (size bytes) and port. False when
// the host does not fit or the port is not a number from 1 to 65535.
bool SplitName(const char *name, char *host, size_t size, int *port) {
    const char *colon = strrchr(name, ':');
    size_t length = colon ? (size_t)(colon - name) : strlen(name);
    if (length == 0 || length >= size) return false;
    memcpy(host, name, length);
    host[length] = '\0';
    *port = NNTP_PORT;
    if (!colon) return true;
    char *end = nullptr;
    long value = strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || value < 1 || value > 65535) return false;
    *port = (int)value;
    return true;
}

// The welcome line as a comment: without its line end and trailing blanks,
// every other control character a blank, so that the section stays one line
// per key.
void CleanWelcome(char *line) {
    (void)StrTrimEnd(line);
    for (char *p = line; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f) *p = ' ';
    }
}

// The name of address by reverse lookup, printed as it goes. True when it
// is usable: a name holding a ".".
bool AddressName(uint32_t address, char *name, int size) {
    char text[16];
    printf("[%s] name lookup ", AddressText(address, text));
    fflush(stdout);
    if (ReverseLookup(address, name, size) != 0) {
        Say("failed\n");
        return false;
    }
    if (!strchr(name, '.')) {
        Say("nok\n");
        return false;
    }
    Say("ok\n");
    return true;
}

// The address with its last byte moved by step (network order).
uint32_t Neighbour(uint32_t address, int step) { return htonl(ntohl(address) + (uint32_t)step); }

}  // namespace

std::vector<std::string> DomainSuffixes(const char *name) {
    std::vector<std::string> suffixes;
    std::string text = name ? name : "";
    if (!text.empty() && text.back() == '.') text.pop_back();
    for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1)) {
        if (text.find('.', dot + 1) == std::string::npos) break;
        suffixes.push_back(text.substr(dot));
    }
    return suffixes;
}

int TriedCount(const tDynArray *triedSet) { return CountFields(triedSet, ' '); }

int ProbeCandidate(const char *name, FILE *file, tDynArray *triedSet) {
    // A name the set cannot take (out of memory) is probed all the same.
    if (JoinedSetAdd(triedSet, name, ' ') == 1) return 0;
    if (ShutdownRequested()) return Interrupted(false);

    char host[256];
    int port = NNTP_PORT;
    bool valid = SplitName(name, host, sizeof host, &port);
    printf("[%s] name ", valid ? host : name);
    fflush(stdout);
    uint32_t address;
    if (!valid || Resolve(host, &address, nullptr) != 0) {
        Say("nok\n");
        return 0;
    }
    if (ShutdownRequested()) return Interrupted(true);

    Say("ok, connect ");
    tConnectRequest request;
    memset(&request, 0, sizeof request);
    request.host = host;
    request.port = port;
    request.timeout = PROBE_CONNECT_SECONDS;
    request.cancelSocket = CancelSocketGet();
    int socket = DirectConnect(&request);
    if (socket < 0) {
        Say("failed\n");
        return ShutdownRequested() ? Interrupted(false) : 0;
    }
    if (ShutdownRequested()) {
        SocketClose(socket);
        return Interrupted(true);
    }

    Say("ok, service ");
    tSockBuf reader;
    SockBufInit(&reader, socket);
    char line[512];
    int length = SockBufReadLine(&reader, line, sizeof line, PROBE_WELCOME_SECONDS, CancelSocketGet());
    SocketClose(socket);
    if (length <= 0) {
        Say("failed\n");
        return ShutdownRequested() ? Interrupted(false) : 0;
    }
    int code = ReplyCode(line);
    if (code != 200 && code != 201) {
        Say("denied\n");
        return 0;
    }
    Say("ok\n");
    CleanWelcome(line);
    // A server found on another port keeps it: without it the section would
    // name a port nobody answered on.
    if (port == NNTP_PORT) fprintf(file, "[server]\nurl=%s\ncomment=%s\n\n", host, line);
    else fprintf(file, "[server]\nurl=%s:%d\ncomment=%s\n\n", host, port, line);
    return 0;
}

int DomainCandidates(const char *domainName, FILE *file, tDynArray *triedSet) {
    for (const std::string &suffix : DomainSuffixes(domainName)) {
        for (const char *prefix : candidatePrefixes) {
            std::string candidate = prefix + suffix;
            int rc = ProbeCandidate(candidate.c_str(), file, triedSet);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

namespace {

// The candidates of every step of the search; see AutoLocateServers.
int LocateAll(FILE *file, tDynArray *triedSet) {
    for (const char *prefix : candidatePrefixes) {
        int rc = ProbeCandidate(prefix, file, triedSet);
        if (rc != 0) return rc;
    }

    char name[256];
    if (LocalHostName(name, sizeof name) == 0 && strchr(name, '.')) {
        int rc = DomainCandidates(name, file, triedSet);
        if (rc != 0) return rc;
    }

    uint32_t addresses[MAX_ADDRESSES];
    int count = LocalAddresses(addresses, MAX_ADDRESSES);
    const uint32_t skipped[] = {inet_addr("127.0.0.1"), inet_addr("10.0.0.10")};
    for (int i = 0; i < count; i++) {
        uint32_t address = addresses[i];
        if (address == skipped[0] || address == skipped[1]) continue;
        if (ShutdownRequested()) return Interrupted(false);
        bool usable = AddressName(address, name, sizeof name);
        uint8_t last = (uint8_t)(ntohl(address) & 0xff);
        if (!usable && last != 0) {
            if (ShutdownRequested()) return Interrupted(false);
            usable = AddressName(Neighbour(address, -1), name, sizeof name);
        }
        if (!usable && last != 255) {
            if (ShutdownRequested()) return Interrupted(false);
            usable = AddressName(Neighbour(address, 1), name, sizeof name);
        }
        if (usable) {
            int rc = DomainCandidates(name, file, triedSet);
            if (rc != 0) return rc;
        }
    }
    return ShutdownRequested() ? Interrupted(false) : 0;
}

}  // namespace

int AutoLocateServers(FILE *file, tDynArray *triedSet) {
    // Without a cancellation socket the waits only end at their time limits.
    (void)CancelSocketCreate();
    int rc = LocateAll(file, triedSet);
    CancelSocketClose();
    return rc;
}

void WritePublicServers(FILE *file) {
    for (const tPublicServer *row = publicServers; row->url; row++) {
        fprintf(file, "[server]\nurl=%s\n", row->url);
        if (row->comment) fprintf(file, "comment=%s\n", row->comment);
        fputs("\n", file);
    }
}
