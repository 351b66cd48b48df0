// Test fixture helper: silences the logger (no log file exists in unit tests).
#pragma once

#include "runtime/log.h"

struct QuietLog {
    int saved;
    QuietLog() : saved(log_settings.level.load()) { log_settings.level = 0; }
    ~QuietLog() { log_settings.level = saved; }
};
