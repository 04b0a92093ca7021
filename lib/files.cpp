#include "lib/files.h"

#include "lib/log.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *FileOpen(const char *path, const char *mode) { return fopen(path, mode); }

int FileStat(const char *path, tFileInfo *info) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (!info) return 0;
    info->size = (int64_t)st.st_size;
    info->modified = st.st_mtime;
    info->directory = S_ISDIR(st.st_mode);
    return 0;
}

int FileRemove(const char *path) { return unlink(path) == 0 || errno == ENOENT ? 0 : -1; }

int DirectoryRemove(const char *path) { return rmdir(path); }

int DirectoryCreate(const char *path) { return mkdir(path, 0755); }

tFileKind FileKindOf(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return FILE_ABSENT;
    if (S_ISREG(st.st_mode)) return FILE_REGULAR;
    if (S_ISDIR(st.st_mode)) return FILE_DIRECTORY;
    if (S_ISLNK(st.st_mode)) return FILE_LINK;
    return FILE_OTHER;
}

int DirectoryEnter(const char *path) { return chdir(path); }

int DirectoryCurrent(std::string *path) {
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return -1;
    *path = buffer;
    return 0;
}

int FileRename(const char *from, const char *to) { return rename(from, to); }

int DirectoryNames(const char *path, std::vector<std::string> *names) {
    names->clear();
    DIR *dir = opendir(path);
    if (!dir) return -1;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        names->push_back(entry->d_name);
    }
    closedir(dir);
    return 0;
}

int DirectoryIsEmpty(const char *path) {
    std::vector<std::string> names;
    if (DirectoryNames(path, &names) != 0) return -1;
    return names.empty() ? 1 : 0;
}

int FileCopy(const char *from, const char *to) {
    FILE *in = fopen(from, "rb");
    if (!in) return -1;
    std::string content;
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) content.append(buffer, n);
    bool ok = !ferror(in);
    fclose(in);
    FILE *out = fopen(to, "wb");
    if (!out) return -1;
    ok = fwrite(content.data(), 1, content.size(), out) == content.size() && ok;
    ok = fclose(out) == 0 && ok;
    return ok ? 0 : -1;
}

static bool EndsWith(const char *name, const char *suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

bool FindFileNoCase(const char *directory, const char *name, const char *skipSuffix, std::string *path) {
    *path = std::string(directory) + "/" + name;
    struct stat st;
    if (stat(path->c_str(), &st) == 0) return true;
    DIR *dir = opendir(directory);
    if (!dir) return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name) == 0 && !(skipSuffix && EndsWith(entry->d_name, skipSuffix))) {
            *path = std::string(directory) + "/" + entry->d_name;
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool FileExists(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0) return true;
    return errno != ENOENT;
}

int FileAppendText(const char *path, const char *text) {
    FILE *file = fopen(path, "ab");
    if (!file) return -1;
    bool written = fputs(text, file) >= 0;
    return fclose(file) == 0 && written ? 0 : -1;
}

int RemoveIfEmpty(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (st.st_size != 0) return 1;
    return unlink(path) == 0 ? 0 : -1;
}

tDiag CreateDirectoryChecked(const char *name, tLog *log) {
    struct stat st;
    bool ok = mkdir(name, 0777) == 0 || errno == EEXIST;
    if (ok) ok = stat(name, &st) == 0 && S_ISDIR(st.st_mode);
    if (ok) return E_OK;
    if (log) LogMessage(log, "Could not create the '%s' directory.\n", name);
    return E_CANNOT_CREATE_DIR;
}

int FileFlushToDisk(FILE *file) {
    if (fflush(file) != 0) return -1;
    return fsync(fileno(file));
}

bool OldLayoutPresent() {
    static const char *const names[] = {"etc/scheduld", "etc/done",  "etc/hidden", "etc/retrievd", "etc/groups",
                                        "etc/popular.ini", "dataset2", "index",      "update",       "newsrc2"};
    for (const char *n : names)
        if (FileStat(n, nullptr) == 0) return true;
    return false;
}
