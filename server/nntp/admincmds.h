// The administrative "MG" commands of the NNTP server: their words, argument
// checks and answers. The work itself is done by the operations of
// server/nntp/adminops.h, which the web pages share.
//
// Design: the reader session (server/nntp/session.h) hands every word that
// is not a reader command to AdminCommand when AdminAllowed says the client
// is an administrator; the others get "500 error". A server is designated by
// a number or by a substring of one display name (FindServerByName); a word
// that designates none is answered "500 %s: %s\r\n" (the failure's text,
// the word). Numbers are read like atoi: a word that is no number reads 0.
//
// Threading: runs on the session's own thread, which owns the session.
#pragma once

#include "server/nntp/clients.h"

// Runs the administrative command `command` with its words. Returns 0 to go
// on, -1 when the session must end (MGSHUT, MGRESTART). An unknown word is
// answered "500 command not recognized\r\n". REQUIRES: AdminAllowed(session).
int AdminCommand(tSession *session, const char *command, char **words, int count);

// The administrators' lines of HELP, in order, without the two leading
// blanks and the line end; *count receives their number.
const char *const *AdminHelpLines(int *count);
