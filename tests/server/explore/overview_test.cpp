// Overview retrieval against a scripted server: XOVER and the habits it
// learns, the recoveries from broken output, the XHDR and HEAD emulations
// and the Message-ID pass, each checked by what reaches the group index.
#include "server/explore/overview.h"

#include "server/store/articles.h"
#include "server/store/serv_refs.h"
#include "tests/server/explore/overviewfixture.h"
#include "tests/support/fakenntp.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Overview line of article n of the fake group.
std::string OvLine(long n) {
    std::string s = std::to_string(n);
    return s + "\tSubject " + s + "\tPoster <p@example.org>\tMon, 7 Dec 2026 10:00:00 +0000\t<" + s +
           "@fake>\t\t1500\t20\tXref: fake misc.test:" + s + "\r\n";
}

// rfind starting at position 0 can only match at the very start, so this is a prefix test.
bool StartsWith(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// The range of an XOVER or XHDR argument: "a-b", "a-", "a", "-" or none
// (current article: the group's low).
void ParseRange(const std::string &arg, long low, long *from, long *to) {
    // No argument gives low..low. "-" gives 0..OPEN, "51-" gives 51..OPEN, "7" gives 7..7, and
    // "7-9" gives 7..9.
    if (arg.empty()) {
        *from = *to = low;
    } else if (arg == "-") {
        *from = 0;
        *to = OPEN;
    } else {
        size_t dash = arg.find('-');
        *from = atol(arg.c_str());
        *to = dash == std::string::npos ? *from : dash + 1 == arg.size() ? OPEN : atol(arg.c_str() + dash + 1);
    }
}

// The articles of a fake group and a server that answers for them. Tests
// change the lines or intercept commands before the standard answers.
struct FakeGroup {
    // The constructor replaces both defaults; tests that change lines may also set low and high
    // directly.
    long low = 1, high = 50;
    std::map<long, std::string> lines;  // number -> overview line

    // Fills every number from l to h. FakeGroup(1, 0) starts with no lines, for tests that add
    // their own.
    FakeGroup(long l, long h) : low(l), high(h) {
        for (long n = l; n <= h; n++) lines[n] = OvLine(n);
    }

    // A field request "VERB FIELD RANGE" of the header emulations: true when
    // command is one, with its field and its range cut to the group's.
    bool FieldRequest(const std::string &command, const std::string &verb, std::string *field, long *from,
                      long *to) const {
        // For "XHDR SUBJECT 1-5" the field is "SUBJECT" and the range is 1..5. With no range the
        // article is 1, and the range is then cut to low..high.
        if (!StartsWith(command, verb + " ")) return false;
        size_t space = command.find(' ', verb.size() + 1);
        *field = command.substr(verb.size() + 1, space - verb.size() - 1);
        ParseRange(space == std::string::npos ? "" : command.substr(space + 1), 1, from, to);
        *from = std::max(*from, low);
        *to = std::min(*to, high);
        return true;
    }

    // Walks the map from the first number at or above from up to to. Erased or replaced lines are
    // answered as they stand, and gaps are simply absent.
    std::string Xover(const std::string &arg) {
        long from, to;
        ParseRange(arg, low, &from, &to);
        std::string out = "224 overview follows\r\n";
        for (auto it = lines.lower_bound(from); it != lines.end() && it->first <= to; ++it) out += it->second;
        return out + ".\r\n";
    }

    // Answers GROUP only for misc.test, with lines.size() as the count. XOVER with no argument
    // gives the low article. Anything unhandled gets 500.
    tFakeReply Answer(const std::string &command) {
        if (StartsWith(command, "GROUP ")) {
            if (command.substr(6) != "misc.test") return {"411 no such group\r\n"};
            return {"211 " + std::to_string(lines.size()) + " " + std::to_string(low) + " " + std::to_string(high) +
                    " misc.test\r\n"};
        }
        if (command == "XOVER") return {Xover("")};
        if (StartsWith(command, "XOVER ")) return {Xover(command.substr(6))};
        if (command == "MODE READER") return {"200 reader\r\n"};
        return {"500 what?\r\n"};
    }
};

struct OverviewTest : OverviewFixture {
    // Replaced by each Serve call and reset in TearDown once the connection has ended.
    std::unique_ptr<tFakeNntp> server;

    // Starts the scripted server and borrows a connection to it.
    void Serve(tFakeHandler handler, const std::string &keys = "") {
        // A fresh fake server is started on each call, and Begin connects to its port using the
        // configuration keys.
        server = std::make_unique<tFakeNntp>();
        server->SetHandler(std::move(handler));
        Begin(server->port(), keys);
    }
    void Serve(FakeGroup *group, const std::string &keys = "") {
        // The handler keeps only the group's pointer, so the lines a test changes are the ones
        // answered.
        Serve([group](int, const std::string &c) { return group->Answer(c); }, keys);
    }

    // Stores the overview lines of numbers as articles another server (id
    // 9) brought before.
    void KnownFromServer9(std::initializer_list<long> numbers) {
        // Each line is added as if server 9 had brought it, and must come back as AA_NEW. The
        // ASSERT here returns only from this helper, which is why callers check HasFatalFailure
        // afterwards.
        tOverviewAdd add;
        add.log = &journal;
        add.serverId = 9;
        add.articles = articles;
        add.counters = &counters;
        add.fixes = &fixes;
        add.indices = indices;
        for (long n : numbers) {
            long previous = -1;
            ASSERT_EQ(AddOverviewLine(&add, OvLine(n).c_str(), &previous, false, {0, OPEN}), AA_NEW);
        }
    }

    // What Stored() gives when the server's articles from..to arrived once
    // each.
    std::vector<std::string> Expected(long from, long to) {
        // One "<n@fake> id:n" entry per number, where id is the fixture server's id.
        std::vector<std::string> out;
        for (long n = from; n <= to; n++)
            out.push_back("<" + std::to_string(n) + "@fake> " + std::to_string(Server()->id) + ":" +
                          std::to_string(n));
        return out;
    }

    // Commands in the order they were sent, filtered by prefix. "HDR" does not match "XHDR"
    // commands.
    std::vector<std::string> Sent(const std::string &prefix) {
        std::vector<std::string> out;
        for (auto &c : server->CommandList())
            if (StartsWith(c, prefix)) out.push_back(c);
        return out;
    }

    // The connection is ended before the fake server is destroyed, and only then does the base
    // fixture clean up.
    void TearDown() override {
        End();
        server.reset();
        OverviewFixture::TearDown();
    }
};

// A new group is asked for with "XOVER 0-". All 50 lines arrive from that one request, which sets
// SF_XOVER_OPEN_RETURNS_MANY.
TEST_F(OverviewTest, XoverStoresEveryArticleOnceAndMarksItSeen) {
    FakeGroup group(1, 50);
    Serve(&group);
    ASSERT_EQ(Fetch(), E_OK) << Journal();
    EXPECT_EQ(Stored(), Expected(1, 50));
    EXPECT_EQ(SeenText(), "1-50 ");
    EXPECT_EQ(counters.newArticles, 50);
    EXPECT_EQ(Sent("XOVER"), std::vector<std::string>{"XOVER 0-"});
    EXPECT_TRUE(Server()->flags & SF_XOVER_OPEN_RETURNS_MANY);

    // The next visit asks from 51 on: nothing new, nothing doubled.
    NumbersFree(&wanted);
    // The second visit asks "XOVER 51-". The group has nothing there, and the store stays at 50.
    ASSERT_EQ(Fetch(51), E_OK);
    EXPECT_EQ(Stored().size(), 50u);
    EXPECT_EQ(Sent("XOVER").back(), "XOVER 51-");
}

// How a server that does not take the usual open request is taught.
struct OpenCase {
    // refused lists the XOVER arguments that get 420. flag is the habit the server should be
    // marked with, and expected lists every XOVER over two visits, because Sent accumulates.
    const char *name;
    std::vector<std::string> refused;  // XOVER arguments answered 420
    uint32_t flag;
    std::vector<std::string> expected;  // XOVER commands of two visits of a new group
};
struct OpenRequests : OverviewTest, ::testing::WithParamInterface<OpenCase> {};

// Each refused argument is answered 420 and everything else comes from the fake group. The first
// visit learns the habit and the second uses it directly.
TEST_P(OpenRequests, AreReformulatedAndTheHabitKept) {
    const OpenCase &c = GetParam();
    FakeGroup group(1, 20);
    Serve([&](int, const std::string &command) -> tFakeReply {
        for (auto &r : c.refused)
            if (command == "XOVER " + r) return {"420 no current article\r\n"};
        return group.Answer(command);
    });
    ASSERT_EQ(Fetch(), E_OK) << Journal();
    EXPECT_EQ(Stored(), Expected(1, 20));
    EXPECT_TRUE(Server()->flags & c.flag);
    NumbersFree(&wanted);
    ASSERT_EQ(Fetch(), E_OK);
    // For ZeroRefused: 0- is refused, 1- works, and the second visit starts with 1-. When 1- is
    // refused as well, the fetch falls back to "-", and "-" is used from then on.
    EXPECT_EQ(Sent("XOVER"), c.expected);
    EXPECT_EQ(Stored().size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Overview, OpenRequests,
    ::testing::Values(OpenCase{"ZeroRefused", {"0-"}, SF_XOVER_USE_ONE, {"XOVER 0-", "XOVER 1-", "XOVER 1-"}},
                      OpenCase{"ZeroAndOneRefused",
                               {"0-", "1-"},
                               SF_XOVER_USE_MINUS,
                               {"XOVER 0-", "XOVER 1-", "XOVER -", "XOVER -"}}),
    [](const auto &info) { return std::string(info.param.name); });

// "XOVER 100-" returns only article 100. The fetch repeats the request with the end 2147483647,
// marks SF_XOVER_CLOSED_END, and counts article 100, which arrived twice, as one reget.
TEST_F(OverviewTest, ServerGivingOneArticleForOpenRequestsIsAskedWithAnEnd) {
    FakeGroup group(100, 140);
    Serve([&](int, const std::string &command) -> tFakeReply {
        if (command == "XOVER 100-") return {"224 ok\r\n" + OvLine(100) + ".\r\n"};
        return group.Answer(command);
    });
    ASSERT_EQ(Fetch(100), E_OK) << Journal();
    EXPECT_EQ(Sent("XOVER"), (std::vector<std::string>{"XOVER 100-", "XOVER 100-2147483647"}));
    EXPECT_TRUE(Server()->flags & SF_XOVER_CLOSED_END);
    EXPECT_EQ(Stored(), Expected(100, 140));
    EXPECT_EQ(counters.reget, 1);  // 100 came twice
}

// XOVER is unknown, so overview data is taken from HEAD answers. Article 3 is missing and gets
// 423, and NEXT moves current to the next existing number.
TEST_F(OverviewTest, XoverRefusedFallsBackToHeads) {
    FakeGroup group(1, 6);
    group.lines.erase(3);
    long current = 1;
    Serve([&](int, const std::string &command) -> tFakeReply {
        // current changes only when the article exists, so a failed HEAD leaves the position where
        // it was.
        auto head = [&](long n) -> tFakeReply {
            if (!group.lines.count(n)) return {"423 no such article\r\n"};
            current = n;
            std::string s = std::to_string(n);
            return {"221 " + s + " <" + s + "@fake> head\r\nFrom: Poster <p@example.org>\r\nSubject: Subject " + s +
                    "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + s + "@fake>\r\nLines: 20\r\n.\r\n"};
        };
        if (StartsWith(command, "XOVER")) return {"500 unknown command\r\n"};
        if (command == "HEAD") return head(current);
        if (StartsWith(command, "HEAD ")) return head(atol(command.c_str() + 5));
        if (command == "NEXT") {
            auto it = group.lines.upper_bound(current);
            if (it == group.lines.end()) return {"421 no next article\r\n"};
            current = it->first;
            return {"223 " + std::to_string(current) + " <x> next\r\n"};
        }
        return group.Answer(command);
    });
    ASSERT_EQ(Fetch(), E_OK) << Journal();
    std::vector<std::string> expected = Expected(1, 6);
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(Stored(), expected);
    // 3 is neither stored nor marked seen.
    EXPECT_EQ(SeenText(), "1-2 4-6 ");
    EXPECT_TRUE(Has(Journal(), "Emulating XOVER using HEAD"));
}

// With emulateXoverUsingXhdr=1 the overview is built field by field. Article 2 has no subject,
// article 1's subject holds a tab, and a subject for 9 lies outside 1-5.
TEST_F(OverviewTest, XhdrEmulationMergesFieldsAndMarksMissingValues) {
    FakeGroup group(1, 5);
    Serve(
        [&](int, const std::string &command) -> tFakeReply {
            std::string field;
            long from, to;
            if (!group.FieldRequest(command, "XHDR", &field, &from, &to)) return group.Answer(command);
            std::string out = "221 " + field + " follows\r\n";
            for (long n = from; n <= to; n++) {
                std::string s = std::to_string(n);
                if (field == "SUBJECT" && n != 2) out += s + " Subject\t" + s + "\r\n";
                if (field == "FROM") out += s + " Poster <p@example.org>\r\n";
                if (field == "DATE") out += s + " Mon, 7 Dec 2026 10:00:00 +0000\r\n";
                if (field == "MESSAGE-ID") out += s + " <" + s + "@fake>\r\n";
                if (field == "REFERENCES") out += s + " \r\n";
                if (field == "BYTES") out += s + " 1500\r\n";
                if (field == "LINES") out += s + " 20\r\n";
            }
            if (field == "SUBJECT") out += "9 Subject out of range\r\n";
            return {out + ".\r\n"};
        },
        "emulateXoverUsingXhdr=1\n");
    ASSERT_EQ(Fetch(1, 5), E_OK) << Journal();
    EXPECT_EQ(Stored(), Expected(1, 5));
    // Seven XHDR commands, one per field the handler knows.
    EXPECT_EQ(Sent("XHDR").size(), 7u);
    EXPECT_TRUE(Has(Journal(), "Warning: Out of range 1-5, ignoring: 9 Subject"));
    tArticleFull full{};
    // The store is locked around the lookups and unlocked after the last one.
    ArticlesLock(articles);
    ASSERT_EQ(ArticlesFind(articles, 2, 0, &full), E_OK);
    // A missing value is filled with a marker, not left empty, and the article is still stored.
    EXPECT_STREQ(ArticleDataSubject(&full.adt), "(<mg> no value)");
    ArticleFullFree(&full);
    ASSERT_EQ(ArticlesFind(articles, 1, 0, &full), E_OK);
    EXPECT_STREQ(ArticleDataSubject(&full.adt), "Subject 1");  // the tab became a blank
    EXPECT_EQ(full.adt.lines, 20);
    ArticleFullFree(&full);
    ArticlesUnlock(articles);
    // Nothing is left behind in the fixture's xhdr directory after the merge.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "xhdr"));
}

// The handler answers HDR only, with ":bytes" and ":lines" as the names of the size fields.
TEST_F(OverviewTest, HeaderEmulationSaysHdrWhenTheServerPromisesIt) {
    FakeGroup group(1, 5);
    Serve(
        [&](int, const std::string &command) -> tFakeReply {
            std::string field;
            long from, to;
            if (!group.FieldRequest(command, "HDR", &field, &from, &to)) return group.Answer(command);
            std::string out = "225 Headers follow\r\n";
            for (long n = from; n <= to; n++) {
                std::string s = std::to_string(n);
                if (field == "SUBJECT") out += s + " Subject " + s + "\r\n";
                if (field == "FROM") out += s + " Poster <p@example.org>\r\n";
                if (field == "DATE") out += s + " Mon, 7 Dec 2026 10:00:00 +0000\r\n";
                if (field == "MESSAGE-ID") out += s + " <" + s + "@fake>\r\n";
                if (field == "REFERENCES") out += s + " \r\n";
                if (field == ":bytes") out += s + " 1500\r\n";
                if (field == ":lines") out += s + " 20\r\n";
            }
            return {out + ".\r\n"};
        },
        "emulateXoverUsingXhdr=1\n");
    // flags is changed with fetch_or. With SF_CAPS_HDR set, the emulation sends HDR and uses the
    // colon names for bytes and lines.
    Server()->flags.fetch_or(SF_CAPS_HDR);
    ASSERT_EQ(Fetch(1, 5), E_OK) << Journal();
    EXPECT_EQ(Stored(), Expected(1, 5));
    EXPECT_EQ(Sent("HDR").size(), 7u);
    EXPECT_EQ(Sent("HDR :lines"), (std::vector<std::string>{"HDR :lines 1-5"}));
    EXPECT_TRUE(Sent("XHDR").empty());
}

// The From listing breaks before article 4 once. Each From holds its own number, so any shift
// between fields after the resume would show.
TEST_F(OverviewTest, XhdrEmulationResumesABrokenFieldListing) {
    FakeGroup group(1, 6);
    bool dropped = false;
    Serve(
        [&](int, const std::string &command) -> tFakeReply {
            std::string field;
            long from, to;
            if (!group.FieldRequest(command, "XHDR", &field, &from, &to)) return group.Answer(command);
            std::string out = "221 " + field + " follows\r\n";
            for (long n = from; n <= to; n++) {
                std::string s = std::to_string(n);
                if (field == "FROM" && n == 4 && !dropped) {
                    dropped = true;
                    return {out, true};  // the connection breaks after 1-3
                }
                if (field == "MESSAGE-ID") out += s + " <" + s + "@fake>\r\n";
                else if (field == "FROM") out += s + " Poster " + s + " <p@example.org>\r\n";
                else out += s + " " + (field == "BYTES" ? "1500" : field == "LINES" ? "20" : "x") + "\r\n";
            }
            return {out + ".\r\n"};
        },
        "emulateXoverUsingXhdr=1\n");
    ASSERT_EQ(Fetch(1, 6), E_OK) << Journal();
    EXPECT_EQ(Stored(), Expected(1, 6));
    // The broken field is asked again only from 4 on.
    EXPECT_EQ(Sent("XHDR FROM"), (std::vector<std::string>{"XHDR FROM 1-6", "XHDR FROM 4-6"}));
    tArticleFull full{};
    ArticlesLock(articles);
    for (long n = 1; n <= 6; n++) {
        ASSERT_EQ(ArticlesFind(articles, n, 0, &full), E_OK);
        std::string id = ArticleDataMsgId(&full.adt);
        // For "<4@fake>" the number between the bracket and "@" is 4, and From must read "Poster 4
        // ...".
        EXPECT_EQ(std::string(ArticleDataFrom(&full.adt)), "Poster " + id.substr(1, id.find('@') - 1) + " <p@example.org>");
        ArticleFullFree(&full);
    }
    ArticlesUnlock(articles);
}

// Broken output of several kinds: every article arrives once, none is lost.
struct BrokenCase {
    const char *name;
    // The first XOVER answer, given the group and the command's argument.
    std::function<tFakeReply(FakeGroup &, const std::string &)> first;
    const char *logged;
};
struct BrokenListing : OverviewTest, ::testing::WithParamInterface<BrokenCase> {};

// Whatever the first answer does wrong, the resumed fetch must store 1-50 once each, mark them all
// seen, and log the case's text.
TEST_P(BrokenListing, IsResumedWithoutDuplicatesOrGaps) {
    const BrokenCase &c = GetParam();
    // Set to 1 for every case. The NeverEnds answer stops after 30 lines with no close and no
    // final dot, and it is still logged as an EOF.
    overviewLimits.xoverLineSeconds = 1;
    FakeGroup group(1, 50);
    bool firstDone = false;
    Serve([&](int, const std::string &command) -> tFakeReply {
        if (StartsWith(command, "XOVER ") && !firstDone) {
            firstDone = true;
            return c.first(group, command.substr(6));
        }
        return group.Answer(command);
    });
    ASSERT_EQ(Fetch(), E_OK) << Journal();
    EXPECT_EQ(Stored(), Expected(1, 50)) << Journal();
    EXPECT_EQ(SeenText(), "1-50 ");
    EXPECT_TRUE(Has(Journal(), c.logged)) << Journal();
}

const BrokenCase brokenCases[] = {
    {"ConnectionDropped",
     [](FakeGroup &g, const std::string &) {
         // 25 full lines, then part of article 26, and the connection closes.
         std::string out = "224 ok\r\n";
         for (long n = 1; n <= 25; n++) out += g.lines[n];
         return tFakeReply{out + "26\tSubj", true};
     },
     "EOF at 25 articles, last good 25"},
    {"NeverEnds",
     [](FakeGroup &g, const std::string &) {
         std::string out = "224 ok\r\n";
         for (long n = 1; n <= 30; n++) out += g.lines[n];
         return tFakeReply{out, false, true};
     },
     "EOF at 30 articles, last good 30"},
    {"DuplicateLine",
     [](FakeGroup &g, const std::string &arg) {
         std::string out = g.Xover(arg);
         size_t at = out.find(g.lines[31]);
         return tFakeReply{out.insert(at, g.lines[30])};
     },
     "Bad line (last good 30 total 31)"},
    {"MissingFields",
     [](FakeGroup &g, const std::string &arg) {
         g.lines[7] = "7\tSubject only\r\n";
         g.lines[8] = "8\tSubject\tFrom\r\n";
         std::string out = g.Xover(arg);
         g.lines[7] = OvLine(7);
         g.lines[8] = OvLine(8);
         return tFakeReply{out};
     },
     "Range 7-8 will be explored again"},
    {"SplitRecord",
     [](FakeGroup &g, const std::string &arg) {
         // A line end is put after "12", which cuts record 12 into its number and the rest of its
         // fields.
         std::string out = g.Xover(arg);
         size_t at = out.find(g.lines[12]);
         return tFakeReply{out.insert(at + 2, "\r\n")};
     },
     "Recovering split record in XOVER: 12"},
    {"FinalDotGluedToARecord",
     [](FakeGroup &g, const std::string &) {
         std::string out = "224 ok\r\n";
         for (long n = 1; n <= 40; n++) out += g.lines[n];
         // The last line loses its own line end, so the final dot ends up glued to record 40;
         // 41-50 come from a later request.
         out.resize(out.size() - 2);
         return tFakeReply{out + ".\r\n"};
     },
     "Line seems fine but has final .<CR><LF>. Assume XOVER output end"},
};

INSTANTIATE_TEST_SUITE_P(Overview, BrokenListing, ::testing::ValuesIn(brokenCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The server always answers from 1, whatever range is asked.
TEST_F(OverviewTest, NumbersOutsideTheAskedRangeAreNotStored) {
    FakeGroup group(1, 50);
    Serve([&](int, const std::string &command) -> tFakeReply {
        if (StartsWith(command, "XOVER ")) return {group.Xover("1-")};  // ignores the range asked for
        return group.Answer(command);
    });
    // Only 20-50 are stored and seen. The journal names 19, the number just below the range.
    ASSERT_EQ(Fetch(20, 50), E_OK) << Journal();
    EXPECT_EQ(Stored(), Expected(20, 50));
    EXPECT_EQ(SeenText(), "20-50 ");
    EXPECT_TRUE(Has(Journal(), "Number not in expected range: 19\t"));
}

// A Message-ID that could not be checked when the article is retrieved
// (two run together, or one of 3000 characters) makes its line malformed:
// not stored, so that its number can never serve another article.
TEST_F(OverviewTest, LinesWithMessageIdsThatCannotBeCheckedAreNotStored) {
    FakeGroup group(1, 10);
    group.lines[4] = "4\tSubject 4\tPoster <p@example.org>\tMon, 7 Dec 2026 10:00:00 +0000\t<4@fake> <5@fake>"
                     "\t\t1500\t20\r\n";
    group.lines[6] = "6\tSubject 6\tPoster <p@example.org>\tMon, 7 Dec 2026 10:00:00 +0000\t<" +
                     std::string(2998, 'x') + ">\t\t1500\t20\r\n";
    Serve(&group);
    ASSERT_EQ(Fetch(), E_OK) << Journal();
    // 6 is erased before 4 so that the earlier index still points at article 4.
    std::vector<std::string> expected = Expected(1, 10);
    expected.erase(expected.begin() + 5);  // 6
    expected.erase(expected.begin() + 3);  // 4
    EXPECT_EQ(Stored(), expected);
    EXPECT_TRUE(Has(Journal(), "Message-ID lacks ending bracket: 4\t")) << Journal();
    EXPECT_TRUE(Has(Journal(), "Message-ID lacks ending bracket: 6\t")) << Journal();
}

// 495-500, then a leap to 7000-7003 in the same group.
TEST_F(OverviewTest, TenfoldLeapRestartsOnceThenIsAccepted) {
    FakeGroup group(1, 0);
    for (long n = 495; n <= 500; n++) group.lines[n] = OvLine(n);
    for (long n = 7000; n <= 7003; n++) group.lines[n] = OvLine(n);
    group.low = 495;
    group.high = 7003;
    Serve(&group);
    ASSERT_EQ(Fetch(495), E_OK) << Journal();
    // 7000 after 500 is more than a tenfold leap. That line is counted as bad, the seventh of the
    // answer, and the listing restarts at 501.
    EXPECT_TRUE(Has(Journal(), "Bad line (last good 500 total 7)"));
    EXPECT_TRUE(Has(Journal(), "Restart did not fix article number (7000 after 500). Assuming number ok."));
    // The restart with "XOVER 501-" begins at 7000 again, and the leap is then accepted: 6 + 4 =
    // 10 stored.
    EXPECT_EQ(Sent("XOVER"), (std::vector<std::string>{"XOVER 495-", "XOVER 501-"}));
    EXPECT_EQ(Stored().size(), 10u);
}

// answer is the server's reply to every XOVER, expected is the result, and dropped says whether
// the connection is closed afterwards.
struct RefusalCase {
    const char *name;
    const char *answer;
    tDiag expected;
    bool dropped;
};
struct Refusal : OverviewTest, ::testing::WithParamInterface<RefusalCase> {};

// No overview line arrives, so the error names -1 as the last good article.
TEST_P(Refusal, EndsTheFetch) {
    const RefusalCase &c = GetParam();
    FakeGroup group(1, 5);
    Serve([&](int, const std::string &command) -> tFakeReply {
        if (StartsWith(command, "XOVER")) return {c.answer};
        return group.Answer(command);
    });
    EXPECT_EQ(Fetch(), c.expected);
    EXPECT_EQ(NntpConnected(&sc->nntp), !c.dropped);
    EXPECT_TRUE(Has(Journal(), "Error when overwiewing misc.test, last good article -1"));
}

INSTANTIATE_TEST_SUITE_P(Overview, Refusal,
                         ::testing::Values(RefusalCase{"Auth", "480 authentication required\r\n", E_XOVER_REFUSED, true},
                                           RefusalCase{"Other", "502 no permission\r\n", E_XOVER_FAILED, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Every XOVER answer breaks in its first line. After 17 XOVER commands the fetch returns
// E_XOVER_EOFS and marks the server as failed.
TEST_F(OverviewTest, SeventeenBrokenAttemptsGiveUp) {
    FakeGroup group(1, 5);
    Serve([&](int, const std::string &command) -> tFakeReply {
        if (StartsWith(command, "XOVER")) return {"224 ok\r\n1\tbroken", true};
        return group.Answer(command);
    });
    EXPECT_EQ(Fetch(), E_XOVER_EOFS) << Journal();
    EXPECT_EQ(Sent("XOVER").size(), 17u);
    EXPECT_NE(Server()->lastFailedConnectTime, 0);
}

// A 411 for the group ends the fetch with E_OK and an empty store.
TEST_F(OverviewTest, MissingGroupIsNoFailure) {
    FakeGroup group(1, 5);
    Serve([&](int, const std::string &command) -> tFakeReply {
        if (StartsWith(command, "GROUP")) return {"411 no such group\r\n"};
        return group.Answer(command);
    });
    EXPECT_EQ(Fetch(), E_OK);
    EXPECT_TRUE(Stored().empty());
}

// XHDR MESSAGE-ID gives every number with its id "<n@fake>". Only that field is answered here, and
// the rest comes from the fake group.
TEST_F(OverviewTest, MessageIdPassAddsReferencesToKnownArticles) {
    FakeGroup group(1, 30);
    Serve([&](int, const std::string &command) -> tFakeReply {
        std::string field;
        long from, to;
        if (group.FieldRequest(command, "XHDR", &field, &from, &to) && field == "MESSAGE-ID") {
            std::string out = "221 Message-ID follows\r\n";
            for (long n = from; n <= to; n++)
                out += std::to_string(n) + " <" + std::to_string(n) + "@fake>\r\n";
            return {out + ".\r\n"};
        }
        return group.Answer(command);
    });
    // Articles 1-10 and 21-25 are already known from server 9.
    KnownFromServer9({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 23, 24, 25});
    // Stops here if the helper's own ASSERT failed.
    if (HasFatalFailure()) return;
    // 1 to 30 are wanted before the Message-ID pass.
    ASSERT_GE(NumbersAdd(&wanted, 1, 30), 0);
    tAddCounters matched{};
    ASSERT_EQ(MatchByMessageId(&sc->nntp, articles, &wanted, &seen, "misc.test", &requester, &matched), E_OK)
        << Journal();
    // The 15 articles known from server 9 count as duplicates and are marked seen. newArticles
    // also comes to 15.
    EXPECT_EQ(matched.dup, 15);
    EXPECT_EQ(matched.newArticles, 15);
    EXPECT_EQ(SeenText(), "1-10 21-25 ");
    // Only 11-20 and 26-30 still need overview data.
    EXPECT_FALSE(NumbersContains(&wanted, 5));
    EXPECT_TRUE(NumbersContains(&wanted, 11) && NumbersContains(&wanted, 20) && NumbersContains(&wanted, 26));
    std::vector<std::string> stored = Stored();
    ASSERT_EQ(stored.size(), 15u);
    // A matched article now carries both references, server 9 first and then this server, with the
    // same number.
    EXPECT_EQ(stored[0], "<1@fake> 9:1 " + std::to_string(Server()->id) + ":1");

    // The rest comes by XOVER and completes the group.
    tOverviewJob job = Job();
    // FetchOverview only has to bring what the Message-ID pass left in wanted.
    ASSERT_EQ(FetchOverview(&job, &requester), E_OK) << Journal();
    EXPECT_EQ(Stored().size(), 30u);
    EXPECT_EQ(SeenText(), "1-30 ");
}

// The ids jump from 2 to 50, then 51 follows, then 9000 comes last.
TEST_F(OverviewTest, MessageIdPassAcceptsALeapThatTheNextLineConfirms) {
    FakeGroup group(1, 0);
    Serve([&](int, const std::string &command) -> tFakeReply {
        if (StartsWith(command, "XHDR MESSAGE-ID "))
            return {"221 Message-ID follows\r\n1 <1@fake>\r\n2 <2@fake>\r\n50 <50@fake>\r\n51 <51@fake>\r\n"
                    "9000 <9000@fake>\r\n.\r\n"};
        return group.Answer(command);
    });
    KnownFromServer9({1, 2, 50, 51, 9000});
    if (HasFatalFailure()) return;
    ASSERT_GE(NumbersAdd(&wanted, 1, OPEN), 0);
    tAddCounters matched{};
    // 50 is over tenfold from 2, and 51 confirms the leap. 9000 is over tenfold from 51 with no
    // line after it to confirm it.
    ASSERT_EQ(MatchByMessageId(&sc->nntp, articles, &wanted, &seen, "misc.test", &requester, &matched), E_OK);
    EXPECT_TRUE(Has(Journal(), "Over tenfold leap in article numbers, from 2: 50 <50@fake>"));
    EXPECT_TRUE(Has(Journal(), "Recovering leap: 51 <51@fake>"));
    EXPECT_TRUE(Has(Journal(), "Over tenfold leap in article numbers, from 51: 9000 <9000@fake>"));
    // Only 1, 2 and 51 are matched and seen, so dup is 3. 50 and 9000 are counted as bad, which
    // gives 2.
    EXPECT_EQ(SeenText(), "1-2 51-51 ");
    EXPECT_EQ(matched.dup, 3);
    EXPECT_EQ(matched.bad, 2);
}

}  // namespace
