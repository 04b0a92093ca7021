// The run's key; see webkey.h.
#include "server/web/webkey.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "lib/html.h"

namespace {

constexpr int KEY_BYTES = 16;
char key[2 * KEY_BYTES + 1];
std::once_flag keyOnce;

void MakeKey() {
    unsigned char bytes[KEY_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The random source failed: the clock, the process and an address
        // still make a key no other run shares.
        unsigned long mix = (unsigned long)time(nullptr) ^ ((unsigned long)getpid() << 16) ^ (unsigned long)&mix;
        for (int i = 0; i < KEY_BYTES; i++) {
            mix = mix * 6364136223846793005UL + 1442695040888963407UL;
            bytes[i] = (unsigned char)(mix >> 56);
        }
    }
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < KEY_BYTES; i++) {
        key[2 * i] = digits[bytes[i] >> 4];
        key[2 * i + 1] = digits[bytes[i] & 15];
    }
    key[2 * KEY_BYTES] = '\0';
}

}  // namespace

void WebKeyNew() {
    std::call_once(keyOnce, [] {});  // a key drawn here is not drawn again at first use
    MakeKey();
    HtmlSetFormKey(key);
}

const char *WebKey() {
    std::call_once(keyOnce, MakeKey);
    return key;
}

int WebKeyStrip(char *query) {
    const char *mine = WebKey();
    size_t mineLength = strlen(mine);
    int state = WEB_KEY_NONE;
    char *field = query;
    while (*field) {
        char *end = strchr(field, '&');
        size_t length = end ? (size_t)(end - field) : strlen(field);
        if (length >= 4 && strncmp(field, "key=", 4) == 0) {
            const char *value = field + 4;
            size_t valueLength = length - 4;
            bool same = valueLength == mineLength && CRYPTO_memcmp(value, mine, mineLength) == 0;
            if (same) state = WEB_KEY_VALID;
            else if (state != WEB_KEY_VALID) state = WEB_KEY_WRONG;
            // The field goes with the "&" that follows it, or, when it is
            // the last one, with the "&" that precedes it.
            if (end) {
                memmove(field, end + 1, strlen(end + 1) + 1);
            } else {
                if (field > query) field--;
                *field = '\0';
            }
            continue;
        }
        if (!end) break;
        field = end + 1;
    }
    return state;
}
