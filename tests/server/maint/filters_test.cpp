#include "server/maint/filters.h"

#include "lib/shutdown.h"
#include "server/explore/explore.h"
#include "server/settings/settings.h"
#include "server/store/articles.h"
#include "server/store/indices.h"
#include "server/store/milist.h"
#include "tests/support/paths.h"
#include "tests/support/storeline.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A Date field days days before now.
std::string DaysAgo(int days) {
    time_t t = time(nullptr) - (time_t)days * 86400;
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return text;
}

// An article of an overview line as exploration hands it to the filters.
struct tOverviewArticle {
    std::string subject = "Plain talk";
    std::string from = "Alice <alice@example.org>";
    std::string date = "Mon, 7 Dec 2026 10:00:00 +0000";
    std::string msgId = "<1@example.org>";
    long bytes = 1500;
    long lines = 20;
    std::string xref;  // "group:number ..." after the host, or empty

    std::string Line(long number) const {
        std::string line = std::to_string(number) + "\t" + subject + "\t" + from + "\t" + date + "\t" + msgId +
                           "\t\t" + std::to_string(bytes) + "\t" + std::to_string(lines);
        if (!xref.empty()) line += "\tXref: news.example.org " + xref;
        return line + "\r\n";
    }
};

// A work directory with "etc", a journal, an index cache and the hidden list.
class FiltersTest : public ::testing::Test {
protected:
    tTempDir dir;
    std::string previousDir;
    tLog log{};
    tIndices *indices = nullptr;
    tMil hidden;
    int hiddenLogOn = 1;

    void SetUp() override {
        previousDir = fs::current_path().string();
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        fs::create_directory("etc");
        ASSERT_EQ(LogOpen(&log, "journal", 1 << 20), E_OK);
        ASSERT_EQ(IndicesCreate(&indices, false, &log, &articlesStoreOps), E_OK);
        ASSERT_EQ(MilOpen(MIL_HIDDEN, &hidden, &log), E_OK);
    }
    void TearDown() override {
        MilClose(&hidden);
        IndicesClose(indices);
        LogClose(&log);
        ShutdownReset();
        ASSERT_EQ(chdir(previousDir.c_str()), 0);
    }

    std::string Journal() { return ReadFile("journal"); }

    // Loads filters from text written to "etc/filters.ini".
    int Load(tFilterSet *set, const std::string &text) {
        WriteFile(FILTERS_PATH, text);
        set->indices = indices;
        set->log = &log;
        set->hiddenList = &hidden;
        set->hiddenLog = &hiddenLogOn;
        return FiltersLoad(set, &log, false);
    }

    tArticles *Open(const std::string &group, bool create = true) {
        tArticles *articles = nullptr;
        EXPECT_EQ(ArticlesOpen(indices, group.c_str(), &log, create, &articles, -1), E_OK) << group;
        return articles;
    }

    // FilterArticle over article as new in group; *flags takes its flags after.
    int Decide(tFilterSet *set, const std::string &group, const tOverviewArticle &article, int flags = 0,
               int *flagsAfter = nullptr) {
        tArticles *articles = Open(group);
        if (!articles) return -1000;
        tArticleFull full{};
        full.articles = articles;
        long previous = 0;
        std::string line = article.Line(7);
        EXPECT_EQ(ArticleDataParse(line.c_str(), &log, nullptr, &full.adt, false, 0, nullptr, group.c_str(),
                                   &previous, false, {0, 2147483647}),
                  E_OK)
            << line;
        full.a = ArticleAlloc(article.msgId.c_str(), article.msgId.size());
        full.a->refs.server = 3;
        full.a->refs.number = 7;
        full.a->flags = flags;
        int result = FilterArticle(set, articles, &full);
        if (flagsAfter) *flagsAfter = full.a->flags;
        if (result == E_FILTERED_OUT) {
            EXPECT_EQ(full.a->refs.server, -1);
        }
        ArticleFullFree(&full);
        IndicesRelease(articles, 0);
        return result;
    }
};

TEST_F(FiltersTest, EveryConditionDecidesAsItsKeySays) {
    tOverviewArticle plain;
    auto with = [&](auto change) {
        tOverviewArticle a = plain;
        change(a);
        return a;
    };
    struct tCase {
        const char *name;
        std::string filters;
        std::string group;
        tOverviewArticle article;
        int expected;
    };
    const std::string free = "[filter]\nsubject=*free*\nhide=1\n";
    const std::string sizes = "[filter]\nlinesMin=5\nlinesMax=10\nbytesMin=128\nbytesMax=3000\n";
    const std::string answers = "[filter]\nxrefsGroups=!*.answers\nxrefsGroups=alt.*\n";
    const std::string old = "[filter]\ndaysTooOld=180\n";
    const tCase cases[] = {
        {"subject hides", free, "misc.test", with([](auto &a) { a.subject = "Get free stuff"; }), AA_HIDDEN},
        {"subject hides in any group", free, "comp.lang.c", with([](auto &a) { a.subject = "Get free stuff"; }),
         AA_HIDDEN},
        {"subject not matching", free, "misc.test", plain, 0},
        {"from deletes", "[filter]\nfrom=*@spam.invalid*\n", "misc.test",
         with([](auto &a) { a.from = "Bulk <bulk@spam.invalid>"; }), E_FILTERED_OUT},
        {"from other", "[filter]\nfrom=*@spam.invalid*\n", "misc.test", plain, 0},
        {"from: leading ! is literal", "[filter]\nfrom=!*bob*\n", "misc.test",
         with([](auto &a) { a.from = "!Mad bob"; }), E_FILTERED_OUT},
        {"from: leading ! does not negate", "[filter]\nfrom=!*bob*\n", "misc.test", plain, 0},
        {"msgId", "[filter]\nmsgId=<*@spam.invalid>\n", "misc.test",
         with([](auto &a) { a.msgId = "<9@spam.invalid>"; }), E_FILTERED_OUT},
        {"msgId other", "[filter]\nmsgId=<*@spam.invalid>\n", "misc.test", plain, 0},
        {"group in", "[filter]\ngroups=comp.*\nsubject=Plain*\n", "comp.lang.c", plain, E_FILTERED_OUT},
        {"group out", "[filter]\ngroups=comp.*\nsubject=Plain*\n", "sci.math", plain, 0},
        {"groups: leading ! is literal", "[filter]\ngroups=!comp.*\nsubject=Plain*\n", "sci.math", plain, 0},
        {"lines at minimum", sizes, "misc.test", with([](auto &a) { a.lines = 5; a.bytes = 500; }),
         E_FILTERED_OUT},
        {"lines at maximum", sizes, "misc.test", with([](auto &a) { a.lines = 10; a.bytes = 500; }),
         E_FILTERED_OUT},
        {"lines below", sizes, "misc.test", with([](auto &a) { a.lines = 4; a.bytes = 500; }), 0},
        {"lines above", sizes, "misc.test", with([](auto &a) { a.lines = 11; a.bytes = 500; }), 0},
        {"bytes at minimum", sizes, "misc.test", with([](auto &a) { a.lines = 6; a.bytes = 128; }),
         E_FILTERED_OUT},
        {"bytes below", sizes, "misc.test", with([](auto &a) { a.lines = 6; a.bytes = 127; }), 0},
        {"bytes above", sizes, "misc.test", with([](auto &a) { a.lines = 6; a.bytes = 3001; }), 0},
        {"xrefsMin 2, one other group", "[filter]\nxrefsMin=2\n", "misc.test",
         with([](auto &a) { a.xref = "misc.test:7 alt.x:5"; }), 0},
        {"xrefsMin 2, two other groups", "[filter]\nxrefsMin=2\n", "misc.test",
         with([](auto &a) { a.xref = "misc.test:7 alt.x:5 alt.y:9"; }), E_FILTERED_OUT},
        {"xrefsMax 1, two other groups", "[filter]\nxrefsMax=1\n", "misc.test",
         with([](auto &a) { a.xref = "misc.test:7 alt.x:5 alt.y:9"; }), 0},
        {"xrefsMax 1, none", "[filter]\nxrefsMax=1\n", "misc.test", plain, E_FILTERED_OUT},
        {"xrefsGroups: only a negated group", answers, "misc.test",
         with([](auto &a) { a.xref = "misc.test:7 comp.answers:5"; }), 0},
        {"xrefsGroups: a matching group", answers, "misc.test",
         with([](auto &a) { a.xref = "misc.test:7 alt.x:5"; }), E_FILTERED_OUT},
        {"xrefsGroups: one group of several", answers, "misc.test",
         with([](auto &a) { a.xref = "misc.test:7 comp.answers:5 alt.x:2"; }), E_FILTERED_OUT},
        {"xrefsGroups: the group itself is no cross-post", "[filter]\nxrefsGroups=misc.*\n", "misc.test",
         with([](auto &a) { a.xref = "misc.test:7"; }), 0},
        {"older than daysTooOld", old, "misc.test", with([](auto &a) { a.date = DaysAgo(200); }),
         E_FILTERED_OUT},
        {"younger than daysTooOld", old, "misc.test", with([](auto &a) { a.date = DaysAgo(100); }), 0},
        {"unrecognised date is kept", old, "misc.test", with([](auto &a) { a.date = "sometime soon"; }), 0},
        {"no condition and global=0 matches all", "[filter]\nglobal=0\n", "misc.test", plain, E_FILTERED_OUT},
        {"no condition is refused", "[filter]\n", "misc.test", plain, 0},
        {"disabled", "[filter]\nsubject=Plain*\ndisabled=1\n", "misc.test", plain, 0},
        {"first match decides", "[filter]\nsubject=Plain*\nhide=1\n[filter]\nsubject=*\n", "misc.test", plain,
         AA_HIDDEN},
    };
    for (const tCase &c : cases) {
        tFilterSet set;
        Load(&set, c.filters);
        EXPECT_EQ(Decide(&set, c.group, c.article), c.expected) << c.name;
        EXPECT_EQ(set.examined, 1) << c.name;
        EXPECT_EQ(set.matched, c.expected != 0 ? 1 : 0) << c.name;
        FiltersRelease(&set);
    }
    EXPECT_NE(Journal().find("Keeping unrecognized Date: sometime soon\r\n"), std::string::npos);
}

TEST_F(FiltersTest, HidingRecordsTheMessageIdAndSkipsArticlesAlreadyHidden) {
    tFilterSet set;
    ASSERT_EQ(Load(&set, "[filter]\nsubject=*free*\nhide=1\n[filter]\nsubject=*free*\n"), 2);
    tOverviewArticle a;
    a.subject = "Get free stuff";
    a.msgId = "<free@example.org>";
    int flags = 0;
    EXPECT_EQ(Decide(&set, "misc.test", a, 0, &flags), AA_HIDDEN);
    EXPECT_EQ(flags, ART_HIDDEN | ART_DIRTY);
    EXPECT_EQ(MilFind(&hidden, "<free@example.org>"), 1);
    EXPECT_NE(Journal().find("Hiding (pat 0): Alice <alice@example.org> <free@example.org> Get free stuff\n"),
              std::string::npos);

    // Already hidden: the hiding filter passes it by, the deleting one after it applies.
    a.msgId = "<free2@example.org>";
    EXPECT_EQ(Decide(&set, "misc.test", a, ART_HIDDEN), E_FILTERED_OUT);
    EXPECT_EQ(set.matched, 2);
    EXPECT_NE(Journal().find("Deleting (pat 1): "), std::string::npos);

    // Without hiddenLog nothing is recorded.
    hiddenLogOn = 0;
    a.msgId = "<free3@example.org>";
    EXPECT_EQ(Decide(&set, "misc.test", a), AA_HIDDEN);
    EXPECT_EQ(MilFind(&hidden, "<free3@example.org>"), 0);
    FiltersRelease(&set);
}

TEST_F(FiltersTest, SampleFileIsWrittenOnlyWhenMissingAndItsEmptySectionIsRefused) {
    const char *const expected =
        "[filter]\n"
        "comment=Sample filter, disabled\n"
        "comment=I hope it does not cover anybody real\n"
        "from=*@spam-king.invalid*\n"
        "from=*Spam King*\n"
        "msgId=*@news.spam-king.invalid>\n"
        "msgId=*@bulk-mailer.invalid>\n"
        "subject=*free*\n"
        "subject=*money*\n"
        "hide=0\n"
        "disabled=1\n"
        "linesMin=5\n"
        "linesMax=10\n"
        "bytesMin=128\n"
        "bytesMax=3000\n"
        "daysTooOld=180\n"
        "groups=comp.*\n"
        "groups=soc*\n"
        "\n"
        "[filter]\n"
        "[filter]\n"
        "comment=Eliminates cross-posts to 3+ groups including alt.*\n"
        "comment=in comp.* and sci.* groups, but excluding FAQs\n"
        "disabled=1\n"
        "groups=comp.*\n"
        "groups=sci.*\n"
        "xrefsMin=2\n"
        "xrefsGroups=!*.answers\n"
        "xrefsGroups=alt.*\n"
        "\n"
        "[filter]\n"
        "comment=Eliminates cross-posts to soc.* and rec.* groups in\n"
        "comment=sci.* groups\n"
        "disabled=1\n"
        "xrefsGroups=soc.*\n"
        "xrefsGroups=rec.*\n"
        "groups=sci.*\n";
    ASSERT_EQ(WriteSampleFilters(&log), E_OK);
    EXPECT_EQ(ReadFile(FILTERS_PATH), expected);
    EXPECT_NE(Journal().find("Created a sample etc/filters.ini file.\n"), std::string::npos);

    // Loaded: four filters, none active; only the empty one is refused.
    tFilterSet set;
    set.log = &log;
    EXPECT_EQ(FiltersLoad(&set, &log, false), 0);
    ASSERT_EQ(FiltersCount(&set), 4);
    EXPECT_EQ(FiltersAt(&set, 0)->daysTooOld, 180);
    EXPECT_EQ(FiltersAt(&set, 2)->xrefsMin, 2);
    EXPECT_EQ(IniStringCount(FiltersAt(&set, 3)->xrefsGroups), 2);
    EXPECT_FALSE(FiltersAt(&set, 1)->active);
    std::string journal = Journal();
    EXPECT_NE(journal.find("Filter 1 mistakenly covers all articles. Ignored.\n"), std::string::npos);
    EXPECT_EQ(journal.find("Filter 0 mistakenly"), std::string::npos);
    EXPECT_EQ(journal.find("Filter 2 mistakenly"), std::string::npos);
    FiltersRelease(&set);

    // An existing file is left alone.
    WriteFile(FILTERS_PATH, "[filter]\nsubject=x\n");
    EXPECT_EQ(WriteSampleFilters(&log), E_OK);
    EXPECT_EQ(ReadFile(FILTERS_PATH), "[filter]\nsubject=x\n");
}

TEST_F(FiltersTest, RewriteKeepsEveryFilterAndAnUnreadableFileAppliesNone) {
    ASSERT_EQ(WriteSampleFilters(&log), E_OK);
    tFilterSet set;
    EXPECT_EQ(FiltersLoad(&set, &log, true), 0);
    FiltersRelease(&set);
    EXPECT_EQ(FiltersLoad(&set, &log, false), 0);
    ASSERT_EQ(FiltersCount(&set), 4);
    EXPECT_EQ(IniStringCount(FiltersAt(&set, 0)->from), 2);
    EXPECT_EQ(FiltersAt(&set, 0)->linesMax, 10);
    EXPECT_EQ(IniStringCount(FiltersAt(&set, 2)->xrefsGroups), 2);
    EXPECT_STREQ(IniStrings(FiltersAt(&set, 2)->xrefsGroups)[0], "!*.answers");
    FiltersRelease(&set);

    WriteFile(FILTERS_PATH, "[filter\nsubject=x\n");
    EXPECT_EQ(FiltersLoad(&set, &log, false), -1);
    EXPECT_EQ(FiltersCount(&set), 0);
    FiltersRelease(&set);
}

TEST_F(FiltersTest, FilterGroupDeletesHidesAndReportsWhatItCannotOpen) {
    tArticles *articles = Open("misc.test");
    ASSERT_NE(articles, nullptr);
    const int total = 3000;
    for (int i = 1; i <= total; i++) {
        tOverviewArticle a;
        a.msgId = "<" + std::to_string(i) + "@example.org>";
        if (i % 1000 == 1) a.subject = "Get free stuff";
        if (i % 1000 == 2) a.from = "Bulk <bulk@spam.invalid>";
        ASSERT_GE(StoreOverviewLine(indices, articles, &log, 1, a.Line(i)), 0);
    }
    IndicesRelease(articles, 2);

    // A filter that matches nothing changes nothing.
    tFilterSet set;
    ASSERT_EQ(Load(&set, "[filter]\nsubject=*nothing like this*\n[filter]\nxrefsMin=1\n"), 2);
    EXPECT_EQ(FilterGroup("misc.test", &set), E_OK);
    EXPECT_EQ(set.examined, total);
    EXPECT_EQ(set.matched, 0);
    articles = Open("misc.test");
    {
        tArticlesLocked locked(articles);
        EXPECT_EQ(ArticlesCount(articles), total);
    }
    IndicesRelease(articles, 0);
    FiltersRelease(&set);

    ASSERT_EQ(Load(&set, "[filter]\nsubject=*free*\nhide=1\n[filter]\nfrom=*@spam.invalid*\n"), 2);
    EXPECT_EQ(FilterGroup("misc.test", &set), E_OK);
    EXPECT_EQ(set.matched, 6);
    articles = Open("misc.test");
    {
        tArticlesLocked locked(articles);
        EXPECT_EQ(ArticlesCount(articles), total - 3);
        tArticleFull full{};
        EXPECT_EQ(ArticlesFindByMsgId(articles, "<2002@example.org>", &full), E_ARTICLE_NOT_FOUND);
        ASSERT_EQ(ArticlesFindByMsgId(articles, "<2001@example.org>", &full), E_OK);
        EXPECT_TRUE(full.a->flags & ART_HIDDEN);
        ArticleFullFree(&full);
    }
    IndicesRelease(articles, 0);
    EXPECT_EQ(MilFind(&hidden, "<1001@example.org>"), 1);

    // Again: the hidden ones are not counted twice.
    set.matched = 0;
    EXPECT_EQ(FilterGroup("misc.test", &set), E_OK);
    EXPECT_EQ(set.matched, 0);

    // A group without an index is reported and the pass goes on.
    EXPECT_EQ(FilterGroup("no.such.group", &set), E_OK);
    EXPECT_EQ(set.groupErrors, 1);
    EXPECT_NE(Journal().find("Cannot access group: "), std::string::npos);

    RequestShutdown(43);
    EXPECT_EQ(FilterGroup("misc.test", &set), E_SHUTDOWN);
    EXPECT_NE(Journal().find("Shutdown when starting to filter a group.\n"), std::string::npos);
    FiltersRelease(&set);
}

TEST_F(FiltersTest, ExplorationNeverStoresADeletedArticleAndStoresAHiddenOneFlagged) {
    WriteFile(FILTERS_PATH, "[filter]\nsubject=*free*\nhide=1\n[filter]\nfrom=*@spam.invalid*\n"
                            "[filter]\nxrefsGroups=alt.*\n");
    FiltersConnectExplore(&hidden);
    const int savedHiddenLog = hiddenLog;
    hiddenLog = 1;  // the setting exploration's filters follow
    int count = 0;
    const tArticleHooks *hooks = exploreFilters.load(nullptr, &log, &count);
    ASSERT_NE(hooks, nullptr);
    EXPECT_EQ(count, 3);

    tArticles *articles = Open("misc.test");
    ASSERT_NE(articles, nullptr);
    tAddCounters counters{};
    tOverviewFixes fixes{};
    tOverviewAdd context;
    context.log = &log;
    context.serverId = 1;
    context.articles = articles;
    context.counters = &counters;
    context.fixes = &fixes;
    context.indices = indices;
    context.filters = hooks;
    long previous = 0;
    tOverviewArticle keep, hide, drop, crossPosted;
    keep.msgId = "<keep@example.org>";
    hide.msgId = "<hide@example.org>";
    hide.subject = "Get free stuff";
    drop.msgId = "<drop@example.org>";
    drop.from = "Bulk <bulk@spam.invalid>";
    crossPosted.msgId = "<cross@example.org>";
    crossPosted.xref = "misc.test:4 alt.x:1";
    EXPECT_EQ(AddOverviewLine(&context, keep.Line(1).c_str(), &previous, false, {0, 2147483647}), AA_NEW);
    EXPECT_EQ(AddOverviewLine(&context, hide.Line(2).c_str(), &previous, false, {0, 2147483647}), AA_HIDDEN);
    EXPECT_EQ(AddOverviewLine(&context, drop.Line(3).c_str(), &previous, false, {0, 2147483647}),
              E_FILTERED_OUT);
    EXPECT_EQ(AddOverviewLine(&context, crossPosted.Line(4).c_str(), &previous, false, {0, 2147483647}),
              E_FILTERED_OUT);
    EXPECT_EQ(counters.newArticles, 1);
    EXPECT_EQ(counters.hidden, 1);
    EXPECT_EQ(counters.filteredOut, 2);
    {
        tArticlesLocked locked(articles);
        EXPECT_EQ(ArticlesCount(articles), 2);
        tArticleFull full{};
        EXPECT_EQ(ArticlesFindByMsgId(articles, "<drop@example.org>", &full), E_ARTICLE_NOT_FOUND);
        EXPECT_EQ(ArticlesFindByMsgId(articles, "<cross@example.org>", &full), E_ARTICLE_NOT_FOUND);
        ASSERT_EQ(ArticlesFindByMsgId(articles, "<hide@example.org>", &full), E_OK);
        EXPECT_EQ(full.a->flags & ART_STORED_FLAGS, ART_HIDDEN);
        ArticleFullFree(&full);
    }
    EXPECT_EQ(MilFind(&hidden, "<hide@example.org>"), 1);
    hiddenLog = savedHiddenLog;
    IndicesRelease(articles, 2);
    exploreFilters.release(hooks);

    // Filters all disabled: exploration gets no hooks at all.
    WriteFile(FILTERS_PATH, "[filter]\nsubject=*free*\ndisabled=1\n");
    EXPECT_EQ(exploreFilters.load(nullptr, &log, &count), nullptr);
    EXPECT_EQ(count, 0);
    FiltersDisconnectExplore();
    EXPECT_EQ(exploreFilters.load, nullptr);
}

TEST_F(FiltersTest, TheStartUpPassFiltersEveryIndexAndSkipsWhenNoFilterIsActive) {
    for (const char *group : {"misc.test", "comp.misc"}) {
        tArticles *articles = Open(group);
        ASSERT_NE(articles, nullptr);
        for (int i = 1; i <= 3; i++) {
            tOverviewArticle a;
            a.msgId = "<" + std::to_string(i) + "." + group + "@example.org>";
            if (i == 2) a.from = "Bulk <bulk@spam.invalid>";
            ASSERT_GE(StoreOverviewLine(indices, articles, &log, 1, a.Line(i)), 0);
        }
        IndicesRelease(articles, 2);
    }
    auto count = [&](const char *group) {
        tArticles *articles = Open(group, false);
        long n = -1;
        if (articles) {
            tArticlesLocked locked(articles);
            n = ArticlesCount(articles);
        }
        if (articles) IndicesRelease(articles, 0);
        return n;
    };

    // Only disabled filters: nothing is walked, nothing deleted.
    WriteFile(FILTERS_PATH, "[filter]\nfrom=*@spam.invalid*\ndisabled=1\n");
    EXPECT_EQ(FilterAllGroups(indices, &log, &hidden), E_OK);
    EXPECT_NE(Journal().find("Have 0 filters.\n"), std::string::npos);
    EXPECT_EQ(Journal().find("Filtering "), std::string::npos);
    EXPECT_EQ(count("misc.test"), 3);

    WriteFile(FILTERS_PATH, "[filter]\nfrom=*@spam.invalid*\n");
    EXPECT_EQ(FilterAllGroups(indices, &log, &hidden), E_OK);
    EXPECT_NE(Journal().find("Have 1 filters.\n"), std::string::npos);
    EXPECT_EQ(count("misc.test"), 2);
    EXPECT_EQ(count("comp.misc"), 2);
}

}  // namespace
