#include "lib/files.h"
#include "lib/log.h"
#include "lib/shortcut.h"
#include "tests/support/paths.h"

#include <algorithm>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Runs the test body inside dir, coming back afterwards.
struct tInDir {
    char old[4096];
    explicit tInDir(const std::string &dir) {
        if (!getcwd(old, sizeof old)) old[0] = '\0';
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~tInDir() { EXPECT_EQ(chdir(old), 0); }
};

}  // namespace

TEST(Files, ExistsAndRemoveIfEmpty) {
    tTempDir dir;
    std::string empty = dir / "empty", full = dir / "full";
    ASSERT_TRUE(WriteWholeFile(empty, ""));
    ASSERT_TRUE(WriteWholeFile(full, "x"));
    EXPECT_TRUE(FileExists(empty.c_str()));
    EXPECT_FALSE(FileExists((dir / "absent").c_str()));
    EXPECT_TRUE(FileExists((full + "/below").c_str()));  // fails, but not with "no such file"
    EXPECT_EQ(RemoveIfEmpty(full.c_str()), 1);
    EXPECT_EQ(RemoveIfEmpty(empty.c_str()), 0);
    EXPECT_FALSE(FileExists(empty.c_str()));
    EXPECT_EQ(RemoveIfEmpty(empty.c_str()), -1);
}

TEST(Files, CreateDirectoryChecked) {
    tTempDir dir;
    tLog log;
    ASSERT_EQ(LogOpen(&log, (dir / "journal").c_str(), 204800), E_OK);
    EXPECT_EQ(CreateDirectoryChecked((dir / "logs").c_str(), &log), E_OK);
    EXPECT_EQ(CreateDirectoryChecked((dir / "logs").c_str(), &log), E_OK);  // already there
    ASSERT_TRUE(WriteWholeFile(dir / "index2", "a file in the way"));
    EXPECT_EQ(CreateDirectoryChecked((dir / "index2").c_str(), &log), E_CANNOT_CREATE_DIR);
    EXPECT_EQ(CreateDirectoryChecked((dir / "a/b").c_str(), nullptr), E_CANNOT_CREATE_DIR);
    LogClose(&log);
    std::string text = ReadWholeFile(dir / "journal");
    EXPECT_NE(text.find("Could not create the '" + (dir / "index2") + "' directory.\n"), std::string::npos);
}

TEST(Files, FlushToDisk) {
    tTempDir dir;
    FILE *f = fopen((dir / "f").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("data", f);
    EXPECT_EQ(FileFlushToDisk(f), 0);
    EXPECT_EQ(ReadWholeFile(dir / "f"), "data");
    fclose(f);
}

TEST(Files, OldLayoutPresent) {
    tTempDir dir;
    tInDir in(dir.path);
    ASSERT_EQ(mkdir("etc", 0777), 0);
    ASSERT_TRUE(WriteWholeFile("etc/mergator.ini", ""));
    ASSERT_EQ(mkdir("index2", 0777), 0);
    EXPECT_FALSE(OldLayoutPresent());
    for (const char *name : {"etc/popular.ini", "newsrc2", "etc/scheduld"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(WriteWholeFile(name, ""));
        EXPECT_TRUE(OldLayoutPresent());
        unlink(name);
    }
    ASSERT_EQ(mkdir("dataset2", 0777), 0);
    EXPECT_TRUE(OldLayoutPresent());
}

TEST(Shortcut, SixFiles) {
    tTempDir dir;
    tInDir in(dir.path);
    ASSERT_TRUE(WriteWholeFile("news.url", "stale contents that are longer than the new ones......."));
    EXPECT_EQ(WriteShortcut("telnet.url", SHORTCUT_TELNET, 119, 1), 0);
    EXPECT_EQ(WriteShortcut("news.url", SHORTCUT_NEWS, 119, 1), 0);
    EXPECT_EQ(WriteShortcut("web.url", SHORTCUT_HTTP, 8080, 1), 0);
    EXPECT_EQ(WriteShortcut("telnet.htm", SHORTCUT_TELNET, 119, 0), 0);
    EXPECT_EQ(WriteShortcut("news.htm", SHORTCUT_NEWS, 1119, 0), 0);
    EXPECT_EQ(WriteShortcut("web.htm", SHORTCUT_HTTP, 80, 0), 0);
    EXPECT_EQ(ReadWholeFile("telnet.url"), "[InternetShortcut]\nURL=telnet://localhost:119\n");
    EXPECT_EQ(ReadWholeFile("news.url"), "[InternetShortcut]\nURL=news://localhost\n");
    EXPECT_EQ(ReadWholeFile("web.url"), "[InternetShortcut]\nURL=http://localhost:8080\n");
    const char *script = "</head><body><script language=\"JavaScript\">\nwindow.location.href=\"";
    EXPECT_EQ(ReadWholeFile("news.htm"),
              std::string("<html><head>\n") + script + "news://localhost:1119\";\n</script></body></html>\n");
    EXPECT_EQ(ReadWholeFile("web.htm"), std::string("<html><head>\n") +
                                            "<meta http-equiv=\"refresh\" content=\"0;url=http://localhost\">\n" +
                                            script + "http://localhost\";\n</script></body></html>\n");
    EXPECT_EQ(WriteShortcut("missing/web.url", SHORTCUT_HTTP, 80, 1), -1);
}

TEST(Files, StatRemoveCopyAndDirectories) {
    tTempDir dir;
    tInDir in(dir.path);
    ASSERT_TRUE(WriteWholeFile("f", "12345"));
    tFileInfo info;
    ASSERT_EQ(FileStat("f", &info), 0);
    EXPECT_EQ(info.size, 5);
    EXPECT_FALSE(info.directory);
    EXPECT_GT(info.modified, 0);
    EXPECT_EQ(FileStat("absent", &info), -1);
    EXPECT_EQ(errno, ENOENT);
    // Without info: only whether the path can be examined, where FileExists
    // counts a path below a file as present.
    EXPECT_EQ(FileStat("f", nullptr), 0);
    EXPECT_EQ(FileStat("f/below", nullptr), -1);
    EXPECT_TRUE(FileExists("f/below"));

    EXPECT_EQ(FileCopy("f", "g"), 0);
    EXPECT_EQ(ReadWholeFile("g"), "12345");
    EXPECT_EQ(FileCopy("absent", "h"), -1);
    EXPECT_FALSE(FileExists("h"));  // nothing made when the source is missing
    EXPECT_EQ(FileCopy("f", "nodir/g"), -1);

    EXPECT_EQ(DirectoryCreate("d"), 0);
    EXPECT_EQ(DirectoryCreate("d"), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(FileStat("d", &info), 0);
    EXPECT_TRUE(info.directory);
    ASSERT_TRUE(WriteWholeFile("d/x", ""));
    EXPECT_EQ(DirectoryRemove("d"), -1);  // not empty
    EXPECT_EQ(FileRemove("d/x"), 0);
    EXPECT_EQ(FileRemove("d/x"), 0);  // absent already counts as removed
    EXPECT_EQ(FileRemove("d"), -1);   // a directory is no file
    EXPECT_EQ(DirectoryRemove("d"), 0);
    EXPECT_FALSE(FileExists("d"));

    FILE *f = FileOpen("f", "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(FileOpen("absent", "rb"), nullptr);
}

TEST(Files, KindsListingsAndEnteringDirectories) {
    tTempDir dir;
    tInDir in(dir.path);
    ASSERT_TRUE(WriteWholeFile("f", "x"));
    ASSERT_EQ(DirectoryCreate("d"), 0);
    ASSERT_EQ(symlink("d", "link"), 0);
    EXPECT_EQ(FileKindOf("f"), FILE_REGULAR);
    EXPECT_EQ(FileKindOf("d"), FILE_DIRECTORY);
    EXPECT_EQ(FileKindOf("link"), FILE_LINK);  // the link itself, not the directory it names
    EXPECT_EQ(FileKindOf("absent"), FILE_ABSENT);

    std::vector<std::string> names;
    EXPECT_EQ(DirectoryIsEmpty("d"), 1);
    ASSERT_TRUE(WriteWholeFile("d/a", ""));
    EXPECT_EQ(DirectoryIsEmpty("d"), 0);
    EXPECT_EQ(DirectoryIsEmpty("absent"), -1);
    ASSERT_EQ(DirectoryNames(".", &names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d", "f", "link"}));
    EXPECT_EQ(DirectoryNames("f", &names), -1);
    EXPECT_TRUE(names.empty());

    EXPECT_EQ(DirectoryEnter("d"), 0);
    EXPECT_EQ(ReadWholeFile("a"), "");
    EXPECT_TRUE(FileExists("a"));
    EXPECT_EQ(DirectoryEnter("absent"), -1);
}

// The exact name wins; otherwise the first spelling that differs only in
// case, never a name with the skipped ending.
TEST(Files, FindFileNoCase) {
    tTempDir dir;
    for (const char *name : {"comp.lang.c", "Alt.Test", "Alt.Test-journal", "Misc.Y-JOURNAL"})
        ASSERT_TRUE(WriteWholeFile(dir / name, ""));
    const std::string d = dir.path;
    const struct {
        const char *name, *skip;
        bool found;
        std::string path;
    } cases[] = {
        {"comp.lang.c", "-journal", true, d + "/comp.lang.c"},
        {"COMP.Lang.C", "-journal", true, d + "/comp.lang.c"},
        {"alt.test", "-journal", true, d + "/Alt.Test"},
        {"alt.test-journal", "-journal", false, d + "/alt.test-journal"},
        {"alt.test-journal", nullptr, true, d + "/Alt.Test-journal"},
        {"Alt.Test-journal", "-journal", true, d + "/Alt.Test-journal"},  // the exact name is never skipped
        {"misc.y-journal", "-journal", true, d + "/Misc.Y-JOURNAL"},     // the ending compares exactly
        {"absent", "-journal", false, d + "/absent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        EXPECT_EQ(FindFileNoCase(dir.path.c_str(), c.name, c.skip, &path), c.found);
        EXPECT_EQ(path, c.path);
    }
    std::string path;
    EXPECT_FALSE(FindFileNoCase((dir / "none").c_str(), "x", nullptr, &path));
    EXPECT_EQ(path, dir / "none" + "/x");
}

TEST(Files, RenameAndCurrentDirectory) {
    tTempDir dir;
    tInDir in(dir.path);
    ASSERT_TRUE(WriteWholeFile("a", "1"));
    ASSERT_TRUE(WriteWholeFile("b", "2"));
    EXPECT_EQ(FileRename("a", "b"), 0);  // replaces b
    EXPECT_EQ(ReadWholeFile("b"), "1");
    EXPECT_EQ(FileKindOf("a"), FILE_ABSENT);
    EXPECT_EQ(FileRename("a", "c"), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string cwd;
    ASSERT_EQ(DirectoryCurrent(&cwd), 0);
    EXPECT_EQ(FileKindOf((cwd + "/b").c_str()), FILE_REGULAR);
    EXPECT_EQ(cwd[0], '/');
}
