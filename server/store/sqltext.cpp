/*
 * Builds statement text with SQLite's formatter (so %Q quotes) and frees it with sqlite3_free on
 * destruction.
 */
#include "server/store/sqltext.h"

#include <sqlite3.h>

tSqlText::tSqlText(const char *format, ...) {
    va_list args;
    va_start(args, format);
    text = sqlite3_vmprintf(format, args);
    va_end(args);
}

tSqlText::~tSqlText() { sqlite3_free(text); }
