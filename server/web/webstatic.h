// The pages of the web administration that never act: the frame set, the
// help file, the hint script and the menu, and the build date they show.
//
// Threading: reentrant; every function runs on the client's thread and
// writes only to its own session.
#pragma once

#include <cstddef>

struct tSession;

// The build date, "Jun  8 2009" (month abbreviation, the day right-aligned
// in two characters, the year), and the build date and time,
// "Jun  8 2009 20:05:40". Static texts.
const char *WebBuildDate();
const char *WebBuildDateTime();

// The content of the frame set page ("index.htm"): the menu on the left,
// the server status on the right.
extern const char WEB_FRAME_SET[];

// The hint script ("scripts.js"): tracks the pointer; show(text) shows text
// in a box above and right of it, hide() hides the box.
extern const char WEB_HINT_SCRIPT[];

// Sends the help page's content to the session's client (copied to its
// log): the file "mg-win.htm" of the work directory, else "mergator.htm",
// line by line, else "Cannot find help file.\n". 0, or -1 when a send failed.
int WebHelpPage(tSession *session);

// Writes the menu ("left.htm") into buffer (size bytes, terminated) with a
// telnet link to address (a host name, dotted IPv4, or IPv6, which gets
// brackets) and nntpPort. Returns its length, or -1 when it does not fit.
int WebMenuText(char *buffer, size_t size, const char *address, int nntpPort);

// Sends the menu to the session's client (copied to its log), its telnet
// link naming the local address of the session's connection and the NNTP
// port. 0, or -1 when a send failed.
int WebMenuPage(tSession *session);
