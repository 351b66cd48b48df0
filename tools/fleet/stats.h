// What the fleet counts, the progress line, the summary table and JSON.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

struct GatewayReport {
    long index;
    std::string serial, cr_url;
    long sessions_ok, sessions_failed;
};

struct FleetStats {
    long sessions_ok = 0, sessions_failed = 0;
    std::map<std::string, long> by_outcome;
    std::vector<long long> session_ms;
    long long max_ms = 0;
    std::vector<long long> boot_ms;
    long booted = 0;          // gateways whose first boot session completed
    double all_booted_s = -1; // from the first start to the last first boot
    long started = 0, exited = 0, reboots = 0;
    long up = 0;
    long private_kb = 0, pss_kb = 0;
    double cpu_s = 0;

    // A session of a gateway ended; boot: it is the first ok since a start.
    void session(const std::string &outcome, long long ms, bool boot);

    // Sessions per second over the last RECENT_S seconds up to elapsed_s
    // (since the first start): what the fleet does now, not since the boot
    // storm. Called once per progress line.
    static constexpr double RECENT_S = 10;
    double recent_rate(double elapsed_s);

private:
    std::deque<std::pair<double, long>> recent_; // (elapsed_s, sessions so far)
};

struct RunInfo {
    std::string acs, model;
    long count = 0;
    double rate = 0;
    long periodic = 0;
    double elapsed_s = 0; // since the first start
};

std::string progress_line(FleetStats &s, const RunInfo &r);
std::string summary_table(FleetStats &s, const RunInfo &r);
std::string summary_json(FleetStats &s, const RunInfo &r, const std::vector<GatewayReport> &gateways);
