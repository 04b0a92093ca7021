// The wildmats of readers' commands (LIST ACTIVE, LIST NEWSGROUPS, NEWNEWS):
// a comma-separated list of patterns, each optionally negated by a leading
// "!", where the last pattern that matches a name decides.
//
// Design: a pattern is matched with "*" (any text), "?" (one character) and
// "[...]" sets ("[^...]" or "[!...]" the complement, "a-z" ranges), with
// regard to case, as the readers' protocol defines it. The group list's own
// GLOB filter agrees with this for a single positive pattern, so such a
// pattern still goes to the store; only lists and negations are matched
// here.
//
// Threading: reentrant; no state.
#pragma once

// True when name matches the wildmat (the last matching element decides; a
// name no element matches does not match). A malformed set matches nothing.
[[nodiscard]] bool WildmatMatch(const char *name, const char *wildmat);

// True when the wildmat is more than one positive pattern (it has a comma or
// a leading "!"), i.e. when a plain GLOB cannot stand for it.
[[nodiscard]] bool WildmatIsList(const char *wildmat);
