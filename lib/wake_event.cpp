/*
 * Implements the counting wake-up of wake_event.h with one eventfd: signals add their count to its
 * counter, each successful read takes exactly one, and a wait polls the eventfd alongside an
 * optional socket. The fd field is the only state, so create must come first and close last.
 */
#include "lib/wake_event.h"

#include "lib/sock.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

int WakeEventCreate(tWakeEvent *event) {
    // Semaphore mode makes each read return 1 and lower the counter by one; non-blocking makes a
    // read that loses a race fail with EAGAIN instead of blocking.
    event->fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    return event->fd < 0 ? -1 : 0;
}

int WakeEventSignal(tWakeEvent *event, int count) {
    uint64_t n = (uint64_t)count;
    for (;;) {
        // One eight-byte write adds the whole count to the counter; only an interrupted write is
        // retried.
        if (write(event->fd, &n, sizeof n) == (ssize_t)sizeof n) return 0;
        if (errno != EINTR) return -1;
    }
}

int WakeEventWait(tWakeEvent *event, int watchSocket) {
    for (;;) {
        struct pollfd fds[2] = {{event->fd, POLLIN, 0}, {watchSocket, CANCEL_EVENTS, 0}};
        int n = poll(fds, watchSocket >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A socket event wins over a pending wake-up and consumes nothing.
        if (watchSocket >= 0 && fds[1].revents) return 0;
        if (fds[0].revents & POLLIN) {
            uint64_t one;
            if (read(event->fd, &one, sizeof one) == (ssize_t)sizeof one) return 1;
            if (errno != EAGAIN && errno != EINTR) return -1;
            // another waiter took it first: wait again
        } else if (fds[0].revents) {
            // Any other event on the eventfd, such as an error, ends the wait as EBADF.
            errno = EBADF;
            return -1;
        }
    }
}

void WakeEventClose(tWakeEvent *event) {
    if (event->fd >= 0) close(event->fd);
    event->fd = -1;
}
