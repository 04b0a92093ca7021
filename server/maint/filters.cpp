#include "server/maint/filters.h"

#include "lib/dates.h"
#include "lib/dirwalk.h"
#include "lib/files.h"
#include "lib/sendlog.h"
#include "lib/shutdown.h"
#include "lib/wildmatch.h"
#include "server/explore/explore.h"
#include "server/settings/settings.h"
#include "server/store/db.h"
#include "server/store/grouplist.h"
#include "server/store/serv_refs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int32_t FILTER_NO_MAX = 2147483647;

const tIniEntry filterEntries[] = {
    {"comment", &iniTypeStringArray, INI_FIELD(tFilter, comment), 0},
    {"from", &iniTypeStringArray, INI_FIELD(tFilter, from), 0},
    {"msgId", &iniTypeStringArray, INI_FIELD(tFilter, msgId), 0},
    {"subject", &iniTypeStringArray, INI_FIELD(tFilter, subject), 0},
    {"disabled", &iniTypeInteger, INI_FIELD(tFilter, disabled), IniDefInt(0)},
    {"global", &iniTypeInteger, INI_FIELD(tFilter, global), IniDefInt(1)},
    {"hide", &iniTypeInteger, INI_FIELD(tFilter, hide), IniDefInt(0)},
    {"linesMin", &iniTypeInteger, INI_FIELD(tFilter, linesMin), IniDefInt(0)},
    {"linesMax", &iniTypeInteger, INI_FIELD(tFilter, linesMax), IniDefInt(FILTER_NO_MAX)},
    {"bytesMin", &iniTypeInteger, INI_FIELD(tFilter, bytesMin), IniDefInt(0)},
    {"bytesMax", &iniTypeInteger, INI_FIELD(tFilter, bytesMax), IniDefInt(FILTER_NO_MAX)},
    {"daysTooOld", &iniTypeInteger, INI_FIELD(tFilter, daysTooOld), IniDefInt(0)},
    {"groups", &iniTypeStringArray, INI_FIELD(tFilter, groups), 0},
    {"xrefsMin", &iniTypeInteger, INI_FIELD(tFilter, xrefsMin), IniDefInt(0)},
    {"xrefsMax", &iniTypeInteger, INI_FIELD(tFilter, xrefsMax), IniDefInt(FILTER_NO_MAX)},
    {"xrefsGroups", &iniTypeStringArray, INI_FIELD(tFilter, xrefsGroups), 0},
    {nullptr, nullptr, 0, 0},
};

// A filter that would match every article.
bool CoversAll(const tFilter *f) {
    return IniStringCount(f->from) == 0 && IniStringCount(f->msgId) == 0 && IniStringCount(f->subject) == 0 &&
           IniStringCount(f->groups) == 0 && IniStringCount(f->xrefsGroups) == 0 && f->linesMin == 0 &&
           f->bytesMin == 0 && f->xrefsMin == 0 && f->linesMax == FILTER_NO_MAX &&
           f->bytesMax == FILTER_NO_MAX && f->xrefsMax == FILTER_NO_MAX && f->daysTooOld <= 0;
}

// A text pattern list ("!" an ordinary character); an empty list matches.
bool TextMatches(const char *text, const tIniStringArray &patterns) {
    return PatternListMatch(text, IniStrings(patterns), WM_NO_NEGATION) == 1;
}

bool Within(long value, int32_t min, int32_t max) { return value >= min && value <= max; }

// At least one cross-posted group matches the list ("!" negates; the first
// pattern matching a group decides for it). An empty list matches.
bool XrefGroupsMatch(const tArticleData *adt, const tIniStringArray &patterns) {
    if (IniStringCount(patterns) == 0) return true;
    for (int i = 0; i < adt->xrefCount; i++) {
        if (PatternListMatch(ArticleDataXrefGroup(adt, i), IniStrings(patterns), 0) == 1) return true;
    }
    return false;
}

// The article's date in seconds for the age conditions, decoded once per
// article: 0 when it is unknown or not recognised.
struct tAge {
    bool known = false;
    long secs = 0;
};

long ArticleSecs(tFilterSet *set, tArticleData *adt, tAge *age) {
    if (age->known) return age->secs;
    age->known = true;
    long secs = adt->dateSecs;
    if (secs <= 0) {
        const char *date = ArticleDataDate(adt);
        time_t t = ParseDate(date, nullptr, false);
        if (t == (time_t)-1) {
            LogMessage(set->log, "Keeping unrecognized Date: %s\r\n", date);
            secs = 0;
        } else {
            secs = (long)t;
            if (secs > 0) adt->dateSecs = secs;  // spares the store decoding it again
        }
    }
    age->secs = secs > 0 ? secs : 0;
    return age->secs;
}

bool FilterMatches(tFilterSet *set, const tFilter *f, const char *group, tArticleFull *full, tAge *age) {
    tArticleData *adt = &full->adt;
    if (f->disabled || !f->active) return false;
    if (f->hide && (full->a->flags & ART_HIDDEN)) return false;
    if (!TextMatches(group, f->groups)) return false;
    if (!TextMatches(ArticleDataMsgId(adt), f->msgId)) return false;
    if (!Within(adt->lines, f->linesMin, f->linesMax)) return false;
    if (!Within(adt->bytes, f->bytesMin, f->bytesMax)) return false;
    if (!Within(adt->xrefCount, f->xrefsMin, f->xrefsMax)) return false;
    if (!TextMatches(ArticleDataFrom(adt), f->from)) return false;
    if (!TextMatches(ArticleDataSubject(adt), f->subject)) return false;
    if (!XrefGroupsMatch(adt, f->xrefsGroups)) return false;
    if (f->daysTooOld > 0) {
        long secs = ArticleSecs(set, adt, age);
        if (secs == 0) return false;
        if ((long long)secs >= (long long)set->loadTime - (long long)f->daysTooOld * 86400) return false;
    }
    return true;
}

// A message of FilterGroup: to the log, and to the output with "\r\n".
void Say(tFilterSet *set, int output, const char *text) {
    LogMessage(set->log, "%s", text);
    if (output < 0) return;
    std::string line(text);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        line += "\r\n";
    }
    (void)SendAndLog(output, line.c_str(), nullptr);
}

tMil *exploreHiddenList = nullptr;

// The filters of one exploration: the hooks the index calls and their set.
struct tExploreFilters {
    tArticleHooks hooks;
    tFilterSet set;
};

int FilterHook(void *filters, tArticles *articles, tArticleFull *full) {
    return FilterArticle(&static_cast<tExploreFilters *>(filters)->set, articles, full);
}

const tArticleHooks *ExploreLoad(tExplore *explore, tLog *log, int *count) {
    *count = 0;
    auto *ef = new tExploreFilters{};
    ef->set.indices = explore ? explore->indices : nullptr;
    ef->set.log = log;
    ef->set.hiddenList =
        explore && explore->hiddenList ? static_cast<tMil *>(explore->hiddenList) : exploreHiddenList;
    int active = FiltersLoad(&ef->set, log, false);
    if (active <= 0) {
        FiltersRelease(&ef->set);
        delete ef;
        return nullptr;
    }
    ef->hooks.filterArticle = FilterHook;
    ef->hooks.set = ef;
    *count = active;
    return &ef->hooks;
}

void ExploreRelease(const tArticleHooks *hooks) {
    auto *ef = static_cast<tExploreFilters *>(hooks->set);
    FiltersRelease(&ef->set);
    delete ef;
}

}  // namespace

const char *const FILTERS_SAMPLE =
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

int FiltersCount(const tFilterSet *set) { return set->loaded ? set->ops.instances.used : 0; }

tFilter *FiltersAt(const tFilterSet *set, int index) {
    return static_cast<tFilter *>(IniInstance(&set->sections[0], index));
}

int FiltersLoad(tFilterSet *set, tLog *log, bool rewrite, const char *path) {
    if (set->loaded) FiltersRelease(set);
    set->ops = tIniSectionOps{sizeof(tFilter), {}, IniInstancesNew, IniInstancesInit, IniInstancesWriteAll,
                              IniInstancesReleaseAll};
    set->sections[0] = tIniSection{"filter", filterEntries, &set->ops};
    set->sections[1] = tIniSection{nullptr, nullptr, nullptr};
    set->file = tIniFile{};
    set->file.name = path ? path : FILTERS_PATH;
    set->file.sections = set->sections;
    set->file.sectionResolver = nullptr;
    set->file.storeDefaults = 0;
    set->loadTime = time(nullptr);
    if (IniLoad(&set->file, log, 0) != 0) return -1;
    set->loaded = true;
    int active = 0;
    for (int i = 0; i < FiltersCount(set); i++) {
        tFilter *f = FiltersAt(set, i);
        f->active = !(f->disabled == 0 && f->global != 0 && CoversAll(f));
        if (!f->active) LogMessage(log, "Filter %d mistakenly covers all articles. Ignored.\n", i);
        else if (!f->disabled) active++;
    }
    if (rewrite) {
        int rc = IniWrite(&set->file);
        if (rc != 0) LogMessage(log, "Could not write the %s file: %s\n", set->file.name, IniErrorText(rc));
    }
    return active;
}

void FiltersRelease(tFilterSet *set) {
    if (!set->loaded) return;
    IniRelease(&set->file);
    set->loaded = false;
}

int FilterArticle(tFilterSet *set, tArticles *articles, tArticleFull *full) {
    set->examined++;
    const char *group = ArticlesName(articles);
    tAge age;
    int n = FiltersCount(set);
    for (int i = 0; i < n; i++) {
        const tFilter *f = FiltersAt(set, i);
        if (!FilterMatches(set, f, group, full, &age)) continue;
        const tArticleData *adt = &full->adt;
        LogMessage(set->log, "%s (pat %d): %s %s %s\n", f->hide ? "Hiding" : "Deleting", i, ArticleDataFrom(adt),
                   ArticleDataMsgId(adt), ArticleDataSubject(adt));
        set->matched++;
        if (!f->hide) {
            ServRefsMarkDeleted(&full->a->refs);
            full->a->flags |= ART_DIRTY;
            return E_FILTERED_OUT;
        }
        full->a->flags |= ART_HIDDEN | ART_DIRTY;
        const int log = set->hiddenLog ? *set->hiddenLog : hiddenLog;
        if (log && set->hiddenList) {
            tDiag diag = MilAdd(set->hiddenList, ArticleDataMsgId(adt));
            if (diag != E_OK)
                LogMessage(set->log, "Could not record %s as hidden: %s.\n", ArticleDataMsgId(adt), DiagText(diag));
        }
        return AA_HIDDEN;
    }
    return 0;
}

tDiag FilterGroup(const char *group, tFilterSet *set, int output) {
    if (!group || group[0] == ' ') return E_OK;
    if (ShutdownRequested()) {
        Say(set, output, "Shutdown when starting to filter a group.\n");
        return E_SHUTDOWN;
    }
    std::string text = std::string("Filtering ") + group + "\n";
    Say(set, output, text.c_str());
    tArticles *articles = nullptr;
    tDiag diag = ArticlesOpen(set->indices, group, set->log, false, &articles, -1);
    if (diag != E_OK) {
        set->groupErrors++;
        text = std::string("Cannot access group: ") + DiagText(diag) + ".\n";
        Say(set, output, text.c_str());
        return E_OK;
    }
    bool shutdown = false;
    {
        tArticlesLocked locked(articles);
        tArticleFull full{};
        diag = ArticlesIterStart(&full, articles, 0, 1, nullptr);
        while (diag == E_OK) {
            if (ShutdownRequested()) {
                Say(set, output, "Shutdown during the filtering of articles.\n");
                shutdown = true;
                break;
            }
            if (full.a->refs.server != -1) (void)FilterArticle(set, articles, &full);
            diag = ArticlesIterNext(&full);
        }
        ArticlesIterEnd(&full);
        ArticleFullFree(&full);
    }
    IndicesRelease(articles, 2);
    return shutdown ? E_SHUTDOWN : E_OK;
}

namespace {

int FilterOneIndex(const char *path, void *context) {
    tDiag diag = FilterGroup(DirWalkName(path), static_cast<tFilterSet *>(context));
    return diag == E_SHUTDOWN ? -1 : 0;
}

}  // namespace

tDiag FilterAllGroups(tIndices *indices, tLog *log, tMil *hiddenList) {
    tFilterSet set;
    set.indices = indices;
    set.log = log;
    set.hiddenList = hiddenList;
    int active = FiltersLoad(&set, log, true);
    if (active < 0) return -1;
    LogMessage(log, "Have %d filters.\n", active);
    int rc = 0;
    if (active > 0) rc = DirWalk(GROUP_INDEX_DIRECTORY, dbDatasetPatterns, DW_UNLISTABLE_OK, FilterOneIndex, &set);
    FiltersRelease(&set);
    return rc < 0 && ShutdownRequested() ? E_SHUTDOWN : E_OK;
}

tDiag WriteSampleFilters(tLog *log, const char *path) {
    if (!path) path = FILTERS_PATH;
    if (FileExists(path)) return E_OK;
    FILE *file = FileOpen(path, "wx");
    if (!file) return FileExists(path) ? E_OK : E_DISK_WRITE;
    bool ok = fputs(FILTERS_SAMPLE, file) >= 0 && FileFlushToDisk(file) == 0;
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        (void)FileRemove(path);
        LogMessage(log, "Could not create the %s file.\n", path);
        return E_DISK_WRITE;
    }
    LogMessage(log, "Created a sample etc/filters.ini file.\n");
    return E_OK;
}

void FiltersConnectExplore(tMil *hiddenList) {
    exploreHiddenList = hiddenList;
    exploreFilters = tExploreFilterOps{ExploreLoad, ExploreRelease};
}

void FiltersDisconnectExplore() {
    exploreFilters = tExploreFilterOps{nullptr, nullptr};
    exploreHiddenList = nullptr;
}
