#include "server/main/migration.h"

#include "lib/diag.h"
#include "lib/files.h"
#include "server/main/exitcodes.h"
#include "server/main/workdir.h"
#include "server/store/legacy.h"
#include "server/store/migrate.h"

#include <cstdio>

namespace {

// Removes the files and directories of the older layout after a successful
// migration. Returns 0, or EXIT_MIGRATION_FAILED when some remain.
int DestroyOldLayout() {
    printf("Destroying old files and directories.\n");
    for (const char *file : {"etc/scheduld", "etc/done", "etc/hidden", "etc/retrievd", "etc/groups",
                             "etc/popular.ini"}) {
        if (FileKindOf(file) != FILE_DIRECTORY) (void)FileRemove(file);
    }
    for (const char *dir : {"dataset2", "index", "update", "newsrc2"}) {
        DeleteFilesOf(dir);
        if (FileKindOf(dir) == FILE_DIRECTORY) (void)DirectoryRemove(dir);
    }
    if (OldLayoutPresent()) {
        printf("Could not delete some old files or directories.\n");
        return EXIT_MIGRATION_FAILED;
    }
    return 0;
}

}  // namespace

int MigrationConvert(tLog *journal) {
    tLegacyStores stores;
    tDiag diag = LegacyLoad(&stores, journal);
    if (diag == E_OK) diag = MigrateStores(&stores, journal);
    if (diag != E_OK) {
        LogMessage(journal, "Migration stopped: %s.\n", DiagText(diag));
        return EXIT_MIGRATION_FAILED;
    }
    return 0;
}

int MigrationFinish(int code, int deleteOld) {
    if (code != 0) return code;
    if (deleteOld) code = DestroyOldLayout();
    if (code == 0) {
        printf("Migration performed successfully.\n");
        if (deleteOld) printf("You can now start the current version of Mergator.\n");
        else
            printf("You will need to delete old files and directories by hand,\n"
                   "or to re-run MgMigrat with the -D option,\n"
                   "before starting the current version of Mergator.\n");
    }
    return code;
}
