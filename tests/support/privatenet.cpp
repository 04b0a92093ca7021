#include "tests/support/privatenet.h"

#include "tests/support/paths.h"

#include <unistd.h>

namespace {

const char *const UNSHARE = "/usr/bin/unshare";

// unshare's options for the namespaces; empty when they cannot be made.
std::vector<std::string> NamespaceOptions() {
    std::vector<std::string> options = {"--net", "--uts"};
    if (geteuid() != 0) options.insert(options.begin(), "--map-root-user");
    std::vector<std::string> probe = options;
    probe.push_back("/bin/true");
    if (access(UNSHARE, X_OK) != 0 || RunProgram(UNSHARE, probe, "", "", 60).exitCode != 0) return {};
    return options;
}

}  // namespace

std::vector<std::string> InPrivateNetwork(const std::string &program, const std::vector<std::string> &args) {
    static const std::vector<std::string> options = NamespaceOptions();
    if (options.empty()) return {};
    std::vector<std::string> command = {UNSHARE};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"/bin/sh", "-c", std::string("hostname ") + PRIVATE_HOST_NAME + " && exec \"$0\" \"$@\"",
                                   program});
    command.insert(command.end(), args.begin(), args.end());
    return command;
}
