// The HTTP front of the web administration: one GET request per connection,
// answered with one of the sixteen pages (webpages.h) and closed.
#pragma once

#include <cstddef>

// The sessionFunction of the web listener (argument: the tSession). Ends with
// SessionEnd.
void WebSessionRun(void *session);

// The page index of path (which must begin with "/"; "/" alone is page 0),
// the first page whose name is a prefix of the rest without regard to case.
// When "?" follows the name, the rest is the query, decoded with UrlUnescape
// into queryBuffer (size bytes, terminated); else the query is empty. -1 for
// no page, or a query that does not fit.
int WebPageLookup(const char *path, char *queryBuffer, size_t size);
