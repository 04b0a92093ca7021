#include "lib/base64.h"

#include <cerrno>

#include "lib/diag.h"

namespace {

// The value of an alphabet character, -1 for any other.
int Sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int Fail(int code) {
    errno = code;
    return -1;
}

}  // namespace

int Base64Decode(const char *text, size_t length, unsigned char *buffer, size_t size) {
    size_t out = 0;
    unsigned bits = 0;   // the sextets of the current group
    int held = 0;        // how many of them
    int padding = 0;     // "=" seen so far
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding completes a group of which two or three sextets came.
            if (held + padding < 2) return Fail(ELIB_INPUT_UNDERFLOW);
            if (held + padding == 4) return Fail(ELIB_JUNK_AFTER_PADDING);
            padding++;
            continue;
        }
        if (padding) return Fail(ELIB_JUNK_AFTER_PADDING);
        int value = Sextet(c);
        if (value < 0) return Fail(ELIB_ENCODED_CORRUPTED);
        bits = bits << 6 | (unsigned)value;
        if (++held < 4) continue;
        if (size - out < 3) return Fail(ELIB_OUTPUT_OVERFLOW);
        buffer[out++] = (unsigned char)(bits >> 16);
        buffer[out++] = (unsigned char)(bits >> 8);
        buffer[out++] = (unsigned char)bits;
        bits = 0;
        held = 0;
    }
    if (held + padding != 0 && held + padding != 4) return Fail(ELIB_INPUT_UNDERFLOW);
    if (held == 0) return (int)out;
    // A padded group: two sextets give one byte, three give two.
    bits <<= 6 * (4 - held);
    size_t bytes = (size_t)held - 1;
    if (size - out < bytes) return Fail(ELIB_OUTPUT_OVERFLOW);
    buffer[out++] = (unsigned char)(bits >> 16);
    if (bytes == 2) buffer[out++] = (unsigned char)(bits >> 8);
    return (int)out;
}
