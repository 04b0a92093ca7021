#include "lib/html.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The entity that stands for c on a page, or null when c stands for itself.
const char *Entity(unsigned char c) {
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    default: return nullptr;
    }
}

// Appends item when it leaves a byte free besides the NUL.
bool Put(char *dst, int len, int *pos, const char *item, int itemLen) {
    if (*pos + itemLen + 1 >= len) return false;
    memcpy(dst + *pos, item, (size_t)itemLen);
    *pos += itemLen;
    return true;
}

}  // namespace

int HtmlText(char *dst, int len, const char *text, int atBreak, int wrap) {
    if (len <= 0) return 0;
    int pos = 0;
    int run = 0;
    for (const char *p = text; p && *p; p++) {
        unsigned char c = (unsigned char)*p;
        const char *entity = Entity(c);
        if (entity) {
            if (!Put(dst, len, &pos, entity, (int)strlen(entity))) break;
            run++;
        } else if (atBreak && c == '@') {
            if (!Put(dst, len, &pos, " @ ", 3)) break;
            run = 0;
        } else if (isspace(c)) {
            if (!Put(dst, len, &pos, p, 1)) break;
            run = 0;
        } else {
            if (wrap > 0 && run > wrap) {
                if (!Put(dst, len, &pos, " ", 1)) break;
                run = 0;
            } else {
                run++;
            }
            if (!Put(dst, len, &pos, p, 1)) break;
        }
    }
    dst[pos] = '\0';
    return pos;
}

std::string HtmlEscape(const char *text) {
    std::string escaped;
    for (const char *p = text ? text : ""; *p; p++) {
        const char *entity = Entity((unsigned char)*p);
        if (entity) escaped += entity;
        else escaped += *p;
    }
    return escaped;
}

const char *HtmlNonEmpty(const char *text, int html) {
    if (!html) return text ? text : "";
    if (!text || !*text || strcmp(text, " ") == 0) return "&nbsp;";
    return text;
}

namespace {

// "<input ...>" and "&key=..." of the current key, or empty. They change only
// at the start of a run, before any page is produced, so the pointers the
// producers get need no lock.
char keyField[128] = "";
char keyQuery[96] = "";

}  // namespace

void HtmlSetFormKey(const char *key) {
    keyField[0] = keyQuery[0] = '\0';
    if (!key || !*key || strlen(key) > 64) return;
    snprintf(keyField, sizeof keyField, "<input type=hidden name=key value=%s>", key);
    snprintf(keyQuery, sizeof keyQuery, "&key=%s", key);
}

const char *HtmlKeyField() { return keyField; }

const char *HtmlKeyQuery() { return keyQuery; }
