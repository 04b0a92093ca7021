// Reports for operators: the task listing (text and HTML) and the
// popularity page (HTML) of the full group list.
//
// Threading: the task listing takes a snapshot under the scheduler lock;
// the popularity page reads the full list's database between checkpoints.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "lib/tasks.h"
#include "server/store/grouplist.h"

#include <ctime>

// Writes the task report of scheduler to output (a socket, or -1 for none);
// the text form is also written to log. E_OK or E_CLIENT_DISCONNECTED.
tDiag TasksReport(tScheduler *scheduler, int output, tLog *log, bool html);

// Writes the popularity page of fullList to output: every wanted group that
// is active or has any popularity, a row each. now (0: the current time)
// dates the "days since" columns. E_OK, E_CLIENT_DISCONNECTED, or the
// failure to scan the list (after "Cannot scan the full group list: %s\n"
// to log).
tDiag PopularityPage(tGroupList *fullList, int output, tLog *log, time_t now = 0);
