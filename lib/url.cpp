// URLs of upstream servers and proxies; see url.h.
#include "lib/url.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/diag.h"

// Indexed by scheme number: UrlParse tries the prefixes from index 1 on and stores the index, and
// UrlFormat and UrlParse read defaultPort from the same entry. Index 0 has an empty prefix and is
// used when no prefix matches.
const tUrlScheme urlSchemes[URL_SCHEME_COUNT] = {
    {"", 0},
    {"ftp://", 21},
    {"http://", 80},
    {"news://", 119},
    {"pop3://", 110},
    {"telnet://", 23},
    {"none", 0},
    {"ftpproxy://", 4666},
    {"sun://", 3666},
    {"socks5://", 1080},
    {"socks5b://", 1080},
    {"socks4://", 1080},
    {"socks4b://", 1080},
    {"https://", 443},
    {"tunnel://", 0},
    {"socks4a://", 1080},
    {"socks5h://", 1080},
    {"nntps://", 563},
};

// Includes the delimiters that IsDelimiter and PartEnd split on, so escaped login, password and
// host parts come back whole through UrlParse; '+' and '%' are escaped because UrlUnescape decodes
// them.
const char URL_PART_ESCAPES[] = "/:@, +%\"";
const char URL_QUERY_ESCAPES[] = " +%\"";

namespace {

bool IsDelimiter(char c) { return c == '/' || c == ':' || c == '@' || c == ','; }

// End of the part starting at p: the next delimiter or the terminating NUL.
const char *PartEnd(const char *p) {
    while (*p && !IsDelimiter(*p)) p++;
    return p;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decoded copy of [begin, end) in a fresh allocation, or null.
char *DecodePart(const char *begin, const char *end) {
    // First pass with a null buffer only counts the decoded bytes; the second fills the allocation
    // of that count plus its NUL.
    size_t n = UrlUnescape(nullptr, begin, (size_t)(end - begin));
    char *out = (char *)malloc(n + 1);
    if (out) UrlUnescape(out, begin, (size_t)(end - begin));
    return out;
}

// The decimal number at the start of [begin, end) as atoi reads it, without
// reading past end and clamped to the range of int.
int NumberOf(const char *begin, const char *end) {
    // At most 31 characters are copied, so a long run of digits cannot overflow the buffer;
    // strtoll stops at the first non-digit, so "8080/x" gives 8080 and "" gives 0.
    char digits[32];
    size_t n = (size_t)(end - begin);
    if (n >= sizeof digits) n = sizeof digits - 1;
    memcpy(digits, begin, n);
    digits[n] = '\0';
    long long value = strtoll(digits, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

// Frees whatever parts were already decoded and zeroes url, so on failure the caller owns nothing.
const char *ParseFail(tUrl *url, int code) {
    UrlRelease(url);
    SockFail(code);
    return nullptr;
}

// Appends text to buffer at *pos; false when it (with the NUL) does not fit.
bool Append(char *buffer, size_t length, size_t *pos, const char *text) {
    size_t n = strlen(text);
    // *pos is left unchanged on failure, and the buffer always ends in a NUL after success.
    if (*pos + n + 1 > length) return false;
    memcpy(buffer + *pos, text, n + 1);
    *pos += n;
    return true;
}

bool AppendEscaped(char *buffer, size_t length, size_t *pos, const char *text) {
    // With no room left, UrlEscape would be given a length of 0, so this fails first.
    if (*pos >= length) return false;
    int n = UrlEscape(buffer + *pos, length - *pos, text, URL_PART_ESCAPES);
    if (n < 0) return false;
    *pos += (size_t)n;
    return true;
}

}  // namespace

const char *UrlParse(const char *text, tUrl *url) {
    memset(url, 0, sizeof *url);
    const char *p = text;
    // Index 0 is skipped since its empty prefix matches anything; the memset has already set
    // scheme 0 for text without a known prefix.
    for (int i = 1; i < URL_SCHEME_COUNT; i++) {
        size_t n = strlen(urlSchemes[i].prefix);
        if (strncmp(p, urlSchemes[i].prefix, n) == 0) {
            url->scheme = i;
            p += n;
            break;
        }
    }

    const char *groupBegin = nullptr, *groupEnd = nullptr;
    const char *portBegin = nullptr, *portEnd = nullptr;
    const char *hostBegin = p, *hostEnd = p;
    const char *loginBegin = nullptr, *loginEnd = nullptr;
    const char *passBegin = nullptr, *passEnd = nullptr;
    const char *after = p;

    // The "none" form carries no host, login or port, only an optional ",group" right after the
    // prefix.
    if (url->scheme == URL_NO_PROXY) {
        hostEnd = hostBegin = nullptr;
        if (*p == ',') {
            groupBegin = p + 1;
            groupEnd = PartEnd(groupBegin);
            after = groupEnd;
        }
    } else {
        const char *first = PartEnd(p);
        const char *second = nullptr;
        if (*first == ':') second = PartEnd(first + 1);
        // A login is present only when the first part ends in '@' ("u@h") or the part after a
        // colon does ("u:p@h"); in "h:8080" the second part ends at the NUL, so h is the host and
        // 8080 the port.
        if (*first == '@' || (second && *second == '@')) {
            loginBegin = p;
            loginEnd = first;
            if (second) {
                passBegin = first + 1;
                passEnd = second;
                hostBegin = second + 1;
            } else {
                hostBegin = first + 1;
            }
        }
        // Brackets count only when a ']' follows somewhere; "[::1]:8080" gives host "::1", port
        // 8080, and parsing resumes after the ']'.
        if (*hostBegin == '[' && strchr(hostBegin, ']')) {
            // An IPv6 literal in brackets: its colons are not delimiters.
            const char *close = strchr(hostBegin, ']');
            after = close + 1;
            hostBegin++;
            hostEnd = close;
        } else {
            hostEnd = PartEnd(hostBegin);
            after = hostEnd;
        }
        if (*after == ':') {
            portBegin = after + 1;
            portEnd = PartEnd(portBegin);
            after = portEnd;
        }
        if (*after == ',') {
            groupBegin = after + 1;
            groupEnd = PartEnd(groupBegin);
            after = groupEnd;
        }
    }

    if (loginBegin && !(url->login = DecodePart(loginBegin, loginEnd)))
        return ParseFail(url, ESOCK_OUT_OF_MEMORY);
    if (passBegin && !(url->password = DecodePart(passBegin, passEnd)))
        return ParseFail(url, ESOCK_OUT_OF_MEMORY);
    if (hostBegin && hostEnd > hostBegin && !(url->host = DecodePart(hostBegin, hostEnd)))
        return ParseFail(url, ESOCK_OUT_OF_MEMORY);
    if (url->host && url->host[0] == '\0') {  // "%00": no host either
        free(url->host);
        url->host = nullptr;
    }
    if (portBegin) {
        url->port = NumberOf(portBegin, portEnd);
        // A port above 65535 would silently become another port.
        if (url->port <= 0 || url->port > 65535) return ParseFail(url, ESOCK_BAD_URL_PORT);
    } else {
        url->port = urlSchemes[url->scheme].defaultPort;
    }
    if (groupBegin) {
        url->proxyGroup = NumberOf(groupBegin, groupEnd);
        if (url->proxyGroup < 0) return ParseFail(url, ESOCK_BAD_URL_PROXY_ID);
    }
    // Points at the first character not parsed, such as the '/' of a following path, for the
    // caller to continue from.
    return after;
}

int UrlFormat(const tUrl *url, char *buffer, size_t length, int implicitScheme, int withoutSecrets) {
    size_t pos = 0;
    if (length == 0) return SockFail(ESOCK_BUFFER_OVERFLOW);
    buffer[0] = '\0';
    // A scheme outside the table is written as scheme 0, whose prefix is empty.
    int scheme = url->scheme >= 0 && url->scheme < URL_SCHEME_COUNT ? url->scheme : 0;
    bool ok = true;
    // The caller's implicitScheme is left out, so a URL formatted with its own scheme as implicit
    // starts at the login or host.
    if (scheme != implicitScheme) ok = Append(buffer, length, &pos, urlSchemes[scheme].prefix);
    if (ok && url->login) {
        ok = AppendEscaped(buffer, length, &pos, url->login);
        if (ok && url->password && !withoutSecrets)
            ok = Append(buffer, length, &pos, ":") && AppendEscaped(buffer, length, &pos, url->password);
        if (ok) ok = Append(buffer, length, &pos, "@");
    }
    if (ok && url->host) {
        // A host containing ':' is written inside brackets and without escaping, since escaping
        // would turn its colons into "%3a".
        if (strchr(url->host, ':'))  // an IPv6 literal, written in brackets
            ok = Append(buffer, length, &pos, "[") && Append(buffer, length, &pos, url->host) &&
                 Append(buffer, length, &pos, "]");
        else
            ok = AppendEscaped(buffer, length, &pos, url->host);
    }
    // 16 bytes hold ":" or "," with any int and the NUL.
    char number[16];
    if (ok && url->port != urlSchemes[scheme].defaultPort) {
        snprintf(number, sizeof number, ":%d", url->port);
        ok = Append(buffer, length, &pos, number);
    }
    // withoutSecrets also drops the proxy group, not just the password.
    if (ok && url->proxyGroup != 0 && !withoutSecrets) {
        snprintf(number, sizeof number, ",%d", url->proxyGroup);
        ok = Append(buffer, length, &pos, number);
    }
    if (!ok) return SockFail(ESOCK_BUFFER_OVERFLOW);
    return (int)pos;
}

void UrlRelease(tUrl *url) {
    if (!url) return;
    free(url->login);
    free(url->password);
    free(url->host);
    // Zeroing leaves the pointers null, so a second release frees nothing.
    memset(url, 0, sizeof *url);
}

// Escapes in lowercase hex and returns the length without the NUL. For example "a b" with a space
// in set gives "a%20b", 5 characters, which needs a length of at least 6.
int UrlEscape(char *buffer, size_t length, const char *text, const char *set) {
    size_t pos = 0;
    for (const char *p = text; *p; p++) {
        bool escape = strchr(set, *p) != nullptr;
        size_t need = escape ? 3 : 1;
        // Reserves room for the NUL at each step, so on overflow the buffer holds the prefix
        // written so far and -1 is returned.
        if (pos + need + 1 > length) return SockFail(ESOCK_BUFFER_OVERFLOW);
        if (escape) {
            snprintf(buffer + pos, 4, "%%%02x", (unsigned char)*p);
        } else {
            buffer[pos] = *p;
        }
        pos += need;
    }
    if (pos + 1 > length) return SockFail(ESOCK_BUFFER_OVERFLOW);
    buffer[pos] = '\0';
    return (int)pos;
}

// With a null buffer only the decoded length is counted; that length is never more than length,
// and the buffer must hold it plus the NUL.
size_t UrlUnescape(char *buffer, const char *text, size_t length) {
    size_t out = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // "%41" decodes to one byte from both digits; "%4" at the end decodes from the single
            // digit; a '%' with no hex digit after it is kept as is.
            int high = i + 1 < length ? HexValue(text[i + 1]) : -1;
            if (high >= 0) {
                int low = i + 2 < length ? HexValue(text[i + 2]) : -1;
                if (low >= 0) {
                    c = (char)(high * 16 + low);
                    i += 2;
                } else {
                    c = (char)high;
                    i += 1;
                }
            }
        }
        if (buffer) buffer[out] = c;
        out++;
    }
    if (buffer) buffer[out] = '\0';
    return out;
}
