#include "server/nntp/listener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <mutex>
#include <new>

#include "lib/files.h"
#include "lib/log.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/sockserver.h"
#include "lib/strings.h"
#include "lib/tls.h"
#include "server/nntp/admission.h"

int (*listenerReverseLookup)(const char *address, char *name, int size) = ReverseLookupText;

namespace {

const char *Kind(const tListener *listener) { return listener->isWeb ? "Web" : "NNTP"; }

char *CopyText(const char *text) { return text ? strdup(text) : nullptr; }

void FreeLogins(tListener *listener) {
    for (char **text : {&listener->adminLogin, &listener->adminPass, &listener->userLogin, &listener->userPass}) {
        free(*text);
        *text = nullptr;
    }
}

// A listening socket on port (0: an ephemeral one, stored back), or -1.
int OpenListening(tListener *listener, int *port) {
    tConnectRequest request;
    memset(&request, 0, sizeof request);
    request.cancelSocket = INVALID_SOCK;
    request.trace = TraceToLog;
    request.traceContext = listener->journal;
    int socket = TcpSocket(port, &request);
    if (socket < 0) return -1;
    // Non-blocking, so that a connection that vanishes between the wait and
    // the accept cannot hold the dispatcher (accepted sockets still block).
    if (SocketListen(socket, LISTENER_BACKLOG) < 0 || SocketSetBlocking(socket, false) < 0)
        return CloseAndFail(socket);
    return socket;
}

// The ctime text of t (24 characters and a line feed).
void CtimeText(time_t t, char *buf) {
    if (!ctime_r(&t, buf)) strcpy(buf, "?\n");
}

tAdmissionRules Rules(const tListener *listener) {
    return {listener->otherComputers, listener->allowedIP, listener->allowedHostName, listener->hostNameRequired};
}

// Writes the journal line of a new client, whose host is known.
void JournalNewClient(const tListener *listener, const tSession *session, const char *dotted) {
    char when[64];
    CtimeText(session->connectTime, when);
    LogMessage(listener->journal, "New %s client, socket %d, address %s, hostname %s, port %ld, time %s",
               Kind(listener), session->conversation.socket, dotted, session->host, (long)session->clientPort, when);
}

// Refuses the client for reason: intruder record, the 502 answer (also to
// the journal). The caller closes the socket.
void Refuse(const tListener *listener, const tSession *session, const char *dotted, const char *reason) {
    IntruderRecord(INTRUDER_LOG_PATH, Kind(listener), dotted, session->clientPort, session->host, reason,
                   session->connectTime);
    SendAndLog(session->conversation.socket, "502 You are not in my access list.\r\n", listener->journal);
}

// The first step of admission, on the accept thread: the session's address
// and the address rules, before any name lookup (the host is the address
// text for now). IPv4 clients (also those reaching the listener on "::")
// keep their dotted texts; IPv6 clients are named by their IPv6 text. E_OK,
// or E_UNAUTHORIZED_CLIENT after the refusal was answered and recorded.
tDiag AdmitAddress(tListener *listener, tSession *session, int socket) {
    session->connectTime = time(nullptr);
    char dotted[SOCK_ADDRESS_TEXT];
    int peerPort = 0;
    if (SocketPeerText(socket, dotted, sizeof dotted, &peerPort) < 0) {
        char when[64];
        CtimeText(session->connectTime, when);
        LogMessage(listener->journal, "Could not get addr/port for new %s client.  %s", Kind(listener), when);
        SendAndLog(socket, "502 You are not in my access list.\r\n", listener->journal);
        return E_UNAUTHORIZED_CLIENT;
    }
    uint32_t peer = 0;
    int ignored = 0;
    if (SocketPeerAddress(socket, &peer, &ignored) < 0) peer = 0;
    session->address = peer;
    memcpy(session->addressText, dotted, strlen(dotted) + 1);
    session->clientPort = peerPort;
    memcpy(session->host, dotted, strlen(dotted) + 1);

    // On this computer: the connection's two ends have the same address.
    char local[SOCK_ADDRESS_TEXT];
    int localPort = 0;
    int isLocal = SocketLocalText(socket, local, sizeof local, &localPort) == 0 && strcmp(local, dotted) == 0;
    tAdmissionRules rules = Rules(listener);
    const char *reason = AdmissionCheckAddress(&rules, isLocal, dotted);
    if (!reason) return E_OK;
    JournalNewClient(listener, session, dotted);
    Refuse(listener, session, dotted, reason);
    return E_UNAUTHORIZED_CLIENT;
}

// Opens the per-client log, named after the host, and writes its first
// line. False when it cannot be created.
bool OpenClientLog(const tListener *listener, tSession *session) {
    (void)CreateDirectoryChecked("logs", nullptr);
    bool opened = FormatBounded(session->logPath, sizeof session->logPath,
                                listener->isWeb ? "logs/web-%s-%d" : "logs/cli-%s-%d", session->host,
                                session->clientPort) >= 0 &&
                  LogOpen(&session->log, session->logPath, SESSION_LOG_MAX_SIZE) == E_OK;
    if (opened) LogMessage(&session->log, "Client: %s port %ld\n", session->host, (long)session->clientPort);
    return opened;
}

// A started client and its listener, handed to the client thread.
struct tClientStart {
    tListener *listener;
    tSession *session;
};

// Unwinds a registered session that never ran its session function.
void DropClient(tListener *listener, tSession *session) {
    int socket = session->conversation.socket;
    RegistryRemove(listener->registry, session);
    SessionFree(session);
    SocketClose(socket);
}

// The client thread: the reverse lookup and the name rules (here, where a
// lookup that does not answer holds up no one else), the per-client log,
// then the listener's session function, which ends with SessionEnd.
void ClientThread(void *argument) {
    tClientStart *start = static_cast<tClientStart *>(argument);
    tListener *listener = start->listener;
    tSession *session = start->session;
    delete start;
    const char *dotted = session->addressText;
    char name[sizeof session->host];
    int named = listenerReverseLookup(dotted, name, sizeof name) == 0;
    if (named) {
        std::lock_guard<std::mutex> guard(listener->registry->lock);  // listings show the host
        memcpy(session->host, name, strlen(name) + 1);
    }
    JournalNewClient(listener, session, dotted);
    tAdmissionRules rules = Rules(listener);
    const char *reason = AdmissionCheckName(&rules, named ? name : nullptr);
    if (reason) {
        Refuse(listener, session, dotted, reason);
        DropClient(listener, session);
        return;
    }
    // The TLS listener: nothing goes to the client in clear from here on.
    if (listener->tlsAtOnce && TlsAccept(listener->tls, session->conversation.socket, 60, CancelSocketGet()) != 0) {
        LogMessage(listener->journal, "TLS with client %s failed: %s.\n", dotted,
                   TlsLastDetail()[0] ? TlsLastDetail() : ProxyErrorText(SockLastError()));
        DropClient(listener, session);
        return;
    }
    if (!OpenClientLog(listener, session)) {
        SendAndLog(session->conversation.socket, "503 Cannot create the log file.\r\n", nullptr);
        DropClient(listener, session);
        return;
    }
    listener->sessionFunction(session);
}

void FillSession(tListener *listener, tSession *session, int socket) {
    session->isWeb = listener->isWeb;
    session->indices = listener->indices;
    session->pool = &listener->clientPool;
    session->servers = listener->servers;
    session->async = listener->async;
    session->popularity = listener->popularity;
    session->retrievedMark = listener->retrievedMark;
    session->retrievedList = listener->retrievedList;
    session->retrievedShow = listener->retrievedShow;
    session->assumeInternetPresent = listener->assumeInternetPresent;
    session->restartRequested = listener->restartRequested;
    session->keptClientSocket = listener->keptClientSocket;
    session->skipEmptyGroups = listener->skipEmptyGroups;
    session->groupList = listener->groupList;
    session->adminLogin = listener->adminLogin;
    session->adminPass = listener->adminPass;
    session->userLogin = listener->userLogin;
    session->userPass = listener->userPass;
    session->reportAsDeleted = listener->reportAsDeleted;
    session->showOnlyActiveGroups = listener->showOnlyActiveGroups;
    session->hiddenList = listener->hiddenList;
    SockBufInit(&session->conversation, socket);
    session->conversation.hurryAcks = 0;
    session->clientsLog = &listener->clientsLog;
    session->registry = listener->registry;
    session->nntpPort = listener->nntpPort;
    session->currentNumber = -1;
    session->tls = listener->tls;
}

// Admits the client of socket by its address and hands it to a client
// thread (which looks its name up), or answers and closes it. The socket is
// consumed either way.
void DispatchClient(tListener *listener, int socket) {
    tSession *session = SessionAllocate();
    if (!session) {
        SendAndLog(socket, "503 Out of memory.\r\n", listener->journal);
        SocketClose(socket);
        return;
    }
    FillSession(listener, session, socket);
    if (AdmitAddress(listener, session, socket) != E_OK) {
        SessionFree(session);
        SocketClose(socket);
        return;
    }
    RegistryAdd(listener->registry, session);
    tClientStart *start = new (std::nothrow) tClientStart{listener, session};
    if (!start) {
        SendAndLog(socket, "503 Out of memory.\r\n", listener->journal);
        DropClient(listener, session);
        return;
    }
    if (PoolStart(&listener->clientPool, ClientThread, start, !listener->queueRequests, listener->threadLabel) == 0)
        return;
    delete start;
    // Never looked up: the host stays the dotted address.
    JournalNewClient(listener, session, session->host);
    bool logged = OpenClientLog(listener, session);
    SendAndLog(socket, "503 Out of threads.\r\n", listener->journal);
    if (logged) {
        LogClose(&session->log);
        AppendLogAdd(&listener->clientsLog, session->logPath);
    }
    DropClient(listener, session);
}

}  // namespace

int ListenerNextPort(int port) {
    if (port == 119) return 2000;
    if (port == 21) return 3000;
    return port + 1;
}

tDiag ListenerCreate(tListener *listener) {
    listener->adminLogin = CopyText(listener->adminLogin);
    listener->adminPass = CopyText(listener->adminPass);
    listener->userLogin = CopyText(listener->userLogin);
    listener->userPass = CopyText(listener->userPass);
    listener->socket = INVALID_SOCK;
    int port = listener->port;
    for (int attempt = 1;; attempt++) {
        int bound = port;
        int socket = OpenListening(listener, &bound);
        if (socket >= 0) {
            listener->socket = socket;
            listener->port = bound;
            if (listener->portSetting) *listener->portSetting = bound;
            LogMessage(listener->journal, "Created the %s server on port %d pid %d\n", Kind(listener), bound,
                       (int)getpid());
            return E_OK;
        }
        LogMessage(listener->journal, "Could not create the %s server on port %d: %s.\n", Kind(listener), port,
                   ProxyErrorText(SockLastError()));
        if (attempt == LISTENER_PORT_ATTEMPTS) break;
        port = ListenerNextPort(port);
    }
    FreeLogins(listener);
    return E_CANNOT_CREATE_SERVER;
}

void DispatcherRun(void *argument) {
    tListener *listener = (tListener *)argument;
    if (AppendLogInit(&listener->clientsLog, listener->clientsLogPath, listener->journal,
                      listener->clientsLogMax) != E_OK) {
        RequestShutdown(listener->isWeb ? 41 : 40);
    } else {
        if (PoolInit(&listener->clientPool, listener->maxClients < 0 ? 0 : listener->maxClients) < 0)
            (void)PoolInit(&listener->clientPool, 0);
        for (;;) {
            int socket = INVALID_SOCK;
            int *kept = listener->keptClientSocket;
            // The client of an internal restart comes first; only the NNTP
            // server takes it.
            if (!listener->isWeb && !listener->tlsAtOnce && kept && *kept != INVALID_SOCK &&
                !(listener->restartRequested && *listener->restartRequested)) {
                socket = *kept;
                *kept = INVALID_SOCK;
            } else {
                socket = AcceptWithin(listener->socket, 1);
            }
            if (ShutdownRequested()) {
                SocketClose(socket);
                break;
            }
            if (socket < 0) continue;
            DispatchClient(listener, socket);
        }
        LogMessage(listener->journal, "%s server shutting down.\n", Kind(listener));
        PoolWaitAll(&listener->clientPool);
        AppendLogRelease(&listener->clientsLog);
        RemoveIfEmpty(listener->clientsLogPath);
    }
    SocketClose(listener->socket);
    listener->socket = INVALID_SOCK;
    LogMessage(listener->journal, "%s server ended.\n", Kind(listener));
}

void ListenerClose(tListener *listener) {
    SocketClose(listener->socket);
    listener->socket = INVALID_SOCK;
    FreeLogins(listener);
    TlsContextRelease(listener->tls);
    listener->tls = nullptr;
}
