#include "lib/html.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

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
        const char *entity = c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : nullptr;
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

const char *HtmlNonEmpty(const char *text, int html) {
    if (!html) return text ? text : "";
    if (!text || !*text || strcmp(text, " ") == 0) return "&nbsp;";
    return text;
}

namespace {

// The texts are built under the lock when the key is set; the pointers the
// readers get stay valid, and a key set again unchanged leaves them as they
// are. A different key is set only while no page is produced (a new run).
struct tFormKey {
    std::mutex lock;
    char field[128] = "";
    char query[96] = "";
};
tFormKey formKey;

}  // namespace

void HtmlSetFormKey(const char *key) {
    std::lock_guard<std::mutex> guard(formKey.lock);
    if (!key || !*key || strlen(key) > 64) {
        formKey.field[0] = formKey.query[0] = '\0';
        return;
    }
    char query[sizeof formKey.query];
    snprintf(query, sizeof query, "&key=%s", key);
    if (strcmp(query, formKey.query) == 0) return;  // the same key again: the texts in use stay untouched
    snprintf(formKey.field, sizeof formKey.field, "<input type=hidden name=key value=%s>", key);
    snprintf(formKey.query, sizeof formKey.query, "&key=%s", key);
}

const char *HtmlKeyField() {
    std::lock_guard<std::mutex> guard(formKey.lock);
    return formKey.field;
}

const char *HtmlKeyQuery() {
    std::lock_guard<std::mutex> guard(formKey.lock);
    return formKey.query;
}
