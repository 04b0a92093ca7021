// The posting relay against scripted servers: the choice of the server, the
// lines added and dropped, the first exchange with its reconnections and
// limits, a server or a reader gone in the middle, the final answer, and
// what the reader is told in each case.
#include "server/retrieve/post.h"

#include "lib/dynarray.h"
#include "server/explore/update.h"
#include "server/nntp/clients.h"
#include "server/nntp/session.h"
#include "tests/server/upstream/upstreamfixture.h"
#include "tests/support/fakenntp.h"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The go-ahead lines the relay itself sends the reader before it reads the article; every test
// that gets as far as the article expects the reader's answers to begin with one of them.
const char *const POST_GO = "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n";
const char *const IHAVE_GO = "335 send article to be transferred. End with <CR-LF>.<CR-LF>\r\n";

// Replaces the whole list: old pointers are freed and the array is set up again. A non-empty list
// gets a null pointer appended as its terminator, while an empty one is left with no entries at
// all, which is how TearDown clears every list. An ASSERT failure inside this void helper returns
// only from the helper, not from the calling test.
void SetLines(tIniStringArray *list, const std::vector<std::string> &lines) {
    DynArrayFreePointers(&list->array);
    DynArrayInit(&list->array, (int)sizeof(char *), 4, DA_DOUBLE);
    for (const std::string &line : lines) ASSERT_EQ(DynArrayAddPointerCopy(&list->array, line.c_str()), 0);
    if (!lines.empty()) {
        ASSERT_EQ(DynArrayAddPointerCopy(&list->array, nullptr), 0);
    }
}

// How a scripted upstream server takes postings.
struct tPosting {
    // Picked by min(attempts, size - 1), so {"garbage", "503", "340"} answers garbage to the first
    // command, 503 to the second, and 340 to the third and every later one.
    std::vector<std::string> initial = {"340 go ahead\r\n"};  // answers to successive POST/IHAVE, the
                                                              // last repeated; "<close>" closes at once
    std::string final = "240 article posted ok\r\n";          // answer to the dot; "<close>" closes
    // With -1 the server never drops the connection. With 10 it closes while taking the tenth
    // article line, because the size is tested after the push.
    int dropAfterLines = -1;                                  // close after so many article lines

    int attempts = 0;                    // POST or IHAVE commands received
    // Kept per connection, so a reconnection starts back in command mode; operator[] yields false
    // for a connection not seen before.
    std::map<int, bool> inArticle;       // by connection
    std::vector<std::string> article;    // the article lines of the last attempt (CR LF removed)
};

// Each connection is in command mode until an answer starting with 340 or 335 switches it into
// article mode and clears the stored article, so the article always holds the last accepted
// attempt. Other answers leave the connection in command mode. An empty reply with false sends
// nothing back, and {"", true} closes the connection.
tFakeHandler Serve(std::shared_ptr<tPosting> p) {
    return [p](int connection, const std::string &command) -> tFakeReply {
        if (!p->inArticle[connection]) {
            if (command != "POST" && command.rfind("IHAVE ", 0) != 0) return {"500 what?\r\n"};
            // The count is raised before the answer is picked, so it includes commands answered by
            // closing the connection.
            const std::string &answer = p->initial[std::min<size_t>(p->attempts++, p->initial.size() - 1)];
            if (answer == "<close>") return {"", true};
            if (answer.rfind("340", 0) == 0 || answer.rfind("335", 0) == 0) {
                p->inArticle[connection] = true;
                p->article.clear();
            }
            return {answer};
        }
        // The dot goes back to command mode and is never stored. Lines are stored as received, so
        // dot-stuffed lines such as "..dot" keep both dots.
        if (command == ".") {
            p->inArticle[connection] = false;
            if (p->final == "<close>") return {"", true};
            return {p->final};
        }
        p->article.push_back(command);
        if (p->dropAfterLines >= 0 && (int)p->article.size() >= p->dropAfterLines) return {"", true};
        return {""};
    };
}

// Server 1 is the main server; server 2 takes the postings to alt.post.*.
struct PostTest : UpstreamFixture {
    // Shared with the handler closures, so a test writes the scripts and reads the results through
    // these two objects.
    std::shared_ptr<tPosting> mainPosting = std::make_shared<tPosting>();
    std::shared_ptr<tPosting> groupPosting = std::make_shared<tPosting>();
    std::unique_ptr<tFakeNntp> mainServer, groupServer;
    // Both ends come from one socketpair: the relay reads and writes fds[0], and the test plays
    // the reader on fds[1].
    int fds[2] = {-1, -1};  // the session's end, the reader's end
    tSession *session = nullptr;
    tReaderState reader{};
    std::thread writer;
    // Static because RecordExploration is installed as a plain function pointer with no object to
    // reach; SetUp clears it before each test.
    inline static std::vector<std::pair<int, std::string>> explored;

    // Stands in for postExploreGroup, so each exploration the relay asks for is only recorded as
    // (server id, group) and no server is contacted.
    static tDiag RecordExploration(tServer *server, const char *group) {
        explored.emplace_back(server->id, group);
        return E_OK;
    }

    void SetUp() override {
        UpstreamFixture::SetUp();
        mainServer = std::make_unique<tFakeNntp>();
        mainServer->SetHandler(Serve(mainPosting));
        groupServer = std::make_unique<tFakeNntp>();
        groupServer->SetHandler(Serve(groupPosting));
        // Server 1 is marked main; server 2 declares postingGroup alt.post.*, so an article whose
        // first group matches that pattern goes to server 2.
        LoadIni("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:" + std::to_string(mainServer->port()) +
                "\nmain=1\n\n[server]\nid=2\nurl=127.0.0.1:" + std::to_string(groupServer->port()) +
                "\npostingGroup=alt.post.*\n");
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        session = SessionAllocate();
        ASSERT_NE(session, nullptr);
        SockBufInit(&session->conversation, fds[0]);
        snprintf(session->logPath, sizeof session->logPath, "client");
        ASSERT_EQ(LogOpen(&session->log, "client", 1 << 26), E_OK);
        session->servers = servers.get();
        reader.authLevel = AUTH_ADMIN;
        reader.requester = {"client", -120, KIND_DIRECT};
        session->reader = &reader;
        explored.clear();
        postExploreGroup = RecordExploration;
        postDelays = tPostDelays{};
        postDelays.readerSeconds = postDelays.initialSeconds = postDelays.finalSeconds = 30;
        // Two prefixes for the first test; they drop "User-Agent: x" and the lower-case
        // "x-newsreader: y".
        SetLines(&junkPostedHeader, {"X-Newsreader:", "User-Agent:"});
        logPostedBodies = 1;
        // Off by default, so RefusalsBeforeTheArticleLeaveTheSessionGoing sees its first IHAVE
        // refused.
        allowIHAVE = 0;
    }

    // Every global that SetUp or a test changed is put back, because these settings are
    // process-wide and would otherwise leak into later tests. The writer is joined before the
    // descriptors are closed.
    void TearDown() override {
        EndReader();
        if (fds[0] >= 0) close(fds[0]);
        if (session) {
            LogClose(&session->log);
            SessionFree(session);
        }
        for (tIniStringArray *list : {&junkPostedHeader, &addPostedHeaderLeading, &addPostedHeaderTrailing,
                                      &addPostedBodyLeading, &addPostedBodyTrailing})
            SetLines(list, {});
        postExploreGroup = ExploreGroupOnServer;
        postDelays = tPostDelays{};
        logPostedBodies = 1;
        allowIHAVE = 0;
        mainServer.reset();
        groupServer.reset();
        UpstreamFixture::TearDown();
    }

    // The reader sends input (then closes its sending side when closeAfter)
    // while the relay runs on this thread.
    bool Relay(const std::string &input, bool isIhave = false, const char *word = nullptr, bool closeAfter = true) {
        // The reader's input goes out on a separate thread because RelayPost blocks this thread
        // while reading fds[0]. The loop resends after partial sends, and it stops on the first
        // error, as happens once the relay has shut its reading side.
        writer = std::thread([this, input, closeAfter] {
            size_t at = 0;
            while (at < input.size()) {
                ssize_t n = send(fds[1], input.data() + at, input.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return;
                at += (size_t)n;
            }
            // Shutting the write side gives the relay end-of-file once the input is used up; the
            // tests where the reader vanishes mid-line depend on that end-of-file.
            if (closeAfter) shutdown(fds[1], SHUT_WR);
        });
        bool ok = RelayPost(session, isIhave, word);
        // A relay that stops reading makes the reader's sends fail.
        shutdown(fds[0], SHUT_RD);
        writer.join();
        return ok;
    }

    // A fresh connection of the reader for the next relay.
    void NewReader() {
        EndReader();
        close(fds[0]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        SockBufInit(&session->conversation, fds[0]);
    }

    // The joinable check and the reset to -1 let this run more than once, from NewReader and again
    // from TearDown, without a second join or close.
    void EndReader() {
        if (writer.joinable()) writer.join();
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }

    // Everything the reader received.
    std::string Answers() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, (size_t)n);
        return got;
    }

    // The file SetUp opened as the session's log, named "client" inside the fixture directory.
    std::string ClientLog() { return ReadWholeFile(dir / "client"); }
};

// Expected order: the added leading header lines, then the stored header lines in arrival order
// without the junk ones (the folded continuation of User-Agent is dropped with it), the added
// trailing header, the blank separator, the leading body line, the body as received, and then the
// trailing body lines with the leading dot of ".dotted trailing" doubled. alt.post.test comes
// first in Newsgroups, so server 2 gets the article and that group is the one explored.
TEST_F(PostTest, ArticleGoesToTheServerOfItsFirstGroupWithAddedLinesAndWithoutJunk) {
    SetLines(&addPostedHeaderLeading, {"X-Lead: 1"});
    SetLines(&addPostedHeaderTrailing, {"X-Trail: 2"});
    SetLines(&addPostedBodyLeading, {"Leading body"});
    SetLines(&addPostedBodyTrailing, {".dotted trailing", "Trailing body"});
    // Newsgroups first: the server is chosen before the rest arrives.
    std::string article =
        "Newsgroups: alt.post.test,misc.other\r\nFrom: a@b\r\nUser-Agent: x\r\n folded junk\r\nSubject: s\r\n"
        "x-newsreader: y\r\n\r\nBody 1\r\n..dot\r\n\r\n \tblank start\r\nlast\r\n.\r\n";
    ASSERT_TRUE(Relay(article));
    EXPECT_EQ(Answers(), std::string(POST_GO) + "240 article posted ok\r\n");
    std::vector<std::string> want = {"X-Lead: 1",  "Newsgroups: alt.post.test,misc.other",
                                     "From: a@b",  "Subject: s",
                                     "X-Trail: 2", "",
                                     "Leading body", "Body 1",
                                     "..dot",      "",
                                     " \tblank start", "last",
                                     "..dotted trailing", "Trailing body"};
    EXPECT_EQ(groupPosting->article, want);
    EXPECT_EQ(groupPosting->attempts, 1);
    EXPECT_EQ(mainPosting->attempts, 0);
    ASSERT_EQ(explored.size(), 1u);
    EXPECT_EQ(explored[0], std::make_pair(2, std::string("alt.post.test")));
    std::string log = ClientLog();
    for (const char *text : {"Will update alt.post.test immediately.", "Server for alt.post.test is ",
                             "Skipping: User-Agent: x", "Skipping:  folded junk", "Skipping: x-newsreader: y",
                             "Sending 1 added leading header lines.", "Sending 1 stored header lines.",
                             "Sending 1 added trailing header lines.", "Sending 1 added leading body lines.",
                             "Sending 2 added trailing body lines.", "Server accepts posting: 340 go ahead"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

// With no Newsgroups header the main server takes the article and nothing is explored; the
// added-line lists are empty, so no "Sending 0" count is logged.
TEST_F(PostTest, ArticleWithoutNewsgroupsGoesToMainAndIsNotExplored) {
    ASSERT_TRUE(Relay("From: a@b\r\nSubject: s\r\n\r\nbody\r\n.\r\n"));
    EXPECT_EQ(Answers(), std::string(POST_GO) + "240 article posted ok\r\n");
    EXPECT_EQ(mainPosting->article, (std::vector<std::string>{"From: a@b", "Subject: s", "", "body"}));
    EXPECT_EQ(groupPosting->attempts, 0);
    EXPECT_TRUE(explored.empty());
    EXPECT_EQ(ClientLog().find("Sending 0"), std::string::npos);
}

// misc.test matches no postingGroup, so server 1, the main server, posts it and the group is
// explored there.
TEST_F(PostTest, AGroupNoServerTakesIsHandledByMain) {
    ASSERT_TRUE(Relay("From: a@b\r\nNewsgroups: misc.test\r\n\r\nbody\r\n.\r\n"));
    EXPECT_EQ(mainPosting->attempts, 1);
    EXPECT_NE(ClientLog().find("Group misc.test is handled by main."), std::string::npos);
    EXPECT_EQ(explored, (std::vector<std::pair<int, std::string>>{{1, "misc.test"}}));
}

// Under IHAVE the junk list is not applied (User-Agent stays), the word becomes the command's
// argument, and the server's 235 line reaches the reader unchanged.
TEST_F(PostTest, IhaveKeepsEveryHeaderLineAndHandsBackTheServersAnswer) {
    allowIHAVE = 1;
    groupPosting->initial = {"335 send it\r\n"};
    groupPosting->final = "235 article transferred ok\r\n";
    ASSERT_TRUE(Relay("Newsgroups: alt.post.x\r\nUser-Agent: x\r\n\r\nb\r\n.\r\n", true, "<id@x>"));
    EXPECT_EQ(Answers(), std::string(IHAVE_GO) + "235 article transferred ok\r\n");
    EXPECT_EQ(groupPosting->article, (std::vector<std::string>{"Newsgroups: alt.post.x", "User-Agent: x", "", "b"}));
    std::vector<std::string> commands = groupServer->CommandList();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0], "IHAVE <id@x>");
    EXPECT_NE(ClientLog().find("Server accepts IHAVE: 335 send it"), std::string::npos);
}

// Four refusals without Relay: none reads any input, and their answers pile up in the socket to be
// read at once. In order: IHAVE while allowIHAVE is 0 gives 437; IHAVE with no word gives 501;
// with mainServer 0, POST gives 440 and IHAVE gives 437. Each call returns true and sends no
// go-ahead.
TEST_F(PostTest, RefusalsBeforeTheArticleLeaveTheSessionGoing) {
    EXPECT_TRUE(RelayPost(session, true, "<id@x>"));
    allowIHAVE = 1;
    EXPECT_TRUE(RelayPost(session, true, nullptr));
    servers->mainServer = 0;
    EXPECT_TRUE(RelayPost(session, false, nullptr));
    EXPECT_TRUE(RelayPost(session, true, "<id@x>"));
    servers->mainServer = 1;
    EXPECT_EQ(Answers(),
              "437 article rejected - do not try again\r\n"
              "501 Bad command use\r\n"
              "440 posting not allowed, no server defined as main.\r\n"
              "437 article rejected, no server defined as main.\r\n");
    EXPECT_EQ(mainPosting->attempts + groupPosting->attempts, 0);
}

// The dot comes before both the blank line and any Newsgroups header, so no server can be chosen;
// the reader gets 441 after the go-ahead, and neither fake server accepts a connection.
TEST_F(PostTest, DotBeforeTheSeparatorAndTheGroupIsRefusedWithoutAServer) {
    EXPECT_FALSE(Relay("From: a@b\r\nSubject: s\r\n.\r\n"));
    EXPECT_EQ(Answers(), std::string(POST_GO) + "441 posting failed, missing head/body separation line.\r\n");
    EXPECT_EQ(mainServer->Accepted() + groupServer->Accepted(), 0);
}

// The loop builds a header just over 1 << 20 (1048576) bytes, about 4,900 lines of roughly 215
// bytes, all placed before Newsgroups. These lines have to be kept until the server is known, and
// here they cannot all be kept.
TEST_F(PostTest, HeaderTooLargeToKeepBeforeTheGroupIsRefusedWithoutAServer) {
    std::string header;
    for (int i = 0; header.size() <= (1u << 20); i++) header += "X-Filler-" + std::to_string(i) + ": " +
                                                           std::string(200, 'f') + "\r\n";
    EXPECT_FALSE(Relay(header + "Newsgroups: alt.post.test\r\n\r\nbody\r\n.\r\n"));
    EXPECT_EQ(Answers(), std::string(POST_GO) + "441 posting failed, could not save header line.\r\n");
    EXPECT_EQ(mainServer->Accepted() + groupServer->Accepted(), 0);
}

// The group is known before the dot, so the posting goes ahead: the missing blank separator is
// supplied, and the trailing body lines follow it.
TEST_F(PostTest, DotAfterTheGroupButBeforeTheSeparatorStillEndsTheHeader) {
    SetLines(&addPostedBodyTrailing, {"-- ", "sig"});
    ASSERT_TRUE(Relay("Newsgroups: alt.post.test\r\nSubject: s\r\n.\r\n"));
    EXPECT_EQ(groupPosting->article,
              (std::vector<std::string>{"Newsgroups: alt.post.test", "Subject: s", "", "-- ", "sig"}));
}

// The first exchange: answers the relay takes, retries and gives up on.
struct tFirstCase {
    // Also the suffix of the test's name, through the generator at the end of
    // INSTANTIATE_TEST_SUITE_P.
    const char *name;
    bool ihave;
    std::vector<std::string> initial;
    int attempts;        // POST or IHAVE commands the server gets
    bool ok;             // the session goes on
    std::string answer;  // after the 340/335
    const char *logged;  // in the client log, or null
};

struct PostFirstExchange : PostTest, ::testing::WithParamInterface<tFirstCase> {};

// allowIHAVE is on, so the IHAVE cases reach the server. Every case expects the go-ahead first,
// because the relay sends it before any server answers.
TEST_P(PostFirstExchange, AnswersRetriesAndLimits) {
    const tFirstCase &c = GetParam();
    allowIHAVE = 1;
    groupPosting->initial = c.initial;
    bool ok = Relay("Newsgroups: alt.post.test\r\nSubject: s\r\n\r\nbody\r\n.\r\n", c.ihave, "<id@x>");
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(Answers(), std::string(c.ihave ? IHAVE_GO : POST_GO) + c.answer);
    EXPECT_EQ(groupPosting->attempts, c.attempts);
    if (c.logged) {
        EXPECT_NE(ClientLog().find(c.logged), std::string::npos) << ClientLog();
    }
    // A first exchange that fails must not lead to an exploration.
    if (!ok) {
        EXPECT_TRUE(explored.empty());
    }
}

// The log lines show a 503 taken as junk and retried like garbage. Persistent junk ends after 6
// commands, persistent closing after 4. In the mixed case the commands run close, junk, close,
// junk, close, and the relay gives up at the fifth with the EOF message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostFirstExchange,
    ::testing::Values(
        tFirstCase{"Refused", false, {"440 Posting not allowed\r\n"}, 1, false,
                   "441 posting failed, server replied: 440 Posting not allowed\r\n", nullptr},
        tFirstCase{"IhaveNotWanted", true, {"435 Duplicate\r\n"}, 1, false, "436 transfer failed: 435 Duplicate\r\n",
                   nullptr},
        tFirstCase{"JunkThen503ThenAccepted", false, {"garbage\r\n", "503 timeout\r\n", "340 ok\r\n"}, 3, true,
                   "240 article posted ok\r\n", "Junk after POST: garbage\n"},
        tFirstCase{"JunkForever", false, {"garbage\r\n"}, 6, false,
                   "441 posting failed, could not (re)connect to server: garbage.\r\n", "Junk after POST: garbage"},
        tFirstCase{"IhaveJunkForever", true, {"503 busy\r\n"}, 6, false,
                   "436 transfer failed, could not (re)connect to server: 503 busy.\r\n", "Junk after IHAVE: 503 busy"},
        tFirstCase{"ClosedTwiceThenAccepted", false, {"<close>", "<close>", "340 ok\r\n"}, 3, true,
                   "240 article posted ok\r\n", "Cannot read POST initial response from "},
        tFirstCase{"ClosedForever", false, {"<close>"}, 4, false,
                   "441 posting failed, could not (re)connect to server: Too many EOFs in POST or IHAVE.\r\n",
                   nullptr},
        // One count for both: the third failed read is the fifth failure.
        tFirstCase{"ReadAndJunkFailuresCountTogether", false,
                   {"<close>", "junk\r\n", "<close>", "junk\r\n", "<close>"}, 5, false,
                   "441 posting failed, could not (re)connect to server: Too many EOFs in POST or IHAVE.\r\n",
                   "Junk after POST: junk"}),
    [](const ::testing::TestParamInfo<tFirstCase> &info) { return std::string(info.param.name); });

// The final answer: handed back as it is, or the "probably failed" line
// when the server is gone; the session goes on either way.
TEST_F(PostTest, FinalAnswerIsTheServersOrProbablyFailed) {
    // The three cases run in one test on fresh reader connections. A 441 from the server is handed
    // on word for word, while a close after the dot gives the "probably failed" line for POST and
    // for IHAVE. All three explore the group, since each article was sent in full, which makes 3.
    allowIHAVE = 1;
    struct {
        bool ihave;
        std::string final;
        std::string answer;
    } cases[] = {
        {false, "441 437 Bad header\r\n", "441 437 Bad header\r\n"},
        {false, "<close>",
         "441 posting probably failed, server closed connection before providing final status line.\r\n"},
        {true, "<close>",
         "436 transfer probably failed, server closed connection before providing final status line.\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.final);
        groupPosting->final = c.final;
        groupPosting->initial = {c.ihave ? "335 ok\r\n" : "340 ok\r\n"};
        EXPECT_TRUE(Relay("Newsgroups: alt.post.a\r\n\r\nb\r\n.\r\n", c.ihave, "<id@x>"));
        EXPECT_EQ(Answers(), std::string(c.ihave ? IHAVE_GO : POST_GO) + c.answer);
        NewReader();
    }
    EXPECT_EQ(explored.size(), 3u);
}

TEST_F(PostTest, ServerGoneInTheMiddleOfTheBodyGetsOneFailureLineAndNoSuccess) {
    // The server drops at the tenth line of an 80000-line body of about 45 bytes per line, roughly
    // 3.6 MB. That is far more than the socket buffers hold, so the reader's side stays blocked
    // until Relay shuts the relay's reading side.
    groupPosting->dropAfterLines = 10;
    std::string article = "Newsgroups: alt.post.test\r\nSubject: big\r\n\r\n";
    for (int i = 0; i < 80000; i++) article += "line " + std::to_string(i) + " of a body too large for any buffer\r\n";
    article += ".\r\n";
    EXPECT_FALSE(Relay(article));
    EXPECT_EQ(Answers(), std::string(POST_GO) + "441 posting failed, server closed connection.\r\n");
    EXPECT_TRUE(explored.empty());
}

TEST_F(PostTest, ReaderGoneInTheMiddleLeavesNothingPosted) {
    // Both inputs stop mid-line. The first has its group, so server 2 receives POST and the lines
    // up to "first"; the second has neither a group nor a separator, so no server is reached. That
    // gives one attempt in total and none on main.
    for (const char *input : {"Newsgroups: alt.post.test\r\nSubject: s\r\n\r\nfirst\r\nsecond half",
                              "Subject: s\r\nFrom: a"}) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(Relay(input));
        EXPECT_EQ(Answers(), POST_GO);
        EXPECT_NE(ClientLog().find("Connection closed by client."), std::string::npos);
        NewReader();
    }
    EXPECT_EQ(groupPosting->attempts, 1);
    EXPECT_EQ(mainPosting->attempts, 0);
    // Waited for because the fake server may receive "first" only after RelayPost has returned. No
    // "." line is allowed, since the dot would have finished the article.
    EXPECT_TRUE(Eventually([&] {
        std::vector<std::string> commands = groupServer->CommandList();
        return !commands.empty() && commands.back() == "first";
    }));
    std::vector<std::string> commands = groupServer->CommandList();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "."), 0);
    EXPECT_TRUE(explored.empty());
}

TEST_F(PostTest, BodiesStayOutOfTheLogWhenLogPostedBodiesIsOff) {
    // Both runs write to the same log file, and each body text carries its own setting, so the
    // search for the setting-0 body cannot be satisfied by the setting-1 run. The header line is
    // logged either way.
    for (int setting : {0, 1}) {
        SCOPED_TRACE(setting);
        logPostedBodies = setting;
        std::string body = "secret body line " + std::to_string(setting);
        ASSERT_TRUE(Relay("Newsgroups: alt.post.test\r\nSubject: s" + std::to_string(setting) + "\r\n\r\n" + body +
                          "\r\n.\r\n"));
        std::string log = ClientLog();
        EXPECT_NE(log.find("Subject: s" + std::to_string(setting)), std::string::npos);
        EXPECT_EQ(log.find(body) != std::string::npos, setting == 1) << log;
        NewReader();
    }
}

// Not a fixture test, so it sets and clears the global list itself. The match is made at the start
// of the line only and ignores case. "X-Mailers:" fails because the colon is part of the prefix,
// and an empty list matches nothing.
TEST(PostJunk, JunkHeadersMatchTheirBeginningWithoutRegardToCase) {
    SetLines(&junkPostedHeader, {"X-Mailer:", "Sender:"});
    EXPECT_TRUE(IsJunkHeader("x-mailer: foo\r\n"));
    EXPECT_TRUE(IsJunkHeader("SENDER: a@b\r\n"));
    EXPECT_FALSE(IsJunkHeader("X-Mailers: no\r\n"));
    EXPECT_FALSE(IsJunkHeader("From: Sender: a\r\n"));
    SetLines(&junkPostedHeader, {});
    EXPECT_FALSE(IsJunkHeader("X-Mailer: foo\r\n"));
}

}  // namespace
