// Text for HTML pages.
//
// HtmlText copies a text into a bounded buffer for inclusion in a page:
// "<", ">", "&" and '"' become entities, "@" may become " @ " so that addresses can break, and
// long runs of non-space characters can be broken by inserted spaces so that
// table columns wrap. HtmlNonEmpty keeps empty table cells visible.
//
// Threading: reentrant; no state.
#pragma once

#include <string>

// Copies text into dst (len bytes) for an HTML page and returns the length
// written. "<", ">", "&" and '"' become "&lt;", "&gt;", "&amp;" and
// "&quot;". With atBreak, "@" becomes " @ " and ends the current run of
// non-space characters. With wrap > 0, a space is inserted before a
// character (other than those four) when the current run is already longer
// than wrap; the character after the inserted space starts a new run at 0;
// white space ends a run; an entity counts as one character. Each item
// (character, entity, " @ ", inserted space) is copied only while it leaves
// at least one byte free besides the NUL; otherwise copying stops. dst is
// always NUL-terminated when len > 0.
int HtmlText(char *dst, int len, const char *text, int atBreak, int wrap);

// text (null: "") with "&", "<", ">" and '"' as entities, whole, for a
// page or an attribute value.
std::string HtmlEscape(const char *text);

// In HTML mode "&nbsp;" for a null or empty text or a single space,
// otherwise the text itself ("" for null outside HTML mode).
const char *HtmlNonEmpty(const char *text, int html);

// The key of the forms and links that act: set at the start of each run,
// before any page is produced, and read by every producer of such a form or
// link. A null or empty key sets none.
void HtmlSetFormKey(const char *key);

// "<input type=hidden name=key value=KEY>" to follow the "<form>" of a form
// that acts, or "" when no key is set.
const char *HtmlKeyField();

// "&key=KEY" to end the query of a link that acts, or "" when no key is set.
const char *HtmlKeyQuery();
