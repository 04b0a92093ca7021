#include "server/store/legacy.h"

#include "lib/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Reads the next line into reader->line without its line end. 1 for a
// line, 0 at the end of the file, E_ERRNO for a read error. A line that does
// not fit the buffer is read to its end and *tooLong set.
int ReadLine(tLegacyReader *reader, size_t *length, bool *tooLong) {
    *tooLong = false;
    if (!fgets(reader->line, sizeof reader->line, reader->file)) {
        if (!ferror(reader->file)) return 0;
        LogMessage(reader->log, "Could not read %s: %s.\n", reader->path.c_str(), strerror(errno));
        return E_ERRNO;
    }
    reader->lineNumber++;
    size_t n = strlen(reader->line);
    if (n > 0 && reader->line[n - 1] == '\n') {
        reader->line[--n] = '\0';
    } else if (!feof(reader->file)) {
        *tooLong = true;
        char rest[512];
        while (fgets(rest, sizeof rest, reader->file)) {
            size_t r = strlen(rest);
            if (r > 0 && rest[r - 1] == '\n') break;
        }
        if (ferror(reader->file)) {
            LogMessage(reader->log, "Could not read %s: %s.\n", reader->path.c_str(), strerror(errno));
            return E_ERRNO;
        }
    }
    if (n > 0 && reader->line[n - 1] == '\r') reader->line[--n] = '\0';
    *length = n;
    return 1;
}

// The next non-empty line that fits: 1, 0 at the end, or a failure. A line
// too long is malformed.
int NextRecordLine(tLegacyReader *reader, std::string_view *line) {
    for (;;) {
        size_t length = 0;
        bool tooLong = false;
        int r = ReadLine(reader, &length, &tooLong);
        if (r <= 0) return r;
        if (tooLong) {
            LogMessage(reader->log, "Line %ld of %s is malformed.\n", reader->lineNumber, reader->path.c_str());
            return LEGACY_MALFORMED;
        }
        if (length == 0) continue;
        *line = std::string_view(reader->line, length);
        return 1;
    }
}

// Splits line at its tabs into at most max fields; the last field takes
// the rest of the line. Returns the number of fields.
int SplitTabs(std::string_view line, std::string_view *fields, int max) {
    int count = 0;
    while (count < max - 1) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        fields[count++] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[count++] = line;
    return count;
}

// A decimal number of up to LONG_MAX, optionally with a leading "-".
bool ParseLong(std::string_view text, long *value, bool negativeOk) {
    bool negative = false;
    if (negativeOk && !text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *value = negative ? -v : v;
    return true;
}

int Malformed(tLegacyReader *reader, tDiag diag) {
    LogMessage(reader->log, "Line %ld of %s is malformed.\n", reader->lineNumber, reader->path.c_str());
    return diag;
}

// Opens path for one of the small files: E_OK with the reader open, E_OK
// with the reader closed when the file is absent, or the failure.
tDiag OpenSmall(tLegacyReader *reader, const char *path, tLog *log) {
    tDiag diag = LegacyReaderOpen(reader, path, log);
    return diag == E_FILE_MISSING ? E_OK : diag;
}

}  // namespace

tDiag LegacyReaderOpen(tLegacyReader *reader, const char *path, tLog *log) {
    LegacyReaderClose(reader);
    reader->path = path;
    reader->log = log;
    reader->lineNumber = 0;
    reader->file = FileOpen(path, "rb");
    if (reader->file) return E_OK;
    if (errno == ENOENT) return E_FILE_MISSING;
    LogMessage(log, "Could not open the '%s' file.\n", path);
    return E_CANNOT_OPEN_FILE;
}

void LegacyReaderClose(tLegacyReader *reader) {
    if (reader->file) fclose(reader->file);
    reader->file = nullptr;
    NumbersFree(&reader->newsrc.numbers);
}

tDiag LegacyReadQueue(const char *path, std::vector<tLegacyAsyncGet> *queue, tLog *log) {
    tLegacyReader *reader = new tLegacyReader;
    tDiag diag = OpenSmall(reader, path, log);
    std::string_view line;
    int r = 0;
    while (diag == E_OK && reader->file && (r = NextRecordLine(reader, &line)) > 0) {
        // handle, group, number, Message-ID, bytes, subject
        std::string_view f[6];
        tLegacyAsyncGet get;
        if (SplitTabs(line, f, 6) != 6 || !ParseLong(f[0], &get.handle, false) ||
            !ParseLong(f[2], &get.number, false) || f[3].empty() || !ParseLong(f[4], &get.bytes, false)) {
            diag = Malformed(reader, E_ASYNC_CORRUPTED);
            break;
        }
        get.groupName = f[1];
        get.msgId = f[3];
        get.subject = f[5];
        queue->push_back(std::move(get));
    }
    if (diag == E_OK && r < 0) diag = r == LEGACY_MALFORMED ? E_ASYNC_CORRUPTED : r;
    LegacyReaderClose(reader);
    delete reader;
    return diag;
}

tDiag LegacyReadGroups(const char *path, std::vector<tLegacyGroup> *groups, tLog *log) {
    tLegacyReader *reader = new tLegacyReader;
    tDiag diag = OpenSmall(reader, path, log);
    std::string_view line;
    int r = 0;
    while (diag == E_OK && reader->file && (r = NextRecordLine(reader, &line)) > 0) {
        // name, "1" active or "0"
        std::string_view f[2];
        if (SplitTabs(line, f, 2) != 2 || f[0].empty() || (f[1] != "0" && f[1] != "1")) {
            diag = Malformed(reader, LEGACY_MALFORMED);
            break;
        }
        groups->push_back({std::string(f[0]), f[1] == "1"});
    }
    if (diag == E_OK && r < 0) diag = r;
    LegacyReaderClose(reader);
    delete reader;
    return diag;
}

tDiag LegacyReadPopular(const char *path, std::vector<tLegacyPopular> *popular, tLog *log) {
    tLegacyReader *reader = new tLegacyReader;
    tDiag diag = OpenSmall(reader, path, log);
    std::string_view line;
    int r = 0;
    while (diag == E_OK && reader->file && (r = NextRecordLine(reader, &line)) > 0) {
        // Section headers and comments of the INI file carry nothing.
        if (line[0] == '[' || line[0] == ';' || line[0] == '#') continue;
        // name=articles,kilobytes,lastGotSecs,lastGroupSecs
        size_t equal = line.find('=');
        tLegacyPopular p;
        bool ok = equal != std::string_view::npos && equal > 0;
        if (ok) {
            p.name = line.substr(0, equal);
            std::string_view values = line.substr(equal + 1);
            long *targets[4] = {&p.articlesGot, &p.kiloBytesGot, &p.lastGotSecs, &p.lastGroupSecs};
            for (int i = 0; i < 4 && ok; i++) {
                size_t comma = i < 3 ? values.find(',') : values.size();
                ok = comma != std::string_view::npos && ParseLong(values.substr(0, comma), targets[i], false);
                if (ok && i < 3) values.remove_prefix(comma + 1);
            }
        }
        if (!ok) {
            diag = Malformed(reader, E_POPULAR_CORRUPTED);
            break;
        }
        popular->push_back(std::move(p));
    }
    if (diag == E_OK && r < 0) diag = r == LEGACY_MALFORMED ? E_POPULAR_CORRUPTED : r;
    LegacyReaderClose(reader);
    delete reader;
    return diag;
}

tDiag LegacyLoad(tLegacyStores *stores, tLog *log) {
    tDiag diag = LegacyReadQueue(LEGACY_QUEUE_PATH, &stores->queue, log);
    if (diag == E_OK) diag = LegacyReadGroups(LEGACY_GROUPS_PATH, &stores->groups, log);
    if (diag == E_OK) diag = LegacyReadPopular(LEGACY_POPULAR_PATH, &stores->popular, log);
    return diag;
}

tDiag LegacyFileNames(const char *directory, std::vector<std::string> *names) {
    names->clear();
    if (FileKindOf(directory) != FILE_DIRECTORY) return E_OK;
    std::vector<std::string> all;
    if (DirectoryNames(directory, &all) != 0) return E_ERRNO;
    for (std::string &name : all) {
        if (name.empty() || name[0] == '.') continue;
        std::string path = std::string(directory) + "/" + name;
        // Links and pipes are read like files; subdirectories hold nothing.
        if (FileKindOf(path.c_str()) == FILE_DIRECTORY || FileKindOf(path.c_str()) == FILE_ABSENT) continue;
        names->push_back(std::move(name));
    }
    std::sort(names->begin(), names->end());
    return E_OK;
}

int LegacyReadArticle(tLegacyReader *reader, tLegacyArticle *article) {
    std::string_view line;
    int r = NextRecordLine(reader, &line);
    if (r <= 0) return r;
    // number, Subject, From, Date, Message-ID, References, bytes, lines,
    // dateSecs, flags, server references
    std::string_view f[11];
    long flags = 0;
    if (SplitTabs(line, f, 11) != 11 || !ParseLong(f[0], &article->number, false) || article->number <= 0 ||
        article->number > INT32_MAX || f[4].size() < 3 || f[4].front() != '<' || f[4].back() != '>' ||
        !ParseLong(f[6], &article->bytes, false) || !ParseLong(f[7], &article->lines, false) ||
        !ParseLong(f[8], &article->dateSecs, true) || !ParseLong(f[9], &flags, false))
        return Malformed(reader, LEGACY_MALFORMED);
    article->subject = f[1];
    article->from = f[2];
    article->date = f[3];
    article->msgId = f[4];
    article->references = f[5];
    article->flags = (int)(flags & 0xFFFF);
    article->servRefs = f[10];
    return 1;
}

int LegacyReadNewsrc(tLegacyReader *reader, tLegacyNewsrcGroup **record) {
    std::string_view line;
    int r = NextRecordLine(reader, &line);
    if (r <= 0) return r;
    // name, lastExploreSecs, ranges "1-100,105,200-300"
    std::string_view f[3];
    tLegacyNewsrcGroup *g = &reader->newsrc;
    NumbersFree(&g->numbers);
    NumbersInit(&g->numbers);
    if (SplitTabs(line, f, 3) != 3 || f[0].empty() || !ParseLong(f[1], &g->lastExploreSecs, false))
        return Malformed(reader, LEGACY_MALFORMED);
    g->name = f[0];
    std::string_view ranges = f[2];
    while (!ranges.empty()) {
        size_t comma = ranges.find(',');
        std::string_view one = ranges.substr(0, comma);
        long low = 0, high = 0;
        size_t dash = one.find('-');
        bool ok = dash == std::string_view::npos
                      ? ParseLong(one, &low, false) && (high = low, true)
                      : ParseLong(one.substr(0, dash), &low, false) && ParseLong(one.substr(dash + 1), &high, false);
        if (!ok || low <= 0 || high < low || high > INT32_MAX) return Malformed(reader, LEGACY_MALFORMED);
        int added = NumbersAdd(&g->numbers, (int32_t)low, (int32_t)high);
        if (added < 0) return added;
        if (comma == std::string_view::npos) break;
        ranges.remove_prefix(comma + 1);
    }
    *record = g;
    return 1;
}

int LegacyReadMsgId(tLegacyReader *reader, std::string_view *msgId) {
    for (;;) {
        size_t length = 0;
        bool tooLong = false;
        int r = ReadLine(reader, &length, &tooLong);
        if (r <= 0) return r;
        if (tooLong || length > LEGACY_MSGID_MAX) {
            LogMessage(reader->log, "Skipping line %ld of %s: too long.\n", reader->lineNumber, reader->path.c_str());
            continue;
        }
        if (length == 0) continue;
        *msgId = std::string_view(reader->line, length);
        return 1;
    }
}
