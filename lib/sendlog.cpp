#include "lib/sendlog.h"

#include "lib/diag.h"
#include "lib/log.h"
#include "lib/sock.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

// Through the socket layer, so that a socket carrying TLS sends through it.
int SendLine(int socket, const char *text) {
    if (socket == -1) return 0;
    return SendBytes(socket, text, (int)strlen(text));
}

}  // namespace

int SendAndLog(int socket, const char *text, tLog *log) {
    int rc = SendLine(socket, text);
    if (log) LogMessage(log, "%s", text);
    return rc;
}

int SendAndLogRaw(int socket, const char *text, tLog *log) {
    int rc = SendLine(socket, text);
    if (log) LogRaw(log, "%s", text);
    return rc;
}

int SendDotLine(int socket, tLog *log) { return SendAndLog(socket, ".\r\n", log); }
