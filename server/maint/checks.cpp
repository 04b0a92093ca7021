#include "server/maint/checks.h"

#include "lib/dirwalk.h"
#include "lib/numbers.h"
#include "lib/shutdown.h"
#include "server/store/db.h"
#include "server/store/newsrc.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_set>

const char *const checkModeNames[4] = {"Check only, silent mode", "Check only, verbose mode",
                                       "Check & fix error, silent mode", "Check & fix error, verbose mode"};

char refCheckMarker;

namespace {

// Within a group every line is indented by a tab.
tDiag Say(tRefCheck *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
tDiag Say(tRefCheck *c, const char *format, ...) {
    char text[1024];
    text[0] = '\t';
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + 1, sizeof text - 2, format, args);
    va_end(args);
    if (n < 0) return c->out.failed;
    return MaintSay(&c->out, text);
}

// One reference judged; the bad ones are reported one by one when verbose.
struct tJudge {
    tRefCheck *c;
    long serverId;                           // the server judged, or 0: any unconfigured one
    const tNumbers *numbers;                 // the newsrc numbers (may be empty)
    const std::unordered_set<long> *known;   // the configured ids (unconfigured check)
    long good = 0;
    long bad = 0;
};

bool JudgeRef(void *context, long server, long number) {
    auto *j = static_cast<tJudge *>(context);
    bool isBad;
    if (j->serverId > 0) {
        if (server != j->serverId) return false;
        isBad = number < 0 || number > INT32_MAX || !NumbersContains(j->numbers, (int32_t)number);
    } else {
        isBad = j->known->count(server) == 0;
    }
    if (!isBad) {
        j->good++;
        return false;
    }
    j->bad++;
    bool fix = j->c->mode & CHECK_FIX;
    if (j->c->mode & CHECK_VERBOSE) Say(j->c, fix ? "Deleting %ld:%ld\n" : "Would delete %ld:%ld\n", server, number);
    return fix;
}

}  // namespace

tDiag CheckServerRefs(tServer *server, tArticles *articles, tRefCheck *c) {
    if (ShutdownRequested()) {
        Say(c, "Shutdown when checking article references for server.\n");
        return E_SHUTDOWN;
    }
    {
        std::lock_guard<std::mutex> guard(server->lock);
        if (server->exploreState) {
            Say(c, "Server %s is being explored. Not checking refs for it.\n", server->displayName);
            return 0;
        }
        server->exploreState = &refCheckMarker;
    }
    bool verbose = c->mode & CHECK_VERBOSE;
    tDb newsrc{};
    tDiag diag = NewsrcOpen(&newsrc, server->diskName, c->out.log);
    if (diag != E_OK) {
        Say(c, "Could not read %s/%s: %s.\n", NEWSRC_DIRECTORY, server->diskName, DiagText(diag));
    } else {
        tNewsrcGroup record{};
        tNumbers empty;
        NumbersInit(&empty);
        tDiag read = NewsrcRead(&newsrc, c->group.c_str(), false, &record);
        bool hasNumbers = read == E_OK && record.numbers.used > 0;
        if (!hasNumbers && verbose) Say(c, "Server %s does not have it in newsrc\n", server->displayName);
        tJudge judge{c, server->id, hasNumbers ? &record.numbers : &empty, nullptr};
        char condition[64];
        snprintf(condition, sizeof condition, " AND servRefs LIKE '%% %ld:%%'", (long)server->id);
        int emptied = 0;
        long removed = ArticlesForEachRemoveIf(articles, JudgeRef, &judge, &emptied, server->zombies != 0, condition);
        if (removed < 0) diag = (tDiag)removed;
        if (verbose) Say(c, "Server %s, %ld refs good, %ld bad.\n", server->displayName, judge.good, judge.bad);
        if (removed > 0)
            Say(c, "Deleted %s%ld refs (%d unique) for server %s.\n", hasNumbers ? "" : "dangling ", removed, emptied,
                server->displayName);
        else if (hasNumbers && verbose)
            Say(c, "All refs kept for server %s.\n", server->displayName);
        c->bad += judge.bad;
        if (removed > 0) c->removed += removed;
        if (read == E_OK) NewsrcGroupFree(&record);
        NewsrcClose(&newsrc);
    }
    {
        std::lock_guard<std::mutex> guard(server->lock);
        if (server->exploreState == &refCheckMarker) server->exploreState = nullptr;
    }
    return diag;
}

tDiag CheckInvalidServerRefs(tArticles *articles, tRefCheck *c) {
    std::unordered_set<long> known;
    for (tServer *s = ServersFirst(c->servers, 0); s; s = ServersNext(c->servers, s, 0)) known.insert(s->id);
    tJudge judge{c, 0, nullptr, &known};
    int emptied = 0;
    long removed = ArticlesForEachRemoveIf(articles, JudgeRef, &judge, &emptied, true, nullptr);
    if (removed < 0) return (tDiag)removed;
    c->bad += judge.bad;
    c->removed += removed;
    if (removed > 0)
        Say(c, "Deleted %ld invalid server refs (%d unique).\n", removed, emptied);
    else if (c->mode & CHECK_VERBOSE)
        Say(c, "No invalid server refs.\n");
    return 0;
}

namespace {

// Removes the index of a group the full list does not accept.
void DeleteIndex(tRefCheck *c, tDiag why) {
    Say(c, "Deleting index files: %s.\n", DiagText(why));
    tArticles *articles = nullptr;
    if (ArticlesOpen(c->indices, c->group.c_str(), c->out.log, false, &articles, -1) == E_OK) {
        ArticlesSetDeleteOnFree(articles, true);
        IndicesRelease(articles, 2);
    } else {
        std::string path = std::string(GROUP_INDEX_DIRECTORY) + "/" + c->group;
        (void)DbDelete(path.c_str(), true);
    }
    c->filesDeleted++;
}

}  // namespace

tDiag CheckGroup(const char *path, tRefCheck *c) {
    const char *group = DirWalkName(path);
    if (!group || group[0] == ' ') return E_OK;
    if (ShutdownRequested()) {
        MaintSay(&c->out, "Shutdown when checking a group.\n");
        return E_SHUTDOWN;
    }
    c->group = group;
    c->groups++;
    if (MaintSayF(&c->out, "%s\n", group) != E_OK) return c->out.failed;
    tDiag listed = GroupLookup(c->fullList, group, 0, nullptr, false, false, nullptr, 0);
    // A list that cannot be read says nothing about the group: its index stays.
    if (listed == E_TREE_NOT_FOUND || listed == E_GROUP_UNWANTED || listed == E_BAD_GROUP_NAME) {
        DeleteIndex(c, listed);
        return c->out.failed;
    }
    tArticles *articles = nullptr;
    tDiag diag = ArticlesOpen(c->indices, group, c->out.log, false, &articles, -1);
    if (diag != E_OK) {
        Say(c, "Could not access group: %s.\n", DiagText(diag));
        return c->out.failed;
    }
    tDiag result = E_OK;
    tServer *server = ServersFirst(c->servers, 0);
    while (server && result == E_OK) {
        if (CheckServerRefs(server, articles, c) == E_SHUTDOWN) result = E_SHUTDOWN;
        if (c->out.failed) result = c->out.failed;
        server = ServersNext(c->servers, server, 0);
    }
    if (server) ServerRelease(server);
    if (result == E_OK) (void)CheckInvalidServerRefs(articles, c);
    IndicesRelease(articles, 2);
    return result != E_OK ? result : c->out.failed;
}

namespace {

int CheckOneIndex(const char *path, void *context) {
    tDiag diag = CheckGroup(path, static_cast<tRefCheck *>(context));
    return diag == E_SHUTDOWN || diag == E_CLIENT_DISCONNECTED ? -1 : 0;
}

}  // namespace

tDiag CheckGroups(tRefCheck *c) {
    (void)DirWalk(GROUP_INDEX_DIRECTORY, dbDatasetPatterns, DW_UNLISTABLE_OK, CheckOneIndex, c);
    if (c->out.failed) return c->out.failed;
    return ShutdownRequested() ? E_SHUTDOWN : E_OK;
}
