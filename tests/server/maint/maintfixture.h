// A work directory for the maintenance operations: an index cache, a journal
// and a socket pair whose first end is the operation's output.
#pragma once

#include "lib/log.h"
#include "lib/shutdown.h"
#include "server/store/articles.h"
#include "server/store/indices.h"
#include "tests/support/paths.h"
#include "tests/support/storeline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class MaintTest : public ::testing::Test {
protected:
    tTempDir dir;
    std::string previousDir;
    tLog log{};
    tIndices *indices = nullptr;
    int sockets[2] = {-1, -1};
    int zombieDays = 7;
    const int *previousZombieDays = nullptr;

    void SetUp() override {
        previousZombieDays = articlesSettings.zombieDays;
        articlesSettings.zombieDays = &zombieDays;
        previousDir = std::filesystem::current_path().string();
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        std::filesystem::create_directory("etc");
        ASSERT_EQ(LogOpen(&log, "journal", 1 << 20), E_OK);
        ASSERT_EQ(IndicesCreate(&indices, false, &log, &articlesStoreOps), E_OK);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        fcntl(sockets[1], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        if (sockets[0] >= 0) close(sockets[0]);
        close(sockets[1]);
        IndicesClose(indices);
        LogClose(&log);
        ShutdownReset();
        articlesSettings.zombieDays = previousZombieDays;
        ASSERT_EQ(chdir(previousDir.c_str()), 0);
    }

    // What the operation wrote to its output so far.
    std::string Output() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(sockets[1], buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
        return text;
    }

    // The reader goes away: its end of the pair is closed.
    void Disconnect() {
        close(sockets[1]);
        sockets[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // keeps TearDown's close harmless
    }

    static std::string Line(long number, const std::string &id, const std::string &date,
                            const std::string &subject = "Subject") {
        return std::to_string(number) + "\t" + subject + "\tPoster <p@example.org>\t" + date + "\t<" + id +
               "@example.org>\t\t1500\t20\r\n";
    }

    // Stores the overview line from server into group (created when needed).
    void Store(const std::string &group, long server, const std::string &line) {
        tArticles *articles = nullptr;
        ASSERT_EQ(ArticlesOpen(indices, group.c_str(), &log, true, &articles, -1), E_OK);
        ASSERT_GE(StoreOverviewLine(indices, articles, &log, server, line), 0);
        IndicesRelease(articles, 2);
    }

    // The references of article number of group in text form, "gone" when
    // there is no such row, "?" when the index cannot be opened.
    std::string Refs(const std::string &group, long number) {
        tArticles *articles = nullptr;
        if (ArticlesOpen(indices, group.c_str(), &log, false, &articles, -1) != E_OK) return "?";
        std::string refs = "gone";
        {
            tArticlesLocked locked(articles);
            tArticleFull full{};
            char text[256];
            if (ArticlesFind(articles, number, 0, &full) == E_OK &&
                ServRefsFormat(&full.a->refs, text, sizeof text) == E_OK)
                refs = text;
            ArticleFullFree(&full);
        }
        IndicesRelease(articles, 0);
        return refs;
    }
};
