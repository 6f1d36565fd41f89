#pragma once

#include <string>

// The daemon's working folder and every file the daemon keeps in it, each named
// here once: the code that owns a file uses its name from here, and a name that
// comes from outside (a monitor's serial) never names a file there that is one
// of these.

#define ZORVEX_WORK_FOLDER "/etc/opt/ZorvexDisplayService"

#define WORK_LEVEL_FILE "logger.conf"              // the logger's threshold
#define WORK_SETTINGS_FILE "ZorvexDisplayService.xml"
#define WORK_SCHEDULE_STORE "Scheduler.settings"
#define WORK_REWRITE_SUFFIX ".new"                 // a scheduler file rewritten beside itself
#define WORK_CRON_TEMP "cron.tmp"                  // root's new crontab before its install
#define WORK_PIPE "PipeZorvexDisplayService"       // cron's events for the scheduler thread
#define WORK_TD_STATE_TEMP ".td-state-XXXXXX"      // a theft-deterrence state file being written

// True when name (a plain file name) is one of the files above or the name one
// of them is written under before it takes its place.
bool IsDaemonWorkFile(const std::string& name);
