// Test support: running a program in a private network of its own.
//
// A first start of mergator searches the network for news servers. The tests
// that make one run it where that search stays on this computer and finds
// nothing: in a new network namespace (a loopback interface that is down,
// no address, no route out) and a new host-name namespace where the
// computer is called "mergator-test". Root makes them directly; anyone else
// through a user namespace, where the machine allows it.
#pragma once

#include <string>
#include <vector>

// The host name inside the private network.
constexpr const char *PRIVATE_HOST_NAME = "mergator-test";

// The command line that runs program with args in the private network:
// element 0 is the program to start (unshare), the rest its arguments; the
// program itself replaces the shell that sets the host name, so its process
// is the one started. Empty when this machine cannot make the namespaces.
std::vector<std::string> InPrivateNetwork(const std::string &program, const std::vector<std::string> &args);
