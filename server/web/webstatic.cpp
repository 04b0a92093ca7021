#include "server/web/webstatic.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/sock.h"
#include "lib/sockserver.h"
#include "lib/strings.h"
#include "server/nntp/clients.h"

// __DATE__ is "Mmm dd yyyy" with the day padded by a space: the form shown.
const char *WebBuildDate() { return __DATE__; }

const char *WebBuildDateTime() { return __DATE__ " " __TIME__; }

const char WEB_FRAME_SET[] =
    "<frameset cols=\"110,*\">\r\n"
    "<frame name=left src=left.htm>\r\n"
    "<frame name=right src=servers.htm>\r\n"
    "</frameset>\r\n"
    "<noframes>\r\n"
    "This page uses frames, but your browser does not support them.</noframes>\r\n";

// The pointer position is the event's client position plus the scroll
// offsets where document.all exists, else the page position. The box is
// written into the division "hint" through whichever object model the
// browser has: document.layers, document.all, or getElementById.
const char WEB_HINT_SCRIPT[] =
    "var hintX = 0;\r\n"
    "var hintY = 0;\r\n"
    "var hintAll = document.all ? true : false;\r\n"
    "var hintLayers = document.layers ? true : false;\r\n"
    "\r\n"
    "function track(e) {\r\n"
    "  if (hintAll) {\r\n"
    "    hintX = event.clientX + document.body.scrollLeft;\r\n"
    "    hintY = event.clientY + document.body.scrollTop;\r\n"
    "  } else {\r\n"
    "    hintX = e.pageX;\r\n"
    "    hintY = e.pageY;\r\n"
    "  }\r\n"
    "  return true;\r\n"
    "}\r\n"
    "\r\n"
    "if (hintLayers) document.captureEvents(Event.MOUSEMOVE);\r\n"
    "document.onmousemove = track;\r\n"
    "\r\n"
    "function show(text) {\r\n"
    "  var html = \"<table cellspacing=0 cellpadding=5 bgcolor=#FFE0B0><tr><td class=text>\" + text +\r\n"
    "    \"</td></tr></table>\";\r\n"
    "  if (hintLayers) {\r\n"
    "    var layer = document.layers[\"hint\"];\r\n"
    "    layer.document.open();\r\n"
    "    layer.document.write(html);\r\n"
    "    layer.document.close();\r\n"
    "    layer.left = hintX + 10;\r\n"
    "    layer.top = hintY - 30;\r\n"
    "    layer.visibility = \"show\";\r\n"
    "  } else if (hintAll) {\r\n"
    "    var box = document.all[\"hint\"];\r\n"
    "    box.innerHTML = html;\r\n"
    "    box.style.left = hintX + 10;\r\n"
    "    box.style.top = hintY - 30;\r\n"
    "    box.style.visibility = \"visible\";\r\n"
    "  } else if (document.getElementById) {\r\n"
    "    var element = document.getElementById(\"hint\");\r\n"
    "    element.innerHTML = html;\r\n"
    "    element.style.left = (hintX + 10) + \"px\";\r\n"
    "    element.style.top = (hintY - 30) + \"px\";\r\n"
    "    element.style.visibility = \"visible\";\r\n"
    "  }\r\n"
    "}\r\n"
    "\r\n"
    "function hide() {\r\n"
    "  if (hintLayers) {\r\n"
    "    var layer = document.layers[\"hint\"];\r\n"
    "    layer.document.open();\r\n"
    "    layer.document.close();\r\n"
    "    layer.visibility = \"hide\";\r\n"
    "  } else if (hintAll) {\r\n"
    "    var box = document.all[\"hint\"];\r\n"
    "    box.innerHTML = \"\";\r\n"
    "    box.style.visibility = \"hidden\";\r\n"
    "  } else if (document.getElementById) {\r\n"
    "    var element = document.getElementById(\"hint\");\r\n"
    "    element.innerHTML = \"\";\r\n"
    "    element.style.visibility = \"hidden\";\r\n"
    "  }\r\n"
    "}\r\n";

int WebHelpPage(tSession *session) {
    FILE *file = fopen("mg-win.htm", "r");
    if (!file) file = fopen("mergator.htm", "r");
    if (!file) return SessionSend(session, "Cannot find help file.\n") < 0 ? -1 : 0;
    char line[4096];
    int rc = 0;
    while (fgets(line, sizeof line, file)) {
        if (SessionSend(session, line) < 0) {
            rc = -1;
            break;
        }
    }
    fclose(file);
    return rc;
}

namespace {

struct tMenuEntry {
    const char *target;  // the link
    const char *label;   // its text (HTML)
    const char *hint;    // the text show() displays (HTML, no quotes)
};

// The entries after the heading, in order; "telnet" stands for the telnet
// link of this connection.
const tMenuEntry menuEntries[] = {
    {"servers.htm", "Servers", "List of news-servers configured for use by Mergator, along with their status."},
    {"connected.htm", "Server connections", "List of open news-server connections."},
    {"list.htm", "All groups", "List of all news-groups which can be accessed."},
    {"active.htm", "Active groups",
     "List of <i>active</i> news-groups, ie. those for which Mergator maintains a list of available articles."},
    {"popular.htm", "Group popularity", "Usage statistics for each news-group."},
    {"accessed.htm", "Accesses", "News-groups which are currently accessed and the incoming connections."},
    {"actions.htm", "<b>Actions</b>", "Control panel which allows to issue commands."},
    {"help.htm", "Help", "Displays the html manual."},
    {"globalstats.htm", "Group availability",
     "Display which news-servers have each news-group and how good they are."},
    {"telnet", "Telnet interface", "Opens a telnet window to Mergator."},
    {"async.htm", "Async retrieval",
     "List of articles which are being retrieved asynchronously, along with their status."},
    {"tasks.htm", "Tasks", "List of tasks scheduled for execution or running in Mergator."},
    {"mailto:support@localhost?subject=Mergator 4.5 for Windows support question", "Support",
     "Send support question to author."},
};

// Appends formatted text at *used; false when it does not fit.
bool Append(char *buffer, size_t size, size_t *used, const char *format, ...) __attribute__((format(printf, 4, 5)));

bool Append(char *buffer, size_t size, size_t *used, const char *format, ...) {
    if (*used >= size) return false;
    va_list arguments;
    va_start(arguments, format);
    int n = FormatBoundedV(buffer + *used, (int)(size - *used), format, arguments);
    va_end(arguments);
    if (n < 0) return false;
    *used += (size_t)n;
    return true;
}

}  // namespace

int WebMenuText(char *buffer, size_t size, const char *address, int nntpPort) {
    size_t used = 0;
    bool ok = Append(buffer, size, &used,
                     "<script language=\"JavaScript\" src=\"scripts.js\"></script>\r\n"
                     "<div id=\"hint\" style=\"position:absolute; visibility:hidden; z-index:10\"></div>\r\n"
                     "<table border=0 cellspacing=0 cellpadding=4 width=\"100%%\">\r\n"
                     "<tr><th>Mergator 4.5<br>%s<hr></th></tr>\r\n",
                     WebBuildDate());
    // An IPv6 address goes in brackets.
    const char *open = strchr(address, ':') ? "[" : "";
    const char *close = *open ? "]" : "";
    char telnet[128];
    if (FormatBounded(telnet, sizeof telnet, "telnet://%s%s%s:%d", open, address, close, nntpPort) < 0) ok = false;
    bool grey = true;
    for (const tMenuEntry &entry : menuEntries) {
        if (!ok) break;
        bool isTelnet = strcmp(entry.target, "telnet") == 0;
        bool isPage = !isTelnet && strchr(entry.target, ':') == nullptr;
        ok = Append(buffer, size, &used,
                    "<tr%s><td><a href=\"%s\"%s onMouseOver=\"show('%s')\" onMouseOut=\"hide()\">%s</a></td></tr>\r\n",
                    grey ? " bgcolor=#E0E0E0" : "", isTelnet ? telnet : entry.target,
                    isPage ? " target=right" : "", entry.hint, entry.label);
        grey = !grey;
    }
    if (ok) ok = Append(buffer, size, &used, "</table>\r\n");
    if (!ok) {
        if (size) buffer[0] = '\0';
        return -1;
    }
    return (int)used;
}

int WebMenuPage(tSession *session) {
    char address[SOCK_ADDRESS_TEXT];
    int port;
    // A connection that is not TCP (a test's socket pair) names this host.
    if (SocketLocalText(session->conversation.socket, address, sizeof address, &port) != 0)
        snprintf(address, sizeof address, "localhost");
    char menu[8192];
    if (WebMenuText(menu, sizeof menu, address, session->nntpPort) < 0) return -1;
    return SessionSend(session, menu) < 0 ? -1 : 0;
}
