#include "server/maint/maintout.h"

#include "lib/sendlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

tDiag MaintRaw(tMaintOut *out, const char *text, bool logIt) {
    if (logIt) LogMessage(out->log, "%s", text);
    if (out->output < 0 || out->failed) return out->failed;
    if (SendAndLog(out->output, text, nullptr) < 0) {
        out->failed = E_CLIENT_DISCONNECTED;
        LogMessage(out->log, "Client closed connection.\n");
    }
    return out->failed;
}

tDiag MaintSay(tMaintOut *out, const char *text) {
    LogMessage(out->log, "%s", text);
    if (out->output < 0 || out->failed) return out->failed;
    size_t length = strlen(text);
    bool ended = length > 0 && text[length - 1] == '\n';
    if (ended) length--;
    if (ended && length > 0 && text[length - 1] == '\r') length--;
    std::string body(text, length);
    std::string line = out->html ? HtmlEscape(body.c_str()) : body;
    if (ended) line += out->html ? "<br>\r\n" : "\r\n";
    return MaintRaw(out, line.c_str());
}

tDiag MaintSayF(tMaintOut *out, const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return out->failed;
    if (n >= (int)sizeof text) {  // cut, but still one line
        text[sizeof text - 2] = '\n';
        text[sizeof text - 1] = '\0';
    }
    return MaintSay(out, text);
}
