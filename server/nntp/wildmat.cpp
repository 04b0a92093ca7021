// Wildmats of readers' commands.
#include "server/nntp/wildmat.h"

#include <cstring>

namespace {

// Matches a set starting after its "[" against c. *end receives the text
// after the closing "]"; false with *end null when the set is not closed.
bool SetMatches(const char *set, char c, const char **end) {
    bool negate = *set == '^' || *set == '!';
    if (negate) set++;
    bool found = false;
    bool first = true;
    while (*set && (first || *set != ']')) {
        first = false;
        char low = *set;
        char high = low;
        if (set[1] == '-' && set[2] && set[2] != ']') {
            high = set[2];
            set += 3;
        } else {
            set++;
        }
        if ((unsigned char)c >= (unsigned char)low && (unsigned char)c <= (unsigned char)high) found = true;
    }
    if (*set != ']') {
        *end = nullptr;
        return false;
    }
    *end = set + 1;
    return found != negate;
}

// One pattern of length n against the whole name; "*" by backtracking to
// the last star only (linear in practice, bounded by name × pattern).
bool PatternMatch(const char *name, const char *pattern, size_t n) {
    const char *p = pattern;
    const char *end = pattern + n;
    const char *starP = nullptr;
    const char *starName = nullptr;
    while (*name) {
        if (p < end && *p == '*') {
            starP = ++p;
            starName = name;
            continue;
        }
        if (p < end) {
            const char *next = p + 1;
            bool ok;
            if (*p == '?') {
                ok = true;
            } else if (*p == '[') {
                ok = SetMatches(p + 1, *name, &next);
                if (!next || next > end) return false;
            } else {
                ok = *p == *name;
            }
            if (ok) {
                p = next;
                name++;
                continue;
            }
        }
        if (!starP) return false;
        p = starP;
        name = ++starName;
    }
    while (p < end && *p == '*') p++;
    return p == end;
}

}  // namespace

bool WildmatMatch(const char *name, const char *wildmat) {
    bool result = false;
    const char *element = wildmat;
    for (;;) {
        const char *comma = strchr(element, ',');
        size_t n = comma ? (size_t)(comma - element) : strlen(element);
        bool negative = n > 0 && *element == '!';
        const char *pattern = negative ? element + 1 : element;
        size_t length = negative ? n - 1 : n;
        if (PatternMatch(name, pattern, length)) result = !negative;
        if (!comma) break;
        element = comma + 1;
    }
    return result;
}

bool WildmatIsList(const char *wildmat) { return strchr(wildmat, ',') || wildmat[0] == '!'; }
