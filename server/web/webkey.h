// The key of this run: the web pages change state through GET query strings,
// so any page a user visits, or a link in an article, could otherwise shut
// the multiplexer down or delete a server's references. Every form and link
// that acts carries this run's key in a field named "key"; a query that would
// act is carried out only when it bears the key. The key is 32 hexadecimal
// digits drawn from the system's random source at the start of every run
// (WebKeyNew), so a form saved from an earlier run, also one of the same
// process before a restart, acts no more.
#pragma once

constexpr int WEB_KEY_NONE = 0;    // the query carries no "key=" field
constexpr int WEB_KEY_VALID = 1;   // it carries this run's key
constexpr int WEB_KEY_WRONG = -1;  // it carries another key

// Draws a new key for this run and hands it to the producers of the forms
// and links that act (HtmlSetFormKey). Called at the start of every run,
// while no page is being produced.
void WebKeyNew();

// This run's key (32 hexadecimal digits); one is drawn at the first call
// when no run has drawn one. Thread-safe while no WebKeyNew runs.
const char *WebKey();

// Removes every "key=..." field (up to the next "&") from query, in place, so
// that the actions see the query as the forms make it without the key, and
// tells whether one of them carried this run's key (compared in constant
// time): WEB_KEY_VALID, WEB_KEY_WRONG or WEB_KEY_NONE.
int WebKeyStrip(char *query);
