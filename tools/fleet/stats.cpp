#include "stats.h"

#include <cstdio>

#include "gen.h"

void FleetStats::session(const std::string &outcome, long long ms, bool boot)
{
    if (outcome == "ok")
        sessions_ok++;
    else
        sessions_failed++;
    by_outcome[outcome]++;
    session_ms.push_back(ms);
    if (ms > max_ms)
        max_ms = ms;
    if (boot)
        boot_ms.push_back(ms);
}

double FleetStats::recent_rate(double elapsed_s)
{
    long total = sessions_ok + sessions_failed;
    recent_.emplace_back(elapsed_s, total);
    while (recent_.size() > 2 && recent_[1].first <= elapsed_s - RECENT_S)
        recent_.pop_front();
    const auto &oldest = recent_.front();
    double span = elapsed_s - oldest.first;
    if (recent_.size() < 2 || span <= 0)
        return elapsed_s > 0 ? static_cast<double>(total) / elapsed_s : 0;
    return static_cast<double>(total - oldest.second) / span;
}

namespace {

std::string fmt(const char *f, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string ms_or_null(long long v) { return v < 0 ? "null" : std::to_string(v); }

double per_s(const FleetStats &s, const RunInfo &r)
{
    return r.elapsed_s > 0 ? static_cast<double>(s.sessions_ok + s.sessions_failed) / r.elapsed_s : 0;
}

} // namespace

std::string progress_line(FleetStats &s, const RunInfo &r)
{
    long long p50 = percentile(s.session_ms, 50), p95 = percentile(s.session_ms, 95);
    std::string line = "up " + std::to_string(s.up) + "/" + std::to_string(r.count) + " | sessions " +
                       std::to_string(s.sessions_ok) + " ok, " +
                       std::to_string(s.sessions_failed) + " failed | " + fmt("%.1f", s.recent_rate(r.elapsed_s)) + "/s | p50 " +
                       (p50 < 0 ? "-" : std::to_string(p50)) + " ms, p95 " + (p95 < 0 ? "-" : std::to_string(p95)) +
                       " ms | private " + std::to_string(s.private_kb / 1024) + " MB | reboots " +
                       std::to_string(s.reboots) + " | booted " + std::to_string(s.booted);
    if (s.exited)
        line += " | exited " + std::to_string(s.exited);
    return line;
}

std::string summary_table(FleetStats &s, const RunInfo &r)
{
    auto row = [](const std::string &k, const std::string &v) {
        char buf[512];
        snprintf(buf, sizeof buf, "  %-26s %s\n", k.c_str(), v.c_str());
        return std::string(buf);
    };
    long long p50 = percentile(s.session_ms, 50), p95 = percentile(s.session_ms, 95);
    long long b50 = percentile(s.boot_ms, 50), b95 = percentile(s.boot_ms, 95);
    long total = s.sessions_ok + s.sessions_failed;
    std::string out = "cwmpd-fleet summary\n";
    out += row("ACS", r.acs);
    out += row("gateways", std::to_string(r.count) + " (model " + r.model + ")");
    out += row("duration", fmt("%.1f s", r.elapsed_s));
    out += row("agents started/up/exited", std::to_string(s.started) + " / " + std::to_string(s.up) + " / " +
                                               std::to_string(s.exited));
    out += row("reboots", std::to_string(s.reboots));
    out += row("boot sessions completed", std::to_string(s.booted) + " of " + std::to_string(r.count));
    out += row("all booted after", s.all_booted_s < 0 ? "-" : fmt("%.1f s", s.all_booted_s));
    out += row("boot session p50/p95", ms_or_null(b50) + " / " + ms_or_null(b95) + " ms");
    out += row("sessions ok/failed", std::to_string(s.sessions_ok) + " / " + std::to_string(s.sessions_failed));
    for (const auto &o : s.by_outcome)
        out += row("  " + o.first, std::to_string(o.second));
    out += row("sessions per second", fmt("%.1f", per_s(s, r)));
    out += row("session p50/p95/max", ms_or_null(p50) + " / " + ms_or_null(p95) + " / " +
                                          std::to_string(s.max_ms) + " ms");
    out += row("private memory", std::to_string(s.private_kb) + " kB" +
                                     (s.up ? fmt(" (%.1f kB per agent)", static_cast<double>(s.private_kb) /
                                                                            static_cast<double>(s.up))
                                           : ""));
    out += row("agents' CPU", fmt("%.2f s", s.cpu_s) +
                                  (total ? fmt(" (%.2f ms per session)", s.cpu_s * 1000 / static_cast<double>(total))
                                         : ""));
    return out;
}

std::string summary_json(FleetStats &s, const RunInfo &r, const std::vector<GatewayReport> &gateways)
{
    long long p50 = percentile(s.session_ms, 50), p95 = percentile(s.session_ms, 95);
    long long b50 = percentile(s.boot_ms, 50), b95 = percentile(s.boot_ms, 95);
    long total = s.sessions_ok + s.sessions_failed;
    std::string j = "{\"version\": 1, \"acs\": " + json_string(r.acs) + ", \"count\": " + std::to_string(r.count) +
                    ", \"model\": " + json_string(r.model) + ", \"rate\": " + fmt("%g", r.rate) +
                    ", \"periodic\": " + std::to_string(r.periodic) + ",\n \"duration_s\": " +
                    fmt("%.1f", r.elapsed_s) + ",\n";
    j += " \"agents\": {\"started\": " + std::to_string(s.started) + ", \"up\": " + std::to_string(s.up) +
         ", \"exited\": " + std::to_string(s.exited) + ", \"reboots\": " + std::to_string(s.reboots) + "},\n";
    j += " \"boot\": {\"completed\": " + std::to_string(s.booted) + ", \"all_booted_s\": " +
         (s.all_booted_s < 0 ? "null" : fmt("%.1f", s.all_booted_s)) + ", \"p50_ms\": " + ms_or_null(b50) +
         ", \"p95_ms\": " + ms_or_null(b95) + "},\n";
    j += " \"sessions\": {\"ok\": " + std::to_string(s.sessions_ok) + ", \"failed\": " +
         std::to_string(s.sessions_failed) + ", \"by_outcome\": {";
    bool first = true;
    for (const auto &o : s.by_outcome) {
        j += (first ? "" : ", ") + json_string(o.first) + ": " + std::to_string(o.second);
        first = false;
    }
    j += "}, \"per_s\": " + fmt("%.1f", per_s(s, r)) + ",\n              \"p50_ms\": " + ms_or_null(p50) +
         ", \"p95_ms\": " + ms_or_null(p95) + ", \"max_ms\": " + std::to_string(s.max_ms) + "},\n";
    j += " \"memory\": {\"private_kb\": " + std::to_string(s.private_kb) + ", \"private_kb_per_agent\": " +
         (s.up ? fmt("%.1f", static_cast<double>(s.private_kb) / static_cast<double>(s.up)) : "null") +
         ", \"pss_kb\": " + std::to_string(s.pss_kb) + "},\n";
    j += " \"cpu\": {\"agents_s\": " + fmt("%.2f", s.cpu_s) + ", \"ms_per_session\": " +
         (total ? fmt("%.2f", s.cpu_s * 1000 / static_cast<double>(total)) : "null") + "},\n";
    j += " \"gateways\": [";
    for (size_t i = 0; i < gateways.size(); ++i) {
        const GatewayReport &g = gateways[i];
        j += std::string(i ? ",\n  " : "\n  ") + "{\"index\": " + std::to_string(g.index) +
             ", \"serial\": " + json_string(g.serial) + ", \"cr_url\": " + json_string(g.cr_url) +
             ", \"sessions_ok\": " + std::to_string(g.sessions_ok) + ", \"sessions_failed\": " +
             std::to_string(g.sessions_failed) + "}";
    }
    j += "]}\n";
    return j;
}
