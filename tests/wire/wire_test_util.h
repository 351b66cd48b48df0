// Helpers shared by the wire-layer tests: a silenced logger and a captured one.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"

// Silences the logger for the life of the object (unit tests have no log file).
struct QuietLog {
    int saved;
    QuietLog() : saved(log_settings.level.load()) { log_settings.level = 0; }
    ~QuietLog() { log_settings.level = saved; }
};

// Sends everything logged at full debug level to a temporary log file, so a
// test can check what reaches the log.
struct CapturedLog {
    int saved_level, saved_mode, saved_module;
    std::string path;
    CapturedLog()
        : saved_level(log_settings.level.load()), saved_mode(log_settings.out_mode.load()),
          saved_module(log_settings.module.load())
    {
        char tmpl[] = "/tmp/wire_log_XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        path = tmpl;
        copy_text(g_paths.log_file, path.c_str());
        copy_text(g_paths.log_file_bak, (path + ".bak").c_str());
        EXPECT_EQ(init_logger(), 0);
        log_settings.level = 4;
        log_settings.out_mode = 1;
        log_settings.module = 0;
        log_settings.size_kb = 100000;
    }
    std::string take() const
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ~CapturedLog()
    {
        log_settings.level = saved_level;
        log_settings.out_mode = saved_mode;
        log_settings.module = saved_module;
        unlink(path.c_str());
    }
};
