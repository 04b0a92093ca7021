// The pieces of the first start's server search: the domains of a name, one
// probe against the scriptable fake server on loopback (candidates written
// as "127.0.0.1:port", so no name is looked up), and the public table. The
// whole search runs in a network of its own in autoconf_test.py.
#include "server/main/autoconf.h"

#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/url.h"
#include "tests/support/fakenntp.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A probe's console line and what it wrote to the file.
struct tProbe {
    int rc;
    std::string console;
    std::string file;
};

// The whole text of the file at path ("" when there is none).
std::string ReadAll(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// Probes name with standard output going to the file consolePath, which
// another thread may read while the probe runs.
tProbe Probe(const std::string &name, tDynArray *tried, const std::string &consolePath) {
    FILE *file = tmpfile();
    EXPECT_NE(file, nullptr);
    int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(console, 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(console, STDOUT_FILENO);
    tProbe p;
    p.rc = ProbeCandidate(name.c_str(), file, tried);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(console);
    p.console = ReadAll(consolePath);
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) p.file.append(buf, n);
    fclose(file);
    return p;
}

tProbe Probe(const std::string &name, tDynArray *tried) {
    char path[] = "/tmp/mgprobe-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    tProbe p = Probe(name, tried, path);
    unlink(path);
    return p;
}

// An empty tried set that frees itself.
struct tTried {
    tDynArray set;
    tTried() { DynArrayInit(&set, 1, 64, DA_DOUBLE); }
    ~tTried() { DynArrayFree(&set); }
};

// A loopback port where nobody listens.
int ClosedPort() {
    int port = 0;
    int s = TcpSocket(&port, nullptr);
    EXPECT_GE(s, 0);
    SocketClose(s);
    return port;
}

}  // namespace

TEST(AutoConfiguration, DomainsAreTheSuffixesWithAtLeastTwoLabels) {
    struct {
        const char *name;
        std::vector<std::string> domains;
    } cases[] = {
        {"pc.dept.example.org", {".dept.example.org", ".example.org"}},
        {"host.example.org", {".example.org"}},
        {"host.example.org.", {".example.org"}},   // an absolute name never gives ".org."
        {"example.org", {}},
        {"localhost", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DomainSuffixes(c.name), c.domains);
    }
}

TEST(AutoConfiguration, ProbeTellsEachOutcomeAndWritesOnlyServersThatWelcome) {
    struct {
        const char *welcome;
        const char *result;   // end of the console line
        const char *comment;  // null: nothing written
    } cases[] = {
        {"200 news.example.org ready (posting ok)", "ok", "200 news.example.org ready (posting ok)"},
        {"201 read only", "ok", "201 read only"},
        {"502 access denied", "denied", nullptr},
        {"400 too busy", "denied", nullptr},
        {"200-continued", "denied", nullptr},
        {"<close>", "failed", nullptr},
        // Control characters would break the section's lines.
        {"200 a\rb\tc", "ok", "200 a b c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.welcome);
        tFakeNntp server({c.welcome});
        tTried tried;
        std::string name = "127.0.0.1:" + std::to_string(server.port());
        tProbe p = Probe(name, &tried.set);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.console, std::string("[127.0.0.1] name ok, connect ok, service ") + c.result + "\n");
        // A server on another port than 119 keeps its port.
        EXPECT_EQ(p.file, c.comment ? "[server]\nurl=" + name + "\ncomment=" + c.comment + "\n\n" : "");
    }
}

TEST(AutoConfiguration, RefusedConnectionAndUnusableNamesWriteNothing) {
    tTried tried;
    std::string refused = "127.0.0.1:" + std::to_string(ClosedPort());
    tProbe p = Probe(refused, &tried.set);
    EXPECT_EQ(p.console, "[127.0.0.1] name ok, connect failed\n");
    EXPECT_EQ(p.file, "");
    for (const char *bad : {"127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:x"}) {
        SCOPED_TRACE(bad);
        p = Probe(bad, &tried.set);
        EXPECT_EQ(p.console, std::string("[") + bad + "] name nok\n");
        EXPECT_EQ(p.file, "");
    }
    EXPECT_EQ(TriedCount(&tried.set), 4);
}

TEST(AutoConfiguration, NameIsProbedOnce) {
    tFakeNntp server;
    tTried tried;
    std::string name = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_NE(Probe(name, &tried.set).file, "");
    tProbe again = Probe(name, &tried.set);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.console, "");
    EXPECT_EQ(again.file, "");
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_EQ(TriedCount(&tried.set), 1);
}

TEST(AutoConfiguration, ShutdownStopsTheProbeWithItsCode) {
    // Requested before: nothing is tried.
    {
        tFakeNntp server;
        tTried tried;
        RequestShutdown(43);
        tProbe p = Probe("127.0.0.1:" + std::to_string(server.port()), &tried.set);
        ShutdownReset();
        EXPECT_EQ(p.rc, 43);
        EXPECT_EQ(p.console, "");
        EXPECT_EQ(server.Accepted(), 0);
    }
    // Requested while the welcome is awaited: the wait ends at once.
    {
        tFakeNntp server({""});   // a server that says nothing
        tTried tried;
        ASSERT_EQ(CancelSocketCreate(), 0);
        char path[] = "/tmp/mgprobe-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        const std::string consolePath = path;
        // Once the console shows the connection made, the probe waits for
        // the welcome.
        std::thread interrupter([&consolePath] {
            for (int i = 0; i < 6000 && ReadAll(consolePath).find("service ") == std::string::npos; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            RequestShutdown(43);
        });
        tProbe p = Probe("127.0.0.1:" + std::to_string(server.port()), &tried.set, consolePath);
        interrupter.join();
        unlink(path);
        CancelSocketClose();
        ShutdownReset();
        EXPECT_EQ(p.rc, 43);
        EXPECT_EQ(p.console, "[127.0.0.1] name ok, connect ok, service failed\n");
        EXPECT_EQ(p.file, "");
    }
}

TEST(AutoConfiguration, PublicTableRowsAreDistinctServersWithOneLineComments) {
    // A row that does not parse, or two rows for one host (one disk name),
    // would make the whole new etc/servers.ini unusable.
    std::vector<std::string> hosts;
    for (const tPublicServer *row = publicServers; row->url; row++) {
        SCOPED_TRACE(row->url);
        tUrl url;
        const char *end = UrlParse(row->url, &url);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(*end, '\0');
        ASSERT_NE(url.host, nullptr);
        std::string host = url.host;
        UrlRelease(&url);
        for (char &ch : host) ch = (char)tolower((unsigned char)ch);
        EXPECT_EQ(std::find(hosts.begin(), hosts.end(), host), hosts.end());
        hosts.push_back(host);
        if (row->comment) {
            EXPECT_EQ(std::string(row->comment).find_first_of("\r\n"), std::string::npos);
        }
    }
    EXPECT_GT(hosts.size(), 0u);
    EXPECT_LE(hosts.size(), 39u);
}
