#include "tests/support/sessionpair.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "lib/sockbuf.h"
#include "server/nntp/session.h"

std::string RunSessionPair(tSession *session, const std::string &commands, bool *ended) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    SockBufInit(&session->conversation, pair[0]);
    std::thread thread(SessionRun, session);
    std::string all = commands + "QUIT\r\n";
    EXPECT_EQ(send(pair[1], all.data(), all.size(), MSG_NOSIGNAL), (ssize_t)all.size());
    std::string received;
    char buffer[4096];
    bool closed = false;
    for (;;) {
        pollfd p{pair[1], POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        received.append(buffer, (size_t)n);
    }
    close(pair[1]);
    thread.join();
    if (ended) *ended = closed;
    return received;
}
