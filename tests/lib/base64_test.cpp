#include "lib/base64.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/diag.h"

namespace {

struct tCase {
    const char *text;
    size_t size;          // room given for the output
    const char *decoded;  // null when decoding fails
    int error;            // errno on failure
};

const tCase kCases[] = {
    // The RFC 4648 vectors: no padding, one and two "=".
    {"", 16, "", 0},
    {"Zg==", 16, "f", 0},
    {"Zm8=", 16, "fo", 0},
    {"Zm9v", 16, "foo", 0},
    {"Zm9vYg==", 16, "foob", 0},
    {"Zm9vYmE=", 16, "fooba", 0},
    {"Zm9vYmFy", 16, "foobar", 0},
    // Both ends of the alphabet and a Basic credential.
    {"+/+/", 16, "\xfb\xff\xbf", 0},
    {"YWRtaW46c2VjcmV0", 32, "admin:secret", 0},
    // Line breaks are skipped wherever they stand.
    {"Zm9v\r\nYmFy\r\n", 16, "foobar", 0},
    {"Z\nm\r9\nv", 16, "foo", 0},
    {"Zg=\r\n=", 16, "f", 0},
    // The output limit: exactly enough, one byte short, none at all.
    {"Zm9vYmFy", 6, "foobar", 0},
    {"Zm9vYmFy", 5, nullptr, ELIB_OUTPUT_OVERFLOW},
    {"Zm8=", 1, nullptr, ELIB_OUTPUT_OVERFLOW},
    {"Zg==", 0, nullptr, ELIB_OUTPUT_OVERFLOW},
    // The input ends inside a group, or padding leaves less than one byte.
    {"Zm9", 16, nullptr, ELIB_INPUT_UNDERFLOW},
    {"Zg=", 16, nullptr, ELIB_INPUT_UNDERFLOW},
    {"Z===", 16, nullptr, ELIB_INPUT_UNDERFLOW},
    {"====", 16, nullptr, ELIB_INPUT_UNDERFLOW},
    {"Zm9vY", 16, nullptr, ELIB_INPUT_UNDERFLOW},
    // Anything after the padding.
    {"Zg==Zg==", 16, nullptr, ELIB_JUNK_AFTER_PADDING},
    {"Zm8=x", 16, nullptr, ELIB_JUNK_AFTER_PADDING},
    {"Zg===", 16, nullptr, ELIB_JUNK_AFTER_PADDING},
    // Characters outside the alphabet.
    {"Zm9v YmFy", 16, nullptr, ELIB_ENCODED_CORRUPTED},
    {"Zm9-", 16, nullptr, ELIB_ENCODED_CORRUPTED},
    {"Zm\x80v", 16, nullptr, ELIB_ENCODED_CORRUPTED},
};

TEST(Base64, DecodesOrNamesTheFault) {
    for (const tCase &c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
        unsigned char buffer[33];
        memset(buffer, 0xEE, sizeof buffer);
        errno = 0;
        int n = Base64Decode(c.text, strlen(c.text), buffer, c.size);
        if (c.decoded) {
            ASSERT_EQ(n, (int)strlen(c.decoded));
            EXPECT_EQ(std::string((char *)buffer, (size_t)n), c.decoded);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, c.error) << LibErrorText(errno);
        }
        // Nothing is written beyond the room given.
        EXPECT_EQ(buffer[c.size], 0xEE);
    }
}

TEST(Base64, DecodesOnlyTheGivenLength) {
    unsigned char buffer[8];
    EXPECT_EQ(Base64Decode("Zm9vYmFy", 4, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string((char *)buffer, 3), "foo");
}

TEST(Base64, ErrorsHaveTheirTexts) {
    EXPECT_STREQ(LibErrorText(ELIB_INPUT_UNDERFLOW), "Input buffer underflow");
    EXPECT_STREQ(LibErrorText(ELIB_OUTPUT_OVERFLOW), "Output buffer overflow");
    EXPECT_STREQ(LibErrorText(ELIB_JUNK_AFTER_PADDING), "Junk chars after padding");
    EXPECT_STREQ(LibErrorText(ELIB_ENCODED_CORRUPTED), "Encoded data corrupted");
}

}  // namespace
