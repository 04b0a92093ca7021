// Filters: a 100,000-article index filtered with ten filters, and 100,000
// overview lines merged into a new index (the store's part of exploring a
// group) with the ten filters and without. The filters examine every
// article and match none, so each iteration sees the same index.
#include "lib/log.h"
#include "server/explore/explore.h"
#include "server/maint/filters.h"
#include "server/store/articles.h"
#include "server/store/indices.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ARTICLES = 100000;

const char *const TEN_FILTERS =
    "[filter]\nsubject=*make money fast*\nsubject=*free offer*\n\n"
    "[filter]\nfrom=*@spam-king.invalid*\nfrom=*Spam King*\nhide=1\n\n"
    "[filter]\nmsgId=*@bulk-mailer.invalid>\n\n"
    "[filter]\ngroups=comp.*\ngroups=sci.*\nlinesMin=5000\n\n"
    "[filter]\nbytesMin=5000000\n\n"
    "[filter]\ndaysTooOld=36500\n\n"
    "[filter]\nxrefsMin=5\n\n"
    "[filter]\nxrefsGroups=!*.answers\nxrefsGroups=alt.flame.*\n\n"
    "[filter]\nsubject=*[Ss][Pp][Aa][Mm]*\nhide=1\n\n"
    "[filter]\nfrom=*@*.invalid*\nsubject=*lottery*\nlinesMax=3\n";

std::string Line(long number) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "%ld\tRe: Question about the scheduler %ld\tJohn Q. Public <jqp%ld@example.com>\t"
             "Mon, 11 Mar 2024 14:%02ld:%02ld +0100\t<a%ld@news.example.org>\t<r%ld@example.org>\t%ld\t%ld\t"
             "Xref: news.example.org misc.test:%ld comp.misc:%ld\r\n",
             number, number % 977, number % 500, number % 60, number % 60, number, number / 3,
             2000 + number % 5000, 40 + number % 300, number, number);
    return buf;
}

// A work directory with the filters file and an index cache.
struct tBenchStore {
    std::string dir;
    std::string previous;
    tLog log{};
    tIndices *indices = nullptr;

    tBenchStore() {
        char templ[] = "/tmp/mgfiltersbenchXXXXXX";
        dir = mkdtemp(templ);
        previous = std::filesystem::current_path().string();
        if (chdir(dir.c_str()) != 0) abort();
        std::filesystem::create_directory("etc");
        FILE *f = fopen(FILTERS_PATH, "w");
        fputs(TEN_FILTERS, f);
        fclose(f);
        if (IndicesCreate(&indices, false, &log, &articlesStoreOps) != E_OK) abort();
    }
    ~tBenchStore() {
        IndicesClose(indices);
        if (chdir(previous.c_str()) != 0) abort();
        std::filesystem::remove_all(dir);
    }

    // Merges ARTICLES lines into a new index of group, filtered by hooks
    // (null: unfiltered).
    void Fill(const std::string &group, const tArticleHooks *hooks) {
        tArticles *articles = nullptr;
        if (ArticlesOpen(indices, group.c_str(), &log, true, &articles, -1) != E_OK) abort();
        tAddCounters counters{};
        tOverviewFixes fixes{};
        tOverviewAdd add;
        add.serverId = 1;
        add.articles = articles;
        add.counters = &counters;
        add.fixes = &fixes;
        add.indices = indices;
        add.useXrefs = false;
        add.filters = hooks;
        long previousNumber = 0;
        for (long n = 1; n <= ARTICLES; n++) {
            std::string line = Line(n);
            if (AddOverviewLine(&add, line.c_str(), &previousNumber, false, {0, 2147483647}) < 0) abort();
        }
        IndicesRelease(articles, 2);
    }
};

void BM_FilterIndex(benchmark::State &state) {
    tBenchStore store;
    store.Fill("misc.test", nullptr);
    tFilterSet set;
    set.indices = store.indices;
    if (FiltersLoad(&set, nullptr, false) != 10) abort();
    for (auto _ : state) {
        set.examined = 0;
        if (FilterGroup("misc.test", &set) != E_OK || set.examined != ARTICLES || set.matched != 0) abort();
    }
    FiltersRelease(&set);
    state.SetItemsProcessed(state.iterations() * ARTICLES);
}
BENCHMARK(BM_FilterIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExploreGroup(benchmark::State &state) {
    tBenchStore store;
    FiltersConnectExplore(nullptr);
    int round = 0;
    for (auto _ : state) {
        int count = 0;
        const tArticleHooks *hooks = state.range(0) ? exploreFilters.load(nullptr, nullptr, &count) : nullptr;
        if (state.range(0) && count != 10) abort();
        store.Fill("misc.test" + std::to_string(round++), hooks);
        if (hooks) exploreFilters.release(hooks);
    }
    FiltersDisconnectExplore();
    state.SetItemsProcessed(state.iterations() * ARTICLES);
}
BENCHMARK(BM_ExploreGroup)->Arg(0)->Arg(10)->ArgName("filters")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
