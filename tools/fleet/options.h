// cwmpd-fleet's command line: the options, their defaults and the checks
// that need nothing but the text (ranges, forms). What needs the machine
// (the ACS reachable, ports free, limits) is in checks.h.
#pragma once

#include <string>

struct FleetOptions {
    std::string acs;
    long count = 0;
    std::string model = "tr098"; // tr098, tr181 or a param.xml file
    double rate = 20;            // agents started per second, 0: all at once
    long periodic = 0;           // periodic inform interval in s, 0: off
    double jitter = -1;          // -1: the periodic interval
    std::string serial_prefix = "FLEET";
    std::string user = "cpe";
    std::string password;
    std::string password_file;
    bool password_given = false;
    std::string cr_user = "fleet";
    std::string cr_password_file;
    std::string cr_address;
    int port_lo = 20000, port_hi = 29999;
    std::string ca_file;
    std::string dir;
    bool keep = false;
    double duration = 0; // 0: until a signal
    bool until_booted = false;
    std::string json;
    int log_level = 3;
    double reboot_delay = 1;
    double progress = 1;
    std::string cwmpd, devlib, models_dir;
    bool help = false, version = false;
};

// Outcome of parsing: status 0 (go on), 2 a usage error, 1 a value the
// tool refuses (a count or log level out of range); message says what to
// change.
struct ParseResult {
    int status = 0;
    std::string message;
};

ParseResult parse_options(int argc, char *const argv[], FleetOptions &o);

// "A-B" with 1 <= A <= B <= 65535; false otherwise.
bool parse_port_range(const std::string &text, int *lo, int *hi);

// The help text.
std::string usage_text();

constexpr long FLEET_MAX_COUNT = 20000;
