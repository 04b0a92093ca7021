// Wake pairs; see wakepair.h. On Linux a local socket pair gives exactly the
// behaviour of two connected loopback sockets without a listener.
#include "lib/wakepair.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/diag.h"
#include "lib/sock.h"

int WakePairCreate(tWakePair *pair) {
    // Both ends are set to -1 before anything can fail, so every failure leaves them -1 as the
    // header promises.
    pair->readEnd = pair->writeEnd = -1;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return SockFail(SockErrorFromErrno(errno));
    // The pair is usable only with both ends non-blocking: a failure closes both descriptors and
    // the pair stays unset.
    if (SocketSetBlocking(fds[0], false) != 0 || SocketSetBlocking(fds[1], false) != 0) {
        close(fds[1]);
        return CloseAndFail(fds[0]);
    }
    pair->readEnd = fds[0];
    pair->writeEnd = fds[1];
    return 0;
}

int WakePairSignal(tWakePair *pair, int count) {
    // The bytes carry no value; they are sent in chunks of at most 64, so a count of 150 goes as
    // 64, 64 and 22, and a shorter send only lowers count by what went out.
    char bytes[64] = {};
    while (count > 0) {
        int n = SendBytes(pair->writeEnd, bytes, count < (int)sizeof bytes ? count : (int)sizeof bytes);
        // A full socket buffer or a closed pair ends the signal; bytes already sent stay as
        // wake-ups.
        if (n <= 0) return -1;
        count -= n;
    }
    return 0;
}

int WakePairWait(tWakePair *pair, int milliseconds, int cancelSocket) {
    for (;;) {
        if (WaitReadableOrCancel(pair->readEnd, milliseconds, cancelSocket) < 0) return -1;
        char b;
        ssize_t n = recv(pair->readEnd, &b, 1, 0);
        if (n == 1) return 0;
        if (n == 0) return SockFail(WSAESHUTDOWN);
        // EAGAIN here means another waiter took the byte after the poll saw it.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return SockFail(SockErrorFromErrno(errno));
        // Without a time limit the wait starts over; with one, losing the byte counts as expiry.
        if (milliseconds >= 0) return SockFail(ESOCK_TIMEOUT);
    }
}

int WakePairTake(tWakePair *pair) {
    char b;
    // MSG_DONTWAIT keeps this a single non-blocking attempt whatever the socket's mode.
    return pair->readEnd >= 0 && recv(pair->readEnd, &b, 1, MSG_DONTWAIT) == 1 ? 1 : 0;
}

void WakePairClose(tWakePair *pair) {
    SocketClose(pair->readEnd);
    SocketClose(pair->writeEnd);
    pair->readEnd = pair->writeEnd = -1;
}
