// Small file-system helpers: the only way the server reaches the file system.
//
// Opening, examining, copying and removing files, existence tests, the
// lookup of a file name without regard to case, removal of empty files,
// appending to a file, checked directory creation, flushing to disk and the test that recognises
// a work directory of the older layout. Paths are relative to the current
// (work) directory unless absolute.
//
// Threading: reentrant; CreateDirectoryChecked writes to the given log
// (LogMessage locks it).
#pragma once

#include "lib/diag.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

struct tLog;

// False only when the file is absent (the test fails with "no such file");
// any other failure counts as present.
bool FileExists(const char *path);

// What FileStat tells of a file.
struct tFileInfo {
    int64_t size;      // bytes
    time_t modified;   // last modification, seconds since 1970
    bool directory;    // a directory rather than a file
};

// Opens a file as fopen does: the stream, or null with errno.
FILE *FileOpen(const char *path, const char *mode);

// Fills *info (when not null) for path. 0, or -1 with errno (ENOENT when it
// is absent). Where a path that cannot be examined counts as missing (a too
// long name, a file where a directory should be), FileStat(path, nullptr) == 0
// is the existence test; FileExists is the one that counts such paths as
// present.
int FileStat(const char *path, tFileInfo *info);

// Removes a file: 0 when it is gone (also when it was absent already), or -1
// with errno.
int FileRemove(const char *path);

// Removes an empty directory. 0, or -1 with errno (ENOENT when it was absent).
int DirectoryRemove(const char *path);

// What a path names, links not followed.
enum tFileKind { FILE_ABSENT = 0, FILE_REGULAR, FILE_DIRECTORY, FILE_LINK, FILE_OTHER };

// The kind of path (lstat): FILE_ABSENT also when it cannot be examined.
tFileKind FileKindOf(const char *path);

// Makes path the current directory. 0, or -1 with errno.
int DirectoryEnter(const char *path);

// Stores the current directory's absolute path in *path. 0, or -1 with errno.
int DirectoryCurrent(std::string *path);

// 1 when path is a directory without entries, 0 when it has some, -1 when it
// cannot be listed.
int DirectoryIsEmpty(const char *path);

// The names in a directory, "." and ".." left out, in the order listed. 0,
// or -1 with errno when it cannot be listed.
int DirectoryNames(const char *path, std::vector<std::string> *names);

// Renames from to to, replacing to. 0, or -1 with errno.
int FileRename(const char *from, const char *to);

// Creates a directory (mode 0755 before the umask). 0, or -1 with errno
// (EEXIST when something of that name exists).
int DirectoryCreate(const char *path);

// Copies the whole of from into to (created or emptied); to is not touched
// when from cannot be opened. 0, or -1 with errno when a step fails.
int FileCopy(const char *from, const char *to);

// Looks name up in directory without regard to ASCII case. Stores in *path
// "<directory>/<name>" when that exists; otherwise the first entry whose
// name equals name ignoring case and does not end in skipSuffix (when given;
// compared exactly), as "<directory>/<entry>"; otherwise "<directory>/<name>"
// again. Returns true when an existing file was found.
bool FindFileNoCase(const char *directory, const char *name, const char *skipSuffix, std::string *path);

// -1 when the file cannot be examined, 1 when it is not empty; otherwise
// removes it and returns 0 (-1 when the removal fails).
int RemoveIfEmpty(const char *path);

// Appends text to the file, created when absent. 0, or -1 when the file
// cannot be opened or written.
int FileAppendText(const char *path, const char *text);

// Creates the directory (an existing one is fine) and checks that name is a
// directory. On failure writes "Could not create the '<name>' directory.\n"
// to log (when given) and returns E_CANNOT_CREATE_DIR; else E_OK.
[[nodiscard]] tDiag CreateDirectoryChecked(const char *name, tLog *log);

// Flushes the stream's buffer, then commits the file to disk. 0, or -1 with
// errno.
int FileFlushToDisk(FILE *file);

// True when any file or directory of the older work-directory layout
// exists in the current directory ("etc/scheduld", "etc/done", "etc/hidden",
// "etc/retrievd", "etc/groups", "etc/popular.ini", "dataset2", "index",
// "update", "newsrc2"): such a directory needs migration first.
bool OldLayoutPresent();
