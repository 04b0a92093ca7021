#include "lib/sockserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/diag.h"

namespace {

int FailErrno() { return SockFail(SockErrorFromErrno(errno)); }

// An IPv4 client of a listener on "::" arrives as ::ffff:a.b.c.d: it is
// that IPv4 address.
bool MappedIpv4(const sockaddr_storage &storage, uint32_t *address) {
    if (storage.ss_family != AF_INET6) return false;
    const sockaddr_in6 *in6 = (const sockaddr_in6 *)&storage;
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return false;
    memcpy(address, in6->sin6_addr.s6_addr + 12, 4);
    return true;
}

int AddressOf(const sockaddr_storage &storage, uint32_t *address, int *port) {
    if (storage.ss_family == AF_INET6) {
        if (!MappedIpv4(storage, address)) return SockFail(WSAEAFNOSUPPORT);
        *port = ntohs(((const sockaddr_in6 *)&storage)->sin6_port);
        return 0;
    }
    if (storage.ss_family != AF_INET) return SockFail(WSAEAFNOSUPPORT);
    const sockaddr_in *in = (const sockaddr_in *)&storage;
    *address = in->sin_addr.s_addr;
    *port = ntohs(in->sin_port);
    return 0;
}

int TextOf(const sockaddr_storage &storage, char *text, int size, int *port) {
    char buffer[INET6_ADDRSTRLEN];
    uint32_t v4;
    if (storage.ss_family == AF_INET || MappedIpv4(storage, &v4)) {
        if (AddressOf(storage, &v4, port) < 0) return -1;
        inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
    } else if (storage.ss_family == AF_INET6) {
        const sockaddr_in6 *in6 = (const sockaddr_in6 *)&storage;
        inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer);
        *port = ntohs(in6->sin6_port);
    } else {
        return SockFail(WSAEAFNOSUPPORT);
    }
    size_t length = strlen(buffer);
    if (size <= 0 || length >= (size_t)size) return SockFail(ESOCK_BUFFER_OVERFLOW);
    memcpy(text, buffer, length + 1);
    return 0;
}

}  // namespace

int SocketListen(int socket, int backlog) {
    if (listen(socket, backlog) != 0) return FailErrno();
    return 0;
}

int SocketPeerAddress(int socket, uint32_t *address, int *port) {
    sockaddr_storage storage;
    socklen_t len = sizeof storage;
    if (getpeername(socket, (sockaddr *)&storage, &len) != 0) return FailErrno();
    return AddressOf(storage, address, port);
}

int SocketLocalAddress(int socket, uint32_t *address, int *port) {
    sockaddr_storage storage;
    socklen_t len = sizeof storage;
    if (getsockname(socket, (sockaddr *)&storage, &len) != 0) return FailErrno();
    return AddressOf(storage, address, port);
}

int SocketPeerText(int socket, char *text, int size, int *port) {
    sockaddr_storage storage;
    socklen_t len = sizeof storage;
    if (getpeername(socket, (sockaddr *)&storage, &len) != 0) return FailErrno();
    return TextOf(storage, text, size, port);
}

int SocketLocalText(int socket, char *text, int size, int *port) {
    sockaddr_storage storage;
    socklen_t len = sizeof storage;
    if (getsockname(socket, (sockaddr *)&storage, &len) != 0) return FailErrno();
    return TextOf(storage, text, size, port);
}

int ReverseLookupText(const char *address, char *name, int size) {
    sockaddr_storage storage;
    memset(&storage, 0, sizeof storage);
    socklen_t len;
    sockaddr_in6 *in6 = (sockaddr_in6 *)&storage;
    sockaddr_in *in = (sockaddr_in *)&storage;
    if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        len = sizeof *in;
    } else if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        len = sizeof *in6;
    } else {
        return SockFail(WSAHOST_NOT_FOUND);
    }
    char found[NI_MAXHOST];
    int rc = getnameinfo((const sockaddr *)&storage, len, found, sizeof found, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) return SockFail(SockErrorFromResolver(rc));
    size_t length = strlen(found);
    if (size <= 0 || length >= (size_t)size) return SockFail(ESOCK_BUFFER_OVERFLOW);
    memcpy(name, found, length + 1);
    return 0;
}

int ReverseLookup(uint32_t address, char *name, int size) {
    sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    char found[NI_MAXHOST];
    int rc = getnameinfo((const sockaddr *)&in, sizeof in, found, sizeof found, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) return SockFail(SockErrorFromResolver(rc));
    size_t length = strlen(found);
    if (size <= 0 || length >= (size_t)size) return SockFail(ESOCK_BUFFER_OVERFLOW);
    memcpy(name, found, length + 1);
    return 0;
}
