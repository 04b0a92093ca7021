// NEWNEWS and the date words of NEWGROUPS and NEWNEWS.
#include "server/nntp/newnews.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/log.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "server/nntp/wildmat.h"
#include "server/store/articles.h"
#include "server/store/grouplist.h"
#include "server/store/indices.h"

namespace {

// The number of n digits at text, or -1.
int Digits(const char *text, int n) {
    int value = 0;
    for (int i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + text[i] - '0';
    }
    return value;
}

struct tNames {
    const char *wildmat;
    std::vector<std::string> names;
};

int CollectName(const char *name, int, int, void *context) {
    tNames *names = static_cast<tNames *>(context);
    if (WildmatMatch(name, names->wildmat)) names->names.emplace_back(name);
    return 0;
}

// Appends the Message-IDs of the rows of an index that meet condition and
// are not in seen yet ("<id>\r\n" each), under the store lock. Returns
// E_ARTICLE_NOT_FOUND at the end of the walk, or its failure.
tDiag CollectMsgIds(tArticles *articles, const char *condition, std::unordered_set<std::string> *seen,
                    std::string *out) {
    tArticlesLocked locked(articles);
    tArticleFull full{};
    tDiag d = ArticlesIterStart(&full, articles, 0, 1, condition);
    while (d == E_OK) {
        if (seen->insert(full.a->msgId).second) {
            *out += full.a->msgId;
            *out += "\r\n";
        }
        d = ArticlesIterNext(&full);
    }
    ArticlesIterEnd(&full);
    return d;
}

}  // namespace

bool ParseNewsSince(char **words, int count, time_t *since) {
    if (count < 2) return false;
    size_t dateLength = strlen(words[0]);
    if ((dateLength != 6 && dateLength != 8) || strlen(words[1]) != 6) return false;
    int yearDigits = (int)dateLength - 4;
    int year = Digits(words[0], yearDigits);
    int month = Digits(words[0] + yearDigits, 2);
    int day = Digits(words[0] + yearDigits + 2, 2);
    int hour = Digits(words[1], 2);
    int minute = Digits(words[1] + 2, 2);
    int second = Digits(words[1] + 4, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
    struct tm when{};
    if (yearDigits == 2)
        when.tm_year = year <= 50 ? year + 100 : year;
    else
        when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    when.tm_isdst = -1;
    *since = count >= 3 && strcasecmp(words[2], "GMT") == 0 ? timegm(&when) : mktime(&when);
    return true;
}

int NewnewsCommand(tSession *session, char **words, int count) {
    time_t since = 0;
    if (count < 3 || !ParseNewsSince(words + 1, count - 1, &since)) {
        (void)SendAndLog(session->conversation.socket, "501 wildmat yyyymmdd hhmmss [GMT]\r\n", &session->log);
        return 0;
    }
    tNames names{words[0], {}};
    int rc = GroupForEach(session->groupList, CollectName, &names, true, 0, nullptr);
    if (rc < 0) LogMessage(&session->log, "Could not read the group list: %s.\n", DiagText(rc));
    char condition[128];
    snprintf(condition, sizeof condition, " AND dateSecs>=%ld AND NOT servRefs='' AND NOT (flags & %d)",
             (long)since, ART_HIDDEN);
    std::unordered_set<std::string> seen;
    std::string out;
    for (const std::string &name : names.names) {
        if (ShutdownRequested()) break;
        tArticles *articles = nullptr;
        if (ArticlesOpen(session->indices, name.c_str(), &session->log, false, &articles,
                         session->conversation.socket) != E_OK)
            continue;
        tDiag d = CollectMsgIds(articles, condition, &seen, &out);
        IndicesRelease(articles, 0);
        if (d != E_ARTICLE_NOT_FOUND) LogMessage(&session->log, "NEWNEWS in %s: %s.\n", name.c_str(), DiagText(d));
    }
    int socket = session->conversation.socket;
    if (SendAndLog(socket, "230 list of new articles by message-id follows\r\n", &session->log) < 0) return 0;
    LogMessage(&session->log, "(%zu Message-IDs.)\n", seen.size());
    for (size_t at = 0; at < out.size();) {
        int n = SendBytes(socket, out.data() + at, (int)(out.size() - at));
        if (n <= 0) {
            LogMessage(&session->log, "Client closed connection.\n");
            return 0;
        }
        at += (size_t)n;
    }
    SendDotLine(socket, &session->log);
    return 0;
}
