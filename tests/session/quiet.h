// Test fixture helper: silences the logger (no log file exists in unit tests).
#pragma once

#include "runtime/log.h"

struct QuietLog {
    int saved;
    QuietLog() : saved(def_level.load()) { def_level = 0; }
    ~QuietLog() { def_level = saved; }
};
