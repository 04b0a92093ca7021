// The reader's STARTTLS command; see starttls.h.
#include "server/nntp/starttls.h"

#include "lib/log.h"
#include "lib/sendlog.h"
#include "lib/sock.h"
#include "lib/tls.h"
#include "server/nntp/session.h"

namespace {

// Seconds a reader has for its handshake.
constexpr int HANDSHAKE_SECONDS = 60;

bool LoggedIn(const tSession *session) { return session->reader && session->reader->authenticated; }

int Answer(tSession *session, const char *text) {
    (void)SendAndLog(session->conversation.socket, text, &session->log);
    return 0;
}

}  // namespace

bool StartTlsOffered(const tSession *session) {
    return session->tls && !TlsOn(session->conversation.socket) && !LoggedIn(session);
}

int StartTlsCommand(tSession *session, char **, int count) {
    int socket = session->conversation.socket;
    if (count > 0) return Answer(session, "501 STARTTLS takes no argument\r\n");
    if (!session->tls) return Answer(session, "580 Can not initiate TLS negotiation\r\n");
    if (TlsOn(socket) || LoggedIn(session)) return Answer(session, "502 Command unavailable\r\n");
    if (SendAndLog(socket, "382 Continue with TLS negotiation\r\n", &session->log) < 0) return -1;
    LogFlush(&session->log);
    int hurryAcks = session->conversation.hurryAcks;
    SockBufInit(&session->conversation, socket);  // drops what came in clear after the command
    session->conversation.hurryAcks = hurryAcks;
    if (TlsAccept(session->tls, socket, HANDSHAKE_SECONDS, CancelSocketGet()) != 0) {
        LogMessage(&session->log, "TLS handshake failed: %s.\n",
                   TlsLastDetail()[0] ? TlsLastDetail() : ProxyErrorText(SockLastError()));
        return -1;
    }
    char description[128];
    LogMessage(&session->log, "TLS: %s%s.\n", TlsDescribe(socket, description, sizeof description),
               TlsResumed(socket) ? ", session resumed" : "");
    return 0;
}
