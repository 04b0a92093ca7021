// Maintenance over 100 groups of 10,000 articles each: the reference check
// (check only, so every iteration judges the same references; one in a
// hundred is bad) and the age limit (a limit that keeps every article, so
// every iteration scans the same rows). Items are articles.
#include "lib/log.h"
#include "lib/numbers.h"
#include "server/maint/agelimit.h"
#include "server/maint/checks.h"
#include "server/store/articles.h"
#include "server/store/grouplist.h"
#include "server/store/indices.h"
#include "server/store/newsrc.h"
#include "server/upstream/servers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int GROUPS = 100;
constexpr int ARTICLES = 10000;

std::string Line(long number) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "%ld\tRe: Question about the scheduler %ld\tJohn Q. Public <jqp%ld@example.com>\t"
             "Mon, 11 Mar 2024 14:%02ld:%02ld +0100\t<a%ld@news.example.org>\t<r%ld@example.org>\t%ld\t%ld\r\n",
             number, number % 977, number % 500, number % 60, number % 60, number, number / 3, 2000 + number % 5000,
             40 + number % 300);
    return buf;
}

std::string Group(int i) { return "misc.bench" + std::to_string(i); }

struct tBenchStore {
    std::string dir, previous;
    tLog log{};
    tIndices *indices = nullptr;
    std::unique_ptr<tServers> servers = std::make_unique<tServers>();
    tGroupList list{};

    tBenchStore() {
        char templ[] = "/tmp/mgmaintbenchXXXXXX";
        dir = mkdtemp(templ);
        previous = std::filesystem::current_path().string();
        if (chdir(dir.c_str()) != 0) abort();
        std::filesystem::create_directory("etc");
        std::filesystem::create_directory("newsrc3");
        std::ofstream("servers.ini") << "[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:1191\n";
        if (ServersLoadDynamic(servers.get(), nullptr, "servdyna.ini") != E_OK ||
            LoadServers(servers.get(), nullptr, 0, 0, 0, nullptr, nullptr, nullptr, "servers.ini") != E_OK)
            abort();
        if (IndicesCreate(&indices, false, &log, &articlesStoreOps) != E_OK) abort();
        if (GroupListOpen("groups.sq3", &list, nullptr, nullptr, nullptr) != E_OK) abort();

        // One index filled through the store, then copied.
        tArticles *articles = nullptr;
        if (ArticlesOpen(indices, Group(0).c_str(), &log, true, &articles, -1) != E_OK) abort();
        tAddCounters counters{};
        tOverviewFixes fixes{};
        tOverviewAdd add;
        add.serverId = 1;
        add.articles = articles;
        add.counters = &counters;
        add.fixes = &fixes;
        add.indices = indices;
        add.useXrefs = false;
        long previousNumber = 0;
        for (long n = 1; n <= ARTICLES; n++) {
            std::string line = Line(n);
            if (AddOverviewLine(&add, line.c_str(), &previousNumber, false, {0, 2147483647}) < 0) abort();
        }
        IndicesRelease(articles, 2);

        tDb newsrc{};
        if (NewsrcOpen(&newsrc, ServerAt(servers.get(), 0)->diskName, nullptr) != E_OK) abort();
        for (int g = 0; g < GROUPS; g++) {
            if (g > 0)
                std::filesystem::copy_file(std::string(GROUP_INDEX_DIRECTORY) + "/" + Group(0),
                                           std::string(GROUP_INDEX_DIRECTORY) + "/" + Group(g));
            if (GroupAddActive(&list, Group(g).c_str()) != E_OK) abort();
            tNewsrcGroup record{};
            if (NewsrcRead(&newsrc, Group(g).c_str(), true, &record) != E_OK) abort();
            for (int n = 1; n <= ARTICLES; n += 100)
                if (NumbersAdd(&record.numbers, n, n + 98) < 0) abort();  // every hundredth missing
            record.flags = NEWSRC_MODIFIED;
            if (NewsrcWrite(&newsrc, &record) != E_OK) abort();
        }
        NewsrcClose(&newsrc);
    }
    ~tBenchStore() {
        GroupListClose(&list);
        IndicesClose(indices);
        ServersRelease(servers.get());
        if (chdir(previous.c_str()) != 0) abort();
        std::filesystem::remove_all(dir);
    }
};

void BM_ReferenceCheck(benchmark::State &state) {
    tBenchStore store;
    for (auto _ : state) {
        tRefCheck c;
        c.indices = store.indices;
        c.servers = store.servers.get();
        c.fullList = &store.list;
        c.mode = 0;
        if (CheckGroups(&c) != E_OK || c.groups != GROUPS || c.bad != (long)GROUPS * ARTICLES / 100) abort();
    }
    state.SetItemsProcessed(state.iterations() * GROUPS * ARTICLES);
}
BENCHMARK(BM_ReferenceCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AgeLimit(benchmark::State &state) {
    tBenchStore store;
    for (auto _ : state) {
        tAgeLimit c;
        c.indices = store.indices;
        c.days = 36500;
        if (AgeLimitAll(&c) != E_OK || c.processed != (long)GROUPS * ARTICLES || c.deleted != 0) abort();
    }
    state.SetItemsProcessed(state.iterations() * GROUPS * ARTICLES);
}
BENCHMARK(BM_AgeLimit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
