// Base64 decoding (the RFC 2045 alphabet with "=" padding), for the Basic
// credentials of the web administration's Authorization header.
//
// Threading: reentrant; no state.
#pragma once

#include <cstddef>

// Decodes length characters of text into buffer (size bytes, not
// terminated). Carriage returns and line feeds are skipped wherever they
// stand. Returns the decoded length, or -1 with errno set to:
// ELIB_INPUT_UNDERFLOW when the input ends inside a group of four
// characters (or with padding that leaves less than one byte);
// ELIB_OUTPUT_OVERFLOW when the decoded bytes do not fit in size;
// ELIB_JUNK_AFTER_PADDING when anything but "=" or a line break follows the
// first "="; ELIB_ENCODED_CORRUPTED for a character outside the alphabet.
// What was written before a failure stays in buffer.
[[nodiscard]] int Base64Decode(const char *text, size_t length, unsigned char *buffer, size_t size);
