/*
 * Keeps the per-server statistics records of one "serverDynamic" ini section as heap records,
 * loading them from a file and writing them back. ServDynaLoad binds the section tables, rejects
 * an oversized or binary file through ServersFileCheck, loads the records and then saves the file
 * at once. The loaded flag gates counting, appending and saving, so records never read from the
 * file are never written to it. Records are looked up by the pair of server id and added date, and
 * a missing one is appended. Saves are serialized by saveLock.
 */
#include "server/upstream/servdyna.h"

#include "lib/files.h"
#include "server/upstream/inirecords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The heap-record template needs a release function for each record, and this record type needs no
// extra step here, so this one does nothing.
void ReleaseDynamic(tServerDynamic *) {}

typedef tHeapRecords<tServerDynamic, ReleaseDynamic> tDynRecords;

// Builds an entry whose key is the field's own name, typed as an integer, with a default of 0;
// DYN_LL does the same for 64-bit counters.
#define DYN_INT(name) {#name, &iniTypeInteger, INI_FIELD(tServerDynamic, name), IniDefInt(0)}
#define DYN_LL(name) {#name, &iniTypeLongLong, INI_FIELD(tServerDynamic, name), IniDefInt(0)}

// Maps each key of a "serverDynamic" section to a field of tServerDynamic; the all-null entry ends
// the table.
const tIniEntry dynamicEntries[] = {
    {"url", &iniTypeString, INI_FIELD(tServerDynamic, url), IniDefText(nullptr)},
    DYN_INT(id),
    DYN_INT(addedDateSecs),
    DYN_INT(okResolves),
    DYN_INT(okResolveLastTime),
    DYN_INT(okResolvesSinceLastFailed),
    DYN_INT(failedResolves),
    DYN_INT(failedResolvesSinceLastOk),
    DYN_INT(okTcpConnects),
    DYN_INT(failedTcpConnects),
    DYN_INT(okPings),
    DYN_INT(failedPings),
    DYN_INT(okNntpConnects),
    DYN_INT(failedNntpConnects),
    DYN_INT(connectFirstFailedAfterLastOk),
    {"okBanners", &iniTypeStringArray, INI_FIELD(tServerDynamic, okBanners), IniDefList(nullptr)},
    {"failedBanners", &iniTypeStringArray, INI_FIELD(tServerDynamic, failedBanners), IniDefList(nullptr)},
    {"ipAddr", &iniTypeIpAddress, INI_FIELD(tServerDynamic, ipAddr), IniDefInt(0)},
    DYN_INT(lastExploreTime),
    {"lastExploreDiag", &iniTypeDiagnostic, INI_FIELD(tServerDynamic, lastExploreDiag), IniDefInt(E_NONE)},
    DYN_INT(lastOkExploreTime),
    DYN_INT(lastFailedExploreTime),
    {"lastFailedExploreDiag", &iniTypeDiagnostic, INI_FIELD(tServerDynamic, lastFailedExploreDiag),
     IniDefInt(E_NONE)},
    DYN_INT(okExplores),
    DYN_INT(failedExplores),
    DYN_INT(articlesGot),
    DYN_LL(articleBytesGot),
    DYN_LL(bytesSent),
    DYN_LL(bytesReceived),
    DYN_LL(maxBytesSent),
    DYN_LL(maxBytesReceived),
    DYN_INT(maxArticlesGot),
    DYN_INT(okNumberRetrievals),
    DYN_INT(failedNumberRetrievals),
    DYN_INT(okMsgIdRetrievals),
    DYN_INT(failedMsgIdRetrievals),
    DYN_INT(okAttemptMsgIdRetrievals),
    DYN_INT(failedAttemptMsgIdRetrievals),
    DYN_INT(okZombieRetrievals),
    DYN_INT(failedZombieRetrievals),
    DYN_INT(okBlindRetrievals),
    DYN_INT(failedBlindRetrievals),
    DYN_INT(lastGroupYesScanTime),
    {nullptr, nullptr, 0, 0},
};

#undef DYN_INT
#undef DYN_LL

// Binds the single section to heap-record ops stored in dyna, so each occurrence of the section in
// the file becomes one tServerDynamic record. The second, all-null section ends the list.
// storeDefaults is 0 here, while servers.ini sets it to 1.
void SetUpTables(tServDyna *dyna, const char *path) {
    dyna->ops = tDynRecords::Ops();
    dyna->sections[0] = {"serverDynamic", dynamicEntries, &dyna->ops};
    dyna->sections[1] = {nullptr, nullptr, nullptr};
    dyna->iniFile.name = path;
    dyna->iniFile.sections = dyna->sections;
    dyna->iniFile.sectionResolver = nullptr;
    dyna->iniFile.storeDefaults = 0;
}

}  // namespace

// Returns 0 when the file cannot be stat'd or opened, which leaves a missing file for the loader
// to report. Returns -1, after a message, when the file is larger than SERVERS_FILE_MAX_BYTES or
// when any 64 KiB chunk holds a NUL byte. For example, a NUL at byte 70000 is caught in the second
// chunk, and reading stops there.
int ServersFileCheck(const char *path, tLog *log) {
    tFileInfo info;
    if (FileStat(path, &info) != 0) return 0;
    if (info.size > SERVERS_FILE_MAX_BYTES) {
        LogMessage(log, "Could not read the %s file: it is larger than %ld bytes.\n", path, SERVERS_FILE_MAX_BYTES);
        return -1;
    }
    FILE *file = FileOpen(path, "rb");
    if (!file) return 0;
    char buf[65536];
    size_t n;
    bool binary = false;
    while (!binary && (n = fread(buf, 1, sizeof buf, file)) > 0) binary = memchr(buf, '\0', n) != nullptr;
    fclose(file);
    if (!binary) return 0;
    LogMessage(log, "Could not read the %s file: it holds binary data.\n", path);
    return -1;
}

// Returns 0 before a load, so loops such as ServDynaFind see no records.
int ServDynaCount(const tServDyna *dyna) {
    return dyna->loaded ? tDynRecords::Count(&dyna->sections[0]) : 0;
}

// Does no bounds check, so index must be below ServDynaCount.
tServerDynamic *ServDynaAt(const tServDyna *dyna, int index) {
    return tDynRecords::At(&dyna->sections[0], index);
}

// Releases records from an earlier load first. A failed file check or IniLoad returns
// E_FILE_MISSING with loaded still 0. After a good load the file is written back straight away; if
// that write fails, the records are released again and the save's error is returned.
tDiag ServDynaLoad(tServDyna *dyna, tLog *log, const char *path) {
    if (dyna->loaded) ServDynaRelease(dyna);
    SetUpTables(dyna, path);
    if (ServersFileCheck(path, log) != 0) return E_FILE_MISSING;
    if (IniLoad(&dyna->iniFile, log, 0) != 0) return E_FILE_MISSING;
    dyna->loaded = 1;
    tDiag rc = ServDynaSave(dyna, log);
    if (rc != E_OK) ServDynaRelease(dyna);
    return rc;
}

// Linear search in which both id and addedDateSecs must match, so a server that reuses an id but
// has a different added date gets a record of its own.
tServerDynamic *ServDynaFind(const tServDyna *dyna, int32_t id, int32_t addedDateSecs) {
    for (int i = 0; i < ServDynaCount(dyna); i++) {
        tServerDynamic *d = ServDynaAt(dyna, i);
        if (d->id == id && d->addedDateSecs == addedDateSecs) return d;
    }
    return nullptr;
}

// Also fails, with errno set to ELIB_OUT_OF_MEMORY, when nothing is loaded. Only id and
// addedDateSecs are set here.
tServerDynamic *ServDynaAppend(tServDyna *dyna, int32_t id, int32_t addedDateSecs) {
    void *instance = nullptr;
    if (!dyna->loaded || tDynRecords::New(&dyna->sections[0], &instance) != 0) {
        errno = ELIB_OUT_OF_MEMORY;
        return nullptr;
    }
    tServerDynamic *d = static_cast<tServerDynamic *>(instance);
    d->id = id;
    d->addedDateSecs = addedDateSecs;
    return d;
}

// The lock keeps two concurrent saves from writing the file at the same time. A failed write is
// logged and returns E_SERVERS_INI_SAVE.
tDiag ServDynaSave(tServDyna *dyna, tLog *log) {
    std::lock_guard<std::mutex> guard(dyna->saveLock);
    // Never write the file from records that were not read from it.
    if (!dyna->loaded) return E_OK;
    int rc = IniWrite(&dyna->iniFile);
    if (rc == 0) return E_OK;
    LogMessage(log, "Could not save etc/servdyna.ini: %s.\n", IniErrorText(rc));
    return E_SERVERS_INI_SAVE;
}

// Does nothing when not loaded, so calling it twice is harmless.
void ServDynaRelease(tServDyna *dyna) {
    if (!dyna->loaded) return;
    IniRelease(&dyna->iniFile);
    dyna->loaded = 0;
}
