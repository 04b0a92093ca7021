// The pseudo-group "async" as readers see it: the articles that
// asynchronous retrieval has finished ("async/<handle>.ok") or that were
// deleted meanwhile ("async/<handle>.del"), numbered by their handles.
//
// Design: nothing is kept in memory; every answer walks the directory
// "async" and reads the hexadecimal handle of each such file name (0 is
// ignored). The answers give the count and the lowest and highest handle
// (lowest 1 and highest 0 when there is none), in decimal.
//
// Threading: reentrant; the files belong to asynchronous retrieval.
#pragma once

struct tLog;

// The forms of the pseudo-group's answer.
enum {
    ASYNC_FORM_LIST,        // "async %ld %ld y" (highest, lowest)
    ASYNC_FORM_GROUP,       // "211 %d %ld %ld async selected" (count, lowest, highest)
    ASYNC_FORM_LISTGROUP,   // the GROUP line, "%ld" per handle, "."
    ASYNC_FORM_XGTITLE,     // "async\tMergator async group"
    ASYNC_FORM_WEB_TABLE,   // a row of the web table of active groups
    ASYNC_FORM_WEB_SHORT,   // a line of the web list of all groups
};

// The handles of the pseudo-group's articles.
struct tAsyncGroupSummary {
    int count;
    long lowest;   // 1 when there is none
    long highest;  // 0 when there is none
};

// Reads the summary from the directory "async" (a missing directory is an
// empty pseudo-group).
void AsyncGroupSummary(tAsyncGroupSummary *summary);

// Sends the pseudo-group's answer in the given form on socket (-1: log only)
// with SendAndLog. Returns 0, or -1 when a send failed.
int AsyncGroupAnswer(int socket, int form, tLog *log);

struct tAsyncQueue;

// Delivers article handle of the pseudo-group (ARTCMD_* command) on socket:
// the status line, then (but for STAT) the file's lines dot-stuffed, without
// "Path:" and "Xref:" header lines when dropPathAndXref, and ".". A complete
// ARTICLE has its file removed deferredDeletion seconds later (a task
// "dferdel"; a pending one of the same handle is cancelled first, so that
// a second ARTICLE in the meantime still finds it). Returns 0, or -1 when
// sending failed.
int AsyncDeliver(int socket, long handle, tLog *log, int commandIndex, int dropPathAndXref);

// Writes the listing lines of every article of the pseudo-group for the
// header (OVH_*), restricted to values matching pattern when given. Returns
// E_OK, E_OUT_OF_FILES when a file exists but cannot be opened (the caller
// must then end the client's connection instead of the final "."), or
// E_CLIENT_DISCONNECTED.
int AsyncOverview(int socket, tLog *log, int headerIndex, const char *pattern);

// Connects the reader's hooks (scheduling, delivery, listing) to queue; null
// disconnects them.
void AsyncGroupConnect(tAsyncQueue *queue);
