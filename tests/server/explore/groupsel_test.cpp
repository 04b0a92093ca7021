// Group selection and number listings against the scripted fake server:
// GROUP answers, junk, broken connections, repeated welcome lines, and
// number lists with negative, huge, out-of-order and leaping numbers.
#include "server/explore/groupsel.h"

#include "tests/server/explore/groupselfixture.h"

namespace {

// Fixture for the group-selection tests; it adds one helper on top of the scripted-server
// conversation fixture.
struct GroupSelFixture : ConversationFixture {
    // Flattens the ranges into every number they hold, in range order, with both ends included. A
    // range 5-6 followed by 8-8 gives {5, 6, 8}, so the expectations do not depend on how the
    // ranges were split.
    std::vector<int32_t> Numbers(const tNumbers *numbers) {
        std::vector<int32_t> out;
        for (int i = 0; i < NumbersRanges(numbers); i++)
            for (int32_t n = NumbersRange(numbers, i)->low; n <= NumbersRange(numbers, i)->high; n++) out.push_back(n);
        return out;
    }
};

// Each case is one GROUP answer on a single shared connection, checked for its result, the range
// kept and whether the group became current.
TEST_F(GroupSelFixture, GroupAnswersGiveTheRangeOrTheRightFailure) {
    struct Case {
        std::string answer;
        tDiag result;
        int32_t low, high;
    };
    // Numbers are taken as the server gives them: low above high stays as said, and a count above
    // 32 signed bits does not spoil the answer. The tab-and-blank case also has no group name
    // after the numbers. 411, 502 and the 49x answers end with three different diagnoses.
    const Case cases[] = {
        {"211 0 0 0 g", E_OK, 0, 0},                         // empty group
        {"211 1234 100 1333 g", E_OK, 100, 1333},
        {"211 0 1001 1000 g", E_OK, 1001, 1000},             // low above high: empty, kept as said
        {"211 4294967295 1 2147483647 g", E_OK, 1, 2147483647},  // count beyond 32 signed bits
        {"211  5 \t-3\t7", E_OK, -3, 7},
        {"411 no such group", E_NO_SUCH_GROUP, 0, 0},
        {"502 not for you", E_GROUP_REFUSED, 0, 0},
        {"499 later", E_GROUP_TEMP, 0, 0},
        {"497 later", E_GROUP_TEMP, 0, 0},
    };
    // Each case gets its own group name, g0, g1 and so on, so each answer matches exactly one
    // GROUP command. The first field is -1 here, while later tests give 0, 1, 2... to tie an
    // answer to one connection.
    std::vector<tScripted> answers;
    for (size_t i = 0; i < std::size(cases); i++)
        answers.push_back({-1, "GROUP g" + std::to_string(i), cases[i].answer + "\r\n"});
    tNntp *nntp = Serve(answers);
    ASSERT_NE(nntp, nullptr);
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string name = "g" + std::to_string(i);
        tGroupSelection selection{name.c_str(), 0, 0};
        // The last-but-one argument decides whether a 480 answer is fatal (see the test of the
        // server's switches); it is 1 in every call here.
        EXPECT_EQ(SelectGroup(nntp, &selection, 0, 30, -1, 1, &requester), cases[i].result) << cases[i].answer;
        EXPECT_EQ(selection.low, cases[i].low) << cases[i].answer;
        EXPECT_EQ(selection.high, cases[i].high) << cases[i].answer;
        // A refusal leaves no current group. The check with the upper-case name shows that the
        // current group is compared without regard to case.
        EXPECT_EQ(GroupIsCurrent(nntp, name.c_str()), cases[i].result == E_OK) << cases[i].answer;
        EXPECT_EQ(GroupIsCurrent(nntp, ("G" + std::to_string(i)).c_str()), cases[i].result == E_OK);
    }
    // None of the refusals or temporary answers makes SelectGroup open a new connection.
    EXPECT_EQ(fake->Accepted(), 1);  // no reconnection for any of them
    // Only the 411 and 502 refusals are checked in the journal, each with its group name and the
    // server's line.
    EXPECT_TRUE(Has(Journal(), "GROUP g5 refused: 411 no such group"));
    EXPECT_TRUE(Has(Journal(), "GROUP g6 refused: 502 not for you"));
}

// AskGroupOnce asks once and reports the count as well as the range; a refusal is not retried.
TEST_F(GroupSelFixture, OneGroupQuestionSetsOrForgetsTheCurrentGroupWithoutRetrying) {
    tNntp *nntp = Serve({{-1, "GROUP a", "211 3 10 12 a\r\n"}, {-1, "GROUP b", "411 no such group\r\n"}});
    ASSERT_NE(nntp, nullptr);
    tGroupCounts counts;
    EXPECT_EQ(AskGroupOnce(nntp, "a", &counts), E_OK);
    EXPECT_EQ(counts.count, 3);
    EXPECT_EQ(counts.low, 10);
    EXPECT_EQ(counts.high, 12);
    // The upper-case name matches the current group "a".
    EXPECT_TRUE(GroupIsCurrent(nntp, "A"));
    // The same 411 that SelectGroup reports as E_NO_SUCH_GROUP comes back here as E_GROUP_REFUSED.
    EXPECT_EQ(AskGroupOnce(nntp, "b", &counts), E_GROUP_REFUSED);
    // The refusal also drops "a" as current, even though "b" was never selected.
    EXPECT_FALSE(GroupIsCurrent(nntp, "a"));
    EXPECT_FALSE(GroupIsCurrent(nntp, "b"));
    EXPECT_EQ(fake->Accepted(), 1);
}

// A high number beyond 32 signed bits makes the whole answer bad, unlike a large count. It is
// retried on new connections, and the journal keeps the bad line.
TEST_F(GroupSelFixture, AHugeHighNumberIsABadAnswerRetriedThenTemporary) {
    tNntp *nntp = Serve({{-1, "GROUP big", "211 5 1 99999999999 big\r\n"}});
    tGroupSelection selection{"big", 0, 0};
    EXPECT_EQ(SelectGroup(nntp, &selection, 0, 30, -1, 1, &requester), E_GROUP_TEMP);
    EXPECT_FALSE(GroupIsCurrent(nntp, "big"));
    EXPECT_TRUE(Has(Journal(), "Error in GROUP response: 211 5 1 99999999999 big"));
    // Four accepted connections: the first one and three reconnections, each given the same bad
    // answer, before SelectGroup settles on E_GROUP_TEMP.
    EXPECT_EQ(fake->Accepted(), 4);  // the first connection and three reconnections
}

// One scripted answer per connection 0 to 3: plain junk, a 503, a closed connection, and finally
// two extra welcome lines before the real 211. With blindLogin=1 the 200 and 201 lines are logged
// and skipped, not taken as the answer.
TEST_F(GroupSelFixture, JunkBrokenConnectionsAndBlindWelcomesAreSurvived) {
    tNntp *nntp = Serve(
        {
            {0, "GROUP a", "this is junk\r\n"},
            {1, "GROUP a", "503 lost track\r\n"},
            {2, "GROUP a", "<close>"},
            {3, "GROUP a", "200 hello again\r\n201 and again\r\n211 3 10 12 a\r\n"},
        },
        "blindLogin=1\n");
    tGroupSelection selection{"a", 0, 0};
    EXPECT_EQ(SelectGroup(nntp, &selection, 0, 30, -1, 1, &requester), E_OK);
    EXPECT_EQ(selection.low, 10);
    EXPECT_EQ(selection.high, 12);
    // One connection per scripted answer: each of the three failures costs exactly one
    // reconnection.
    EXPECT_EQ(fake->Accepted(), 4);
    std::string log = Journal();
    EXPECT_TRUE(Has(log, "Junk after GROUP a: this is junk"));
    EXPECT_TRUE(Has(log, "Junk after GROUP a: 503 lost track"));
    EXPECT_TRUE(Has(log, "Ignoring blind-login server's welcome message: 200 hello again"));
    EXPECT_TRUE(Has(log, "Ignoring blind-login server's welcome message: 201 and again"));
}

// Every connection answers "a" with junk and closes for "b", so neither ever succeeds.
TEST_F(GroupSelFixture, EndlessJunkAndEndlessBreaksEndWithGroupEofs) {
    tNntp *nntp = Serve({{-1, "GROUP a", "junk\r\n"}, {-1, "GROUP b", "<close>"}});
    tGroupSelection a{"a", 0, 0};
    // Six accepted connections end the junk case with E_GROUP_EOFS and set the server's last
    // failed connect time.
    EXPECT_EQ(SelectGroup(nntp, &a, 0, 30, -1, 1, &requester), E_GROUP_EOFS);
    EXPECT_EQ(fake->Accepted(), 6);
    EXPECT_NE(Server()->lastFailedConnectTime, 0);

    // Broken connections: the fourth ends it (reconnection may refuse first
    // once the breaks come quickly).
    {
        // The failure time is cleared under the server's lock; left set, the manual reconnection
        // could be refused as too recent.
        std::lock_guard<std::mutex> guard(Server()->lock);
        Server()->lastFailedConnectTime = 0;
    }
    ASSERT_EQ(Reconnect(nntp, 30, -1, &requester), E_OK);
    tGroupSelection b{"b", 0, 0};
    tDiag rc = SelectGroup(nntp, &b, 0, 30, -1, 1, &requester);
    // Either ending is accepted, because reconnection may refuse before the fourth break once
    // failures follow each other quickly. In both cases the connection ends up closed.
    EXPECT_TRUE(rc == E_GROUP_EOFS || rc == E_FAILURE_TOO_RECENT) << DiagText(rc);
    EXPECT_FALSE(NntpConnected(nntp));
}

// listgroupIfGroupFails=1 turns a refused GROUP into a LISTGROUP; listgroupGroup names a group
// that skips GROUP altogether.
TEST_F(GroupSelFixture, RefusalsWithTheServersSwitches) {
    tNntp *nntp = Serve(
        {
            {-1, "GROUP lost", "411 no such group\r\n"},
            {-1, "LISTGROUP lost", "211 list follows\r\n7\r\n9\r\n.\r\n"},
            {-1, "LISTGROUP special", "211 list follows\r\n3\r\n4\r\n.\r\n"},
            {-1, "GROUP auth", "480 login first\r\n"},
        },
        "listgroupIfGroupFails=1\nlistgroupGroup=Special\n");
    // GROUP refused: LISTGROUP on the same connection gives the range.
    tGroupSelection lost{"lost", 0, 0};
    // The range comes from the first and last numbers of the LISTGROUP list (7 and 9), not from a
    // GROUP answer.
    EXPECT_EQ(SelectGroup(nntp, &lost, 1, 30, -1, 1, &requester), E_OK);
    EXPECT_EQ(lost.low, 7);
    EXPECT_EQ(lost.high, 9);
    // A listgroupGroup name (any case) goes straight to LISTGROUP.
    tGroupSelection special{"special", 0, 0};
    EXPECT_EQ(SelectGroup(nntp, &special, 1, 30, -1, 1, &requester), E_OK);
    EXPECT_EQ(special.low, 3);
    EXPECT_EQ(special.high, 4);
    // The command list shows that "special" was never sent as GROUP, although the switch names it
    // "Special".
    EXPECT_EQ(fake->Commands(), "GROUP lost\nLISTGROUP lost\nLISTGROUP special\n");
    EXPECT_EQ(fake->Accepted(), 1);

    // 480 is fatal only when asked: it quits and marks the server failed.
    tGroupSelection auth{"auth", 0, 0};
    // The switch is turned off so that the 480 is not answered by a LISTGROUP.
    Server()->listgroupIfGroupFails = 0;
    // With the last-but-one argument 0, the 480 is only a refusal: the connection stays open.
    EXPECT_EQ(SelectGroup(nntp, &auth, 1, 30, -1, 0, &requester), E_GROUP_REFUSED);
    EXPECT_TRUE(NntpConnected(nntp));
    // With 1, the same 480 sends QUIT, closes the connection and marks the server as failed.
    EXPECT_EQ(SelectGroup(nntp, &auth, 1, 30, -1, 1, &requester), E_GROUP_REFUSED);
    EXPECT_FALSE(NntpConnected(nntp));
    EXPECT_NE(Server()->lastFailedConnectTime, 0);
    EXPECT_TRUE(Has(fake->Commands(), "QUIT\n"));
}

// "400 idle timeout" on connection 0 is followed by a working connection 1. "400 Session limit
// reached" is given on every connection.
TEST_F(GroupSelFixture, TimeoutRefusalsReconnectWithoutCountingButNotForever) {
    tNntp *nntp = Serve({{0, "GROUP g", "400 idle timeout\r\n"}, {1, "GROUP g", "211 1 5 5 g\r\n"},
                         {-1, "GROUP h", "400 Session limit reached\r\n"}});
    tGroupSelection g{"g", 0, 0};
    EXPECT_EQ(SelectGroup(nntp, &g, 0, 30, -1, 1, &requester), E_OK);
    // The idle timeout costs one reconnection: two connections in all.
    EXPECT_EQ(fake->Accepted(), 2);
    tGroupSelection h{"h", 0, 0};
    EXPECT_EQ(SelectGroup(nntp, &h, 0, 30, -1, 1, &requester), E_GROUP_TEMP);
    // For "h" there are ten more connections (12 minus the earlier 2) before the result is
    // E_GROUP_TEMP.
    EXPECT_EQ(fake->Accepted(), 12);
}

// Number lists: each case is a LISTGROUP answer body and what is kept.
TEST_F(GroupSelFixture, NumberListsAreCheckedLineByLine) {
    // body is the list after the 211 line, numbers is what remains in the set, and logged holds
    // texts that must appear in the journal.
    struct Case {
        std::string body;
        tDiag result;
        std::vector<int32_t> numbers;
        std::vector<std::string> logged;
    };
    // First case: 50 to 1211 is more than a tenfold leap, and 1211 is dropped because it ends in
    // 211. 8 after 50 is only warned about and kept, so the set reads 5, 6, 8, 50. Second case: 6
    // to 70 is warned about but kept. When all numbers are negative, the listing fails with the
    // group's name (g2). A single negative number, a number too large for 32 bits and an empty
    // list all still give E_OK.
    const Case cases[] = {
        {"5\r\n6\r\n50\r\n1211\r\n8\r\n",
         E_OK,
         {5, 6, 8, 50},
         {"Warning: Over tenfold leap in article numbers during LISTGROUP, from 50 to 1211",
          "Number ends in 211, maybe the server has restarted internally. Let's ignore it.",
          "Warning: article number 8 smaller than previous one 50"}},
        {"5\r\n6\r\n70\r\n", E_OK, {5, 6, 70}, {"from 6 to 70"}},
        {"-1\r\n-2\r\n-3\r\n", E_LISTGROUP_NEGATIVE, {}, {"Number -1 negative. Ignoring it.",
                                                          "All 3 numbers negative during LISTGROUP g2"}},
        {"-4\r\n1\r\n2\r\n", E_OK, {1, 2}, {"1 numbers negative out of 3"}},
        {"1\r\n99999999999\r\n3\r\n", E_OK, {1, 3}, {"Ignoring too large number: 99999999999"}},
        {"", E_OK, {}, {}},
    };
    std::vector<tScripted> answers;
    for (size_t i = 0; i < std::size(cases); i++)
        answers.push_back({-1, "LISTGROUP g" + std::to_string(i), "211 list\r\n" + cases[i].body + ".\r\n"});
    tNntp *nntp = Serve(answers);
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string name = "g" + std::to_string(i);
        tNumbers numbers;
        NumbersInit(&numbers);
        tNumberListing listing{name.c_str(), &numbers, 0};
        // The third field, missingGroupIsNormal, is 0 for every case.
        EXPECT_EQ(ListGroupNumbers(nntp, &listing, &requester), cases[i].result) << i;
        EXPECT_EQ(Numbers(&numbers), cases[i].numbers) << i;
        // The journal builds up across cases, so each text is checked right after its own case.
        for (const std::string &text : cases[i].logged) EXPECT_TRUE(Has(Journal(), text)) << text;
        // A successful listing leaves its group current, while the all-negative one does not.
        EXPECT_EQ(GroupIsCurrent(nntp, name.c_str()), cases[i].result == E_OK) << i;
        NumbersFree(&numbers);
    }
    EXPECT_EQ(fake->Accepted(), 1);
}

// Four connections: junk in the list, a cut in the middle of a line, a close without the dot, and
// finally a complete list.
TEST_F(GroupSelFixture, JunkAndCutLinesRestartTheListing) {
    tNntp *nntp = Serve({
        {0, "LISTGROUP g", "211 list\r\n1\r\n2\r\nnot a number\r\n.\r\n"},
        {1, "LISTGROUP g", "211 list\r\n1\r\n5\r\n3<close>"},
        {2, "LISTGROUP g", "211 list\r\n1\r\n2\r\n3\r\n<close>"},
        {3, "LISTGROUP g", "211 list\r\n1\r\n2\r\n3\r\n4\r\n.\r\n"},
    });
    tNumbers numbers;
    NumbersInit(&numbers);
    tNumberListing listing{"g", &numbers, 0};
    // Connection 1 ends after "3" without a line end: it is not trusted.
    EXPECT_EQ(ListGroupNumbers(nntp, &listing, &requester), E_OK);
    // 5 comes only from connection 1 and 4 only from connection 3. Complete lines of the broken
    // listings are therefore kept across restarts, while the unterminated "3" is not.
    EXPECT_EQ(Numbers(&numbers), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(Has(Journal(), "Article number contains junk: not a number"));
    // Each of the three broken listings costs one reconnection.
    EXPECT_EQ(fake->Accepted(), 4);
    NumbersFree(&numbers);
}

// The table given to Serve is replaced by the script set just below. Only the script's answers
// count.
TEST_F(GroupSelFixture, ListgroupFlagsAreLearnt) {
    tNntp *nntp = Serve({
        {-1, "LISTGROUP needs", ""},  // filled below by the state of the connection
        {-1, "LISTGROUP never", "500 what is that\r\n"},
        {-1, "LISTGROUP gone", "411 no such group\r\n"},
        {-1, "GROUP needs", "211 2 1 2 needs\r\n"},
        {-1, "GROUP other", "211 2 1 2 other\r\n"},
    });
    // "412 no group selected" until GROUP came first on the connection.
    auto selected = std::make_shared<std::string>();
    // The script records the group of the last GROUP in a shared string, so every copy of the
    // handler sees the same state. LISTGROUP of that group lists 1 and 2, and any other group gets
    // 412.
    fake->SetScript([selected](int, const std::string &command) -> std::string {
        if (command.rfind("GROUP ", 0) == 0) {
            *selected = command.substr(6);
            return "211 2 1 2 " + *selected + "\r\n";
        }
        if (command == "LISTGROUP never") return "500 what is that\r\n";
        if (command == "LISTGROUP gone") return "411 no such group\r\n";
        if (command.rfind("LISTGROUP ", 0) == 0)
            return *selected == command.substr(10) ? "211 list\r\n1\r\n2\r\n.\r\n" : "412 no group selected\r\n";
        return "";
    });
    tNumbers numbers;
    NumbersInit(&numbers);
    tNumberListing listing{"needs", &numbers, 0};
    // The first LISTGROUP of "needs" gets 412. ListGroupNumbers then sends GROUP, repeats the
    // LISTGROUP, sets SF_LISTGROUP_AFTER_GROUP and logs a warning.
    EXPECT_EQ(ListGroupNumbers(nntp, &listing, &requester), E_OK);
    EXPECT_TRUE(Server()->flags & SF_LISTGROUP_AFTER_GROUP);
    EXPECT_TRUE(Has(Journal(), "Warning: server requires that LISTGROUP be preceeded with GROUP"));
    // Later listings select first; a current group is not selected again.
    tNumberListing other{"other", &numbers, 0};
    // With the flag set, "other" is selected before its first LISTGROUP. The second listing finds
    // it current and sends only LISTGROUP, as the command list shows.
    EXPECT_EQ(ListGroupNumbers(nntp, &other, &requester), E_OK);
    EXPECT_EQ(ListGroupNumbers(nntp, &other, &requester), E_OK);
    EXPECT_EQ(fake->Commands(), "LISTGROUP needs\nGROUP needs\nLISTGROUP needs\nGROUP other\nLISTGROUP other\n"
                                "LISTGROUP other\n");

    // The flag is cleared so that "never" is asked without a GROUP in front.
    Server()->flags &= ~SF_LISTGROUP_AFTER_GROUP;
    tNumberListing never{"never", &numbers, 0};
    // A 500 to LISTGROUP sets SF_NO_LISTGROUP, so the server is not asked with LISTGROUP again.
    EXPECT_EQ(ListGroupNumbers(nntp, &never, &requester), E_LISTGROUP_ERROR);
    EXPECT_TRUE(Server()->flags & SF_NO_LISTGROUP);
    EXPECT_TRUE(Has(Journal(), "Not using LISTGROUP anymore."));

    // With missingGroupIsNormal set, a 411 still returns E_NO_SUCH_GROUP but writes no error; with
    // it cleared, the error is logged.
    tNumberListing gone{"gone", &numbers, 1};
    EXPECT_EQ(ListGroupNumbers(nntp, &gone, &requester), E_NO_SUCH_GROUP);
    EXPECT_FALSE(Has(Journal(), "Error during LISTGROUP gone"));
    gone.missingGroupIsNormal = 0;
    EXPECT_EQ(ListGroupNumbers(nntp, &gone, &requester), E_NO_SUCH_GROUP);
    EXPECT_TRUE(Has(Journal(), "Error during LISTGROUP gone: "));
    NumbersFree(&numbers);
}

// The listing breaks on "x" on every connection. After six connections, ListGroupNumbers gives up
// with E_LISTGROUP_EOFS.
TEST_F(GroupSelFixture, ListingsThatKeepBreakingEndWithEofs) {
    tNntp *nntp = Serve({{-1, "LISTGROUP g", "211 list\r\n1\r\nx\r\n.\r\n"}});
    tNumbers numbers;
    NumbersInit(&numbers);
    tNumberListing listing{"g", &numbers, 0};
    EXPECT_EQ(ListGroupNumbers(nntp, &listing, &requester), E_LISTGROUP_EOFS);
    EXPECT_EQ(fake->Accepted(), 6);
    EXPECT_TRUE(Has(Journal(), "Error during LISTGROUP g: "));
    NumbersFree(&numbers);
}

// The table is overridden by the script below. Each GROUP answer names the group just asked for.
TEST_F(GroupSelFixture, XhdrLinesListsTheNumbers) {
    tNntp *nntp = Serve({
        {-1, "GROUP g", "211 3 3 9 g\r\n"},
        {-1, "GROUP empty", "211 0 0 0 empty\r\n"},
        {-1, "GROUP bad", "211 0 0 0 bad\r\n"},
        {0, "XHDR LINES 1-", ""},
    });
    auto current = std::make_shared<std::string>();
    auto tries = std::make_shared<int>(0);
    // For "g", the first XHDR LINES breaks after one line and the second is complete. "empty" gets
    // 420 and every other group gets 500. tries is shared so that every copy of the handler counts
    // together.
    fake->SetScript([current, tries](int, const std::string &command) -> std::string {
        if (command.rfind("GROUP ", 0) == 0) {
            *current = command.substr(6);
            return "211 3 3 9 " + *current + "\r\n";
        }
        if (command != "XHDR LINES 1-") return "";
        if (*current == "g" && ++*tries == 1) return "221 Lines follow\r\n3 10\r\n<close>";
        if (*current == "g") return "221 Lines follow\r\n3 10\r\n4 12\r\n9 7\r\n.\r\n";
        if (*current == "empty") return "420 no articles\r\n";
        return "500 unknown\r\n";
    });
    tNumbers numbers;
    NumbersInit(&numbers);
    tNumberListing listing{"g", &numbers, 0};
    // The numbers are the first field of each line (3, 4, 9), not the line counts after them. The
    // single break costs one reconnection.
    EXPECT_EQ(XhdrLinesNumbers(nntp, &listing, &requester), E_OK);
    EXPECT_EQ(Numbers(&numbers), (std::vector<int32_t>{3, 4, 9}));
    EXPECT_EQ(fake->Accepted(), 2);

    // A 420 counts as success only while missingGroupIsNormal is set.
    tNumberListing empty{"empty", &numbers, 1};
    EXPECT_EQ(XhdrLinesNumbers(nntp, &empty, &requester), E_OK);
    empty.missingGroupIsNormal = 0;
    EXPECT_EQ(XhdrLinesNumbers(nntp, &empty, &requester), E_XHDR_LINES_FAILED);
    tNumberListing bad{"bad", &numbers, 1};
    // A 500 fails even with missingGroupIsNormal set, and both the server's line and the error are
    // logged.
    EXPECT_EQ(XhdrLinesNumbers(nntp, &bad, &requester), E_XHDR_LINES_FAILED);
    EXPECT_TRUE(Has(Journal(), "XHDR LINES bad failed: 500 unknown"));
    EXPECT_TRUE(Has(Journal(), "Error during XHDR LINES bad: "));
    NumbersFree(&numbers);
}

}  // namespace
