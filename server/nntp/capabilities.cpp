// The CAPABILITIES command.
#include "server/nntp/capabilities.h"

#include <string>

#include "lib/sendlog.h"
#include "server/nntp/session.h"
#include "server/nntp/starttls.h"
#include "server/upstream/servers.h"

namespace {

bool IsSet(const char *text) { return text && *text; }

}  // namespace

int CapabilitiesCommand(tSession *session, char **, int) {
    const tReaderState *reader = session->reader;
    int authLevel = reader ? reader->authLevel : AUTH_ADMIN;
    bool login = IsSet(session->userLogin) || IsSet(session->adminLogin);
    bool offerLogin = login && !(reader && reader->authenticated);
    std::string answer = "101 Capability list:\r\nVERSION 2\r\n";
    if (authLevel != AUTH_NONE) {
        answer +=
            "READER\r\n"
            "HDR\r\n"
            "OVER MSGID\r\n"
            "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\n"
            "NEWNEWS\r\n";
        if (session->servers && session->servers->mainServer != 0) answer += "POST\r\n";
    }
    if (offerLogin) answer += "AUTHINFO USER\r\n";
    if (StartTlsOffered(session)) answer += "STARTTLS\r\n";
    answer += "IMPLEMENTATION Mergator 4.5\r\n.\r\n";
    (void)SendAndLog(session->conversation.socket, answer.c_str(), &session->log);
    return 0;
}
