// The output of a maintenance operation: every message goes to the journal
// and, when there is one, to the reader's socket, in text or HTML form.
//
// Messages are plain text. On an HTML output each line is sent with its text
// escaped ("&", "<", ">" and '"'), since group names, subjects and senders
// come from Usenet or from a reader, and is followed by "<br>"; markup of the
// operation itself is sent with MaintRaw. Lines end in "\r\n" on the output.
//
// Threading: a tMaintOut belongs to the operation's thread.
#pragma once

#include "lib/diag.h"
#include "lib/html.h"
#include "lib/log.h"

#include <string>

struct tMaintOut {
    tLog *log = nullptr;
    int output = -1;    // a socket, or -1: the journal only
    bool html = false;
    tDiag failed = 0;   // E_CLIENT_DISCONNECTED once a write to output failed
};

// Writes one message line (ending in "\n" or "\r\n"; a text without an end
// is written as it is): to the journal, and to the output as described
// above. Returns out->failed.
tDiag MaintSay(tMaintOut *out, const char *text);
tDiag MaintSayF(tMaintOut *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Sends text to the output unchanged (markup, or text lines that are also
// given to the journal when logIt). Returns out->failed.
tDiag MaintRaw(tMaintOut *out, const char *text, bool logIt = false);
