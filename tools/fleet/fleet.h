// The running fleet: its gateways, the event loop that starts, watches,
// reboots and stops their agents, and the teardown.
#pragma once

#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "fd.h"
#include "gateway_dir.h"
#include "options.h"
#include "stats.h"
#include "watch.h"

struct Gateway {
    enum State { PENDING, UP, REBOOTING, DOWN, EXITED, STOPPED };
    long index = 0;
    int port = 0;
    GatewayFiles files;
    pid_t pid = -1;
    State state = PENDING;
    double restart_at = 0;
    bool boot_pending = false; // no ok session since the last start
    bool ever_booted = false;
    long ok = 0, failed = 0;
    FileTail log, journal;
    long private_kb = 0, pss_kb = 0;
};

class Fleet {
public:
    Fleet(const FleetOptions &o, const std::string &cr_host, const struct rlimit &nofile, bool restore_nofile)
        : opt_(o), cr_host_(cr_host), nofile_(nofile), restore_nofile_(restore_nofile)
    {
    }

    // Blocks the signals the loop reads; before anything is made.
    bool init_signals(std::string *why);
    // Makes FLEETDIR and every gateway's directories; false with *why.
    bool prepare(const FleetTemplate &t, const std::vector<int> &ports, std::string *why);
    // Runs until a stop; returns the exit status.
    int run();
    const std::string &fleetdir() const { return fleetdir_; }
    void set_fleetdir(const std::string &d) { fleetdir_ = d; }

private:
    double now() const;
    void drain_signals();
    // An agent's process ended: its CPU counted, its last log lines read;
    // its gateway (nullptr: not one of ours).
    Gateway *ended(pid_t pid, const struct rusage &ru);
    void reap();
    void start(Gateway &g);
    void watch(Gateway &g, bool check_name, bool journal);
    void on_line(Gateway &g, const char *line, size_t len);
    void on_journal(Gateway &g, const char *line, size_t len);
    void sample(size_t per_tick);
    void progress(bool final);
    void teardown();
    void report_exit(Gateway &g, int status);
    long live() const;

    const FleetOptions &opt_;
    std::string cr_host_;
    struct rlimit nofile_;
    bool restore_nofile_;
    Fd sigfd_;
    std::string fleetdir_;
    std::vector<Gateway> gateways_;
    std::unordered_map<pid_t, size_t> by_pid_;
    FleetStats stats_;
    double t0_ = 0, first_start_ = -1;
    bool stop_ = false, hurry_ = false, tearing_down_ = false;
    size_t sample_cursor_ = 0;
    bool progress_tty_ = false;
    bool progress_shown_ = false;
};
