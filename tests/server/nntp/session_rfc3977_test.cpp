// The commands of today's readers (CAPABILITIES, OVER, HDR, LIST HEADERS,
// LIST ACTIVE with wildmats, NEWNEWS, NEWGROUPS with four-digit years,
// LISTGROUP with a range) in process, on a socket pair against a small
// store: one session per case, its whole answer compared byte for byte.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/session/session_driver.h"
#include "server/nntp/wildmat.h"
#include "server/settings/settings.h"
#include "tests/support/sessionpair.h"

namespace {

const char kGreeting[] = "200 Mergator 4.5 (posting allowed)\r\n";

// Runs one session over the commands (QUIT is added) and returns all it
// answered after the greeting, or "(timed out)".
std::string Converse(const std::string &commands, bool withLogin = false) {
    sessionfuzz::tWorld *w = sessionfuzz::World();
    tSession *session = SessionAllocate();
    session->indices = w->indices;
    session->groupList = &w->list;
    session->popularity = &w->list;
    session->userLogin = withLogin ? "user" : nullptr;
    session->userPass = withLogin ? "secret" : nullptr;
    static int serial = 0;
    snprintf(session->logPath, sizeof session->logPath, "cli-rfc-%d", ++serial);
    EXPECT_EQ(LogOpen(&session->log, session->logPath, 1 << 20), E_OK);
    bool ended = false;
    std::string received = RunSessionPair(session, commands, &ended);
    if (!ended) return "(timed out)";
    EXPECT_EQ(received.rfind(kGreeting, 0), 0u) << received;
    const std::string bye = "205 bye\r\n";
    EXPECT_TRUE(received.size() >= bye.size() && received.compare(received.size() - bye.size(), bye.size(), bye) == 0)
        << received;
    return received.substr(sizeof kGreeting - 1, received.size() - (sizeof kGreeting - 1) - bye.size());
}

std::string Over(int number, bool zero = false) {
    return (zero ? std::string("0") : std::to_string(number)) + "\tSubject " + std::to_string(number) +
           "\tPoster <p@example.org>\tMon, 7 Dec 2026 10:00:00 +0000\t<" + std::to_string(number) +
           "@example.org>\t\t1500\t20\r\n";
}

const std::string kSelected = "211 5 1 5 alt.test selected\r\n";

struct tExchange {
    const char *what;
    std::string commands;
    std::string answer;
};

TEST(ReaderCommands, AnswerCodesAndListings) {
    provideXrefs = 0;
    const tExchange cases[] = {
        {"capabilities without a login", "CAPABILITIES\r\n",
         "101 Capability list:\r\nVERSION 2\r\nREADER\r\nHDR\r\nOVER MSGID\r\n"
         "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\nNEWNEWS\r\nIMPLEMENTATION Mergator 4.5\r\n.\r\n"},
        {"over without a group", "OVER\r\nOVER 1-2\r\nHDR Subject 1\r\n",
         "412 No news group has been selected\r\n412 No news group has been selected\r\n"
         "412 No news group has been selected\r\n"},
        {"over by message-id without a group", "OVER <2@example.org>\r\n",
         "430 No article with that message-id\r\n"},
        {"over ranges", "GROUP alt.test\r\nOVER 2-3\r\nOVER 4-\r\nOVER 5\r\nOVER\r\n",
         kSelected + "224 Overview information follows\r\n" + Over(2) + Over(3) + ".\r\n" +
             "224 Overview information follows\r\n" + Over(4) + Over(5) + ".\r\n" +
             "224 Overview information follows\r\n" + Over(5) + ".\r\n" + "224 Overview information follows\r\n" +
             Over(1) + ".\r\n"},
        {"over of nothing", "GROUP alt.test\r\nOVER 7-9\r\nOVER 3-2\r\nOVER 6-\r\n",
         kSelected + "423 No articles in that range\r\n423 No articles in that range\r\n"
                     "423 No articles in that range\r\n"},
        {"over by message-id", "GROUP alt.test\r\nOVER <2@example.org>\r\nOVER <none@example.org>\r\n",
         kSelected + "224 Overview information follows\r\n" + Over(2, true) + ".\r\n" +
             "430 No article with that message-id\r\n"},
        {"bad ranges", "GROUP alt.test\r\nOVER abc\r\nOVER 1-x\r\nOVER -3\r\nHDR Subject 1--2\r\n",
         kSelected + "501 Syntax error in range\r\n501 Syntax error in range\r\n501 Syntax error in range\r\n"
                     "501 Syntax error in range\r\n"},
        {"hdr", "GROUP alt.test\r\nHDR subject 1-2\r\nHDR :lines <3@example.org>\r\nHDR :bytes 5\r\n"
                "HDR Message-ID 4-\r\nHDR X-None 4-5\r\nHDR\r\nHDR Subject 1 2\r\nHDR Subject 9-\r\n",
         kSelected + "225 Headers follow\r\n1 Subject 1\r\n2 Subject 2\r\n.\r\n" +
             "225 Headers follow\r\n0 20\r\n.\r\n" + "225 Headers follow\r\n5 1500\r\n.\r\n" +
             "225 Headers follow\r\n4 <4@example.org>\r\n5 <5@example.org>\r\n.\r\n" +
             "225 Headers follow\r\n4 \r\n5 \r\n.\r\n" + "501 Syntax: HDR field [range|message-id]\r\n" +
             "501 Syntax: HDR field [range|message-id]\r\n" + "423 No articles in that range\r\n"},
        {"list headers", "LIST HEADERS\r\nLIST HEADERS RANGE\r\nLIST HEADERS FOO\r\n",
         "215 Headers and metadata items supported:\r\nSubject\r\nFrom\r\nDate\r\nMessage-ID\r\nReferences\r\n"
         "Lines\r\n:bytes\r\n:lines\r\n.\r\n"
         "215 Headers and metadata items supported:\r\nSubject\r\nFrom\r\nDate\r\nMessage-ID\r\nReferences\r\n"
         "Lines\r\n:bytes\r\n:lines\r\n.\r\n"
         "501 Syntax: LIST HEADERS [MSGID|RANGE]\r\n"},
        {"list active with wildmats", "LIST ACTIVE alt.*,!alt.test\r\nLIST ACTIVE *,!comp.*,!as*\r\nLIST ACTIVE alt.t?st\r\n",
         "215 list of newsgroups follows\r\n.\r\n"
         "215 list of newsgroups follows\r\nalt.test 5 1 y\r\nmisc.inactive 1000 1 y\r\n.\r\n"
         "215 list of newsgroups follows\r\nalt.test 5 1 y\r\n.\r\n"},
        {"newnews", "NEWNEWS alt.* 20261201 000000 GMT\r\nNEWNEWS *,!alt.* 20261201 000000 GMT\r\n"
                    "NEWNEWS alt.test 261208 000000 GMT\r\nNEWNEWS alt.test 2026120 000000\r\nNEWNEWS alt.test\r\n",
         "230 list of new articles by message-id follows\r\n<1@example.org>\r\n<2@example.org>\r\n"
         "<3@example.org>\r\n<4@example.org>\r\n<5@example.org>\r\n.\r\n"
         "230 list of new articles by message-id follows\r\n.\r\n"
         "230 list of new articles by message-id follows\r\n.\r\n"
         "501 wildmat yyyymmdd hhmmss [GMT]\r\n501 wildmat yyyymmdd hhmmss [GMT]\r\n"},
        {"newgroups with four-digit years", "NEWGROUPS 20370101 000000 GMT\r\nNEWGROUPS 2037010 000000\r\n",
         "231 list of new newsgroups follows\r\nasync 0 1 y\r\n.\r\n"
         "501 yymmdd hhmmss [\"GMT\"] [<distributions>]\r\n"},
        {"listgroup with a range", "LISTGROUP alt.test 2-3\r\nLISTGROUP alt.test 4-\r\nLISTGROUP alt.test x\r\n",
         kSelected + "2\r\n3\r\n.\r\n" + kSelected + "4\r\n5\r\n.\r\n" + "501 Syntax error in range\r\n"},
        {"mode reader", "MODE READER\r\n", "200 posting ok\r\n"},
    };
    for (const tExchange &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Converse(c.commands), c.answer);
    }
}

TEST(ReaderCommands, CapabilitiesChangeWithAuthentication) {
    std::string answer = Converse(
        "CAPABILITIES\r\nOVER\r\nAUTHINFO USER user\r\nAUTHINFO PASS secret\r\nCAPABILITIES\r\n", true);
    EXPECT_EQ(answer,
              "101 Capability list:\r\nVERSION 2\r\nAUTHINFO USER\r\nIMPLEMENTATION Mergator 4.5\r\n.\r\n"
              "480 Authentication required\r\n"
              "381 More authentication information required\r\n281 Authentication accepted\r\n"
              "101 Capability list:\r\nVERSION 2\r\nREADER\r\nHDR\r\nOVER MSGID\r\n"
              "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\nNEWNEWS\r\nIMPLEMENTATION Mergator 4.5\r\n.\r\n");
}

TEST(ReaderCommands, XrefsShowInOverAndHdrWhenProvided) {
    provideXrefs = 1;
    std::string answer = Converse("GROUP alt.test\r\nOVER 2\r\nHDR Xref 2\r\nLIST HEADERS\r\n");
    provideXrefs = 0;
    std::string line = Over(2);
    line.replace(line.size() - 2, 2, "\tXref: mergator alt.test:2\r\n");
    EXPECT_EQ(answer, kSelected + "224 Overview information follows\r\n" + line + ".\r\n" +
                          "225 Headers follow\r\n2 mergator alt.test:2\r\n.\r\n" +
                          "215 Headers and metadata items supported:\r\nSubject\r\nFrom\r\nDate\r\nMessage-ID\r\n"
                          "References\r\nLines\r\n:bytes\r\n:lines\r\nXref\r\n.\r\n");
}

TEST(Wildmat, LastMatchingElementDecides) {
    struct {
        const char *name, *wildmat;
        bool match;
    } cases[] = {
        {"alt.test", "alt.*", true},       {"alt.test", "alt.*,!alt.test", false},
        {"alt.test", "!alt.*,alt.test", true}, {"comp.lang.c", "*,!comp.*", false},
        {"comp.lang.c", "comp.lang.?", true}, {"comp.lang.cc", "comp.lang.?", false},
        {"misc", "[a-m]isc", true},        {"misc", "[^m]isc", false},
        {"misc", "[m", false},             {"Alt.Test", "alt.*", false},
        {"a.b", "", false},                {"abcabd", "*ab?", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.wildmat);
        EXPECT_EQ(WildmatMatch(c.name, c.wildmat), c.match);
    }
}

}  // namespace
