// Direct retrieval against a real news server (a private INN on loopback):
// a retrieval that stops before the server's answer was read leaves no
// trace on the pooled connections.
#include "server/retrieve/direct.h"

#include "tests/server/upstream/upstreamfixture.h"
#include "tests/support/inn.h"

#include <sys/socket.h>

#include <string>
#include <thread>

namespace {

constexpr int ARTICLES = 4;

std::string MsgId(int i) { return "<abort" + std::to_string(i) + "@example.com>"; }

struct DirectInnTest : UpstreamFixture {
    tInn inn;

    void TearDown() override {
        UpstreamFixture::TearDown();
        inn.Stop();
    }
};

// One article fetched for a reader on sc; with leave, the reader has closed
// its connection before the answer came.
tDiag Fetch(tServerConnection *sc, long number, bool leave) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return E_SOCKET;
    if (leave && shutdown(fds[1], SHUT_WR) != 0) return E_SOCKET;  // the reader has gone
    std::thread drain([&] {  // what the retrieval sends to the reader goes nowhere
        char b[65536];
        while (read(fds[1], b, sizeof b) > 0) {
        }
    });
    tRetrieval r;
    r.groupName = "misc.test";
    std::string msgId = MsgId((int)number);
    r.msgId = msgId.c_str();
    r.localNumber = number;
    r.log = &journal;
    r.clientSocket = fds[0];
    r.requester = {"inn reader", -120, KIND_DIRECT};
    tDiag d = FetchArticle(&sc->nntp, &r, number, msgId.c_str(), 30);
    shutdown(fds[0], SHUT_RDWR);
    drain.join();
    close(fds[0]);
    close(fds[1]);
    return d;
}

TEST_F(DirectInnTest, AfterAnAbortedArticleEveryCommandOnEveryConnectionGetsItsOwnAnswer) {
    if (!inn.Start({"--group", "misc.test:1"}, 120)) GTEST_SKIP() << inn.failure;
    std::string articles;
    std::string body;
    for (int k = 0; k < 400; k++) body += "Line " + std::to_string(k) + " of a body long enough to stay unread.\n";
    for (int i = 1; i <= ARTICLES; i++)
        articles += "Path: test!not-for-mail\nFrom: Tester <t@example.com>\nNewsgroups: misc.test\nSubject: abort " +
                    std::to_string(i) + "\nDate: Thu, 10 Dec 2026 12:00:00 +0000\nMessage-ID: " + MsgId(i) + "\n\n" +
                    body + std::string(1, '\0') + "ARTICLE\n";
    if (!inn.Feed(articles, ARTICLES)) GTEST_SKIP() << inn.failure;
    LoadServer(inn.port);
    const tRequester requester{"inn test", -120, KIND_DIRECT};

    tServerConnection *sc = nullptr;
    ASSERT_EQ(RequestConnection(Server(), &requester, &journal, 120, -1, &sc), E_OK);
    ASSERT_EQ(Fetch(sc, 1, false), E_OK);  // selects the group
    EXPECT_EQ(Fetch(sc, 2, true), E_CLIENT_DISCONNECTED);
    ReleaseConnection(sc, 1);

    // Two connections at once, the one of the aborted article among them
    // when it was kept: each command gets the answer to itself.
    tServerConnection *held[2] = {nullptr, nullptr};
    for (auto &h : held) ASSERT_EQ(RequestConnection(Server(), &requester, &journal, 120, -1, &h), E_OK);
    for (tServerConnection *h : held) {
        char line[1024];
        if (!h->nntp.group[0]) {
            ASSERT_GT(SendCommand(&h->nntp, "GROUP misc.test\r\n"), 0);
            ASSERT_GT(ReadResponse(&h->nntp, line, sizeof line, 60, "GROUP response"), 0);
            ASSERT_EQ(ReplyCode(line), 211) << line;
        }
        for (int i = ARTICLES; i >= 1; i--) {
            std::string command = "STAT " + std::to_string(i) + "\r\n";
            ASSERT_GT(SendCommand(&h->nntp, command.c_str()), 0);
            ASSERT_GT(ReadResponse(&h->nntp, line, sizeof line, 60, "STAT response"), 0);
            std::string own = "223 " + std::to_string(i) + " " + MsgId(i) + " ";
            EXPECT_EQ(std::string(line).substr(0, own.size()), own) << line;
        }
    }
    for (tServerConnection *h : held) ReleaseConnection(h, 0);
    EXPECT_TRUE(Has(Journal(), "an answer was not read to its end")) << Journal();
}

}  // namespace
