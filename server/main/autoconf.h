// Auto-configuration: finding the user's news servers on the first start.
//
// When a work directory has no "etc/servers.ini" yet, the preparation of the
// work directory creates it and lets AutoLocateServers fill it with the news
// servers it can find by itself: hosts named "news", "news1" or "news2",
// alone and in each domain of this computer's own name and of the names its
// addresses have, that answer with an NNTP welcome of 200 or 201. Each such
// server becomes a "[server]" section whose comment is its welcome line. A
// built-in table of public news servers follows (WritePublicServers).
//
// Everything is printed on standard output as it happens (no journal is open
// yet); each probe is one line: "[name] name ok, connect ok, service ok" and
// its failing forms. Each candidate name is probed once: the tried set is a
// joined string set (lib/dynarray.h) of the names, separated by blanks.
//
// A shutdown request (Ctrl-C) ends the search at the next step: waits for a
// connection or a welcome are interrupted through the cancellation socket;
// a name or address lookup runs to its end first.
//
// Threading: main thread only, before any run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lib/dynarray.h"

// A row of the built-in table of public news servers: the address (a host,
// possibly followed by ":port") and an optional comment (null for none).
struct tPublicServer {
    const char *url;
    const char *comment;
};

// The public news servers added to every new "etc/servers.ini", ended by a
// row whose url is null.
extern const tPublicServer publicServers[];

// Seconds a probe waits for the TCP connection to a candidate.
constexpr int PROBE_CONNECT_SECONDS = 20;

// Seconds a probe waits for the welcome line.
constexpr int PROBE_WELCOME_SECONDS = 60;

// Probes "news", "news1" and "news2", then the domains of this computer's
// official name (DomainCandidates), then, for each of its first 15 addresses
// but 127.0.0.1 and 10.0.0.10, the domains of the address's name by reverse
// lookup ("[%s] name lookup " and "failed", "nok" for a name without a ".",
// "ok"); an address without such a name gives way to the address one lower
// (last byte not 0), then one higher (last byte not 255). Appends a section
// to file for every candidate that answers 200 or 201. triedSet (elemSize 1)
// receives every name tried. Creates the cancellation socket for the search
// and closes it at the end. Returns 0, or shutdownCode when a shutdown was
// requested (the search ends there).
[[nodiscard]] int AutoLocateServers(FILE *file, tDynArray *triedSet);

// Probes "news", "news1" and "news2" followed by each domain suffix of
// domainName (DomainSuffixes), in this order. Returns 0 or shutdownCode.
[[nodiscard]] int DomainCandidates(const char *domainName, FILE *file, tDynArray *triedSet);

// Probes one candidate, "host" or "host:port" (port 119 by default), unless
// its name is in triedSet already (then 0 at once); adds the name. Prints
// "[host] name " and then "nok" (no address), or "ok, connect " and "failed"
// (no TCP connection), or "ok, service " and "failed" (no welcome line within
// PROBE_WELCOME_SECONDS), "denied" (a welcome other than 200 or 201) or
// "ok". For "ok" file receives "[server]\nurl=%s\ncomment=%s\n\n": the host
// (with ":port" when the port is not 119) and the welcome line without its
// line end, control characters written as blanks. Returns 0, or
// shutdownCode when a shutdown was requested before or during the probe.
[[nodiscard]] int ProbeCandidate(const char *name, FILE *file, tDynArray *triedSet);

// The domains of a host name, in order: for every "." that is followed later
// by another ".", the suffix starting at that "." (a final "." of an absolute
// name is ignored). "pc.dept.example.org" gives ".dept.example.org" and
// ".example.org", never ".org".
std::vector<std::string> DomainSuffixes(const char *name);

// The number of names in a tried set.
int TriedCount(const tDynArray *triedSet);

// Appends a section for each row of publicServers to file:
// "[server]\nurl=%s\n", "comment=%s\n" when the row has one, "\n".
void WritePublicServers(FILE *file);
