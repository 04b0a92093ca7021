// The server side of TCP sockets: listening, and what an accepted connection
// tells about its two ends.
//
// Complements lib/sock.h (which creates and binds sockets and accepts with a
// time limit) with the calls a listening server needs. Addresses are IPv4 in
// network order; failures return -1 with the thread's last socket error set
// (Winsock numbering, lib/diag.h).
//
// Threading: reentrant; the reverse lookup may block on the resolver.
#pragma once

#include <cstdint>

// Marks a bound socket as listening with the given backlog. 0 or -1.
int SocketListen(int socket, int backlog);

// The address and port of the connection's far end. 0 or -1. An IPv4
// client of a listener on "::" (::ffff:a.b.c.d) is its IPv4 address; a real
// IPv6 peer fails with WSAEAFNOSUPPORT (use SocketPeerText).
int SocketPeerAddress(int socket, uint32_t *address, int *port);

// The local address and port of a connected or bound socket. 0 or -1.
int SocketLocalAddress(int socket, uint32_t *address, int *port);

// The far end's (local end's) address as text into text (size bytes,
// SOCK_ADDRESS_TEXT is enough) and its port: dotted for IPv4 clients, IPv4
// clients of a listener on "::" included, else the IPv6 text. 0, or -1
// (ESOCK_BUFFER_OVERFLOW when it does not fit).
int SocketPeerText(int socket, char *text, int size, int *port);
int SocketLocalText(int socket, char *text, int size, int *port);

// The host name of an address given as text (IPv4 or IPv6) by reverse
// lookup, as ReverseLookup.
int ReverseLookupText(const char *address, char *name, int size);

// The host name of an address by reverse lookup into name (size bytes).
// 0 when a name was found; -1 when none was found or it does not fit (the
// last socket error tells: WSAHOST_NOT_FOUND, or ESOCK_BUFFER_OVERFLOW).
int ReverseLookup(uint32_t address, char *name, int size);
