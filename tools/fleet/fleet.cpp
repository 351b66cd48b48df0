/*
 * Runs many agents from one single-threaded loop: it starts them at a set rate, follows their logs
 * and journals, restarts those that reboot, and sums up at the end. init_signals must come before
 * prepare and run, since both read signals through sigfd_. Signals are acted on only in
 * drain_signals, so gateway states change at known points and not in a handler. by_pid_ links a
 * pid to its gateway, and its size is the number of live agents. run ends with teardown, which
 * stops and reaps the agents before it removes their queues.
 */
#include "fleet.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agents.h"
#include "gen.h"

namespace {

// The longest sleep of the main loop. A signal ends it early, so periods counted in ticks can come
// out shorter than the clock would give.
constexpr int TICK_MS = 100;
constexpr double MEMORY_PERIOD_S = 3; // every live agent sampled once per period
constexpr double STOP_WAIT_S = 5;     // SIGTERM to SIGKILL at the end

// For a reaped child the figures from wait4 also take in the descendants that it waited for
// itself.
double cpu_of(const struct rusage &ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

double Fleet::now() const
{
    // The monotonic clock does not jump when the time of day is set, which would upset the start
    // rate, the restart delays and the stop deadline.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool Fleet::init_signals(std::string *why)
{
    // The signals must be blocked for signalfd to receive them; otherwise SIGINT would end the
    // tool at once, without teardown. Forked children inherit the block, which spawn_agent clears.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        *why = std::string("sigprocmask: ") + strerror(errno);
        return false;
    }
    sigfd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!sigfd_.valid()) {
        *why = std::string("signalfd: ") + strerror(errno);
        return false;
    }
    // Output into a closed pipe then fails with an error and does not kill the tool while agents
    // are running.
    signal(SIGPIPE, SIG_IGN);
    progress_tty_ = isatty(2);
    return true;
}

bool Fleet::prepare(const FleetTemplate &t, const std::vector<int> &ports, std::string *why)
{
    std::set<key_t> keys;
    // Sized once and not resized in the code below, as by_pid_ keeps positions in this vector.
    // ports needs at least t.count entries.
    gateways_.resize(static_cast<size_t>(t.count));
    std::string tsv = "index\tserial\tcr_url\tdir\n";
    for (long i = 1; i <= t.count; ++i) {
        Gateway &g = gateways_[static_cast<size_t>(i - 1)];
        g.index = i;
        g.port = ports[static_cast<size_t>(i - 1)];
        if (!make_gateway(fleetdir_, t, i, g.port, keys, &g.files, why))
            return false;
        g.log = FileTail(g.files.conf_dir + "/cpe.log", true);
        // The journal is looked at by name (no descriptor kept per agent).
        g.journal = FileTail(g.files.devsim_dir + "/journal", false);
        tsv += std::to_string(i) + "\t" + g.files.serial + "\t" + g.files.cr_url + "\t" + g.files.dir + "\n";
        // The main loop is not running yet, so a stop request during a long preparation is noticed
        // only here.
        if (i % 256 == 0) {
            drain_signals();
            if (stop_) {
                *why = "stopped by a signal while the directories were made";
                return false;
            }
        }
    }
    if (!write_new_file(fleetdir_ + "/gateways.tsv", tsv, 0644)) {
        *why = fleetdir_ + "/gateways.tsv: " + strerror(errno);
        return false;
    }
    return true;
}

void Fleet::drain_signals()
{
    // Reads until the non-blocking descriptor is empty. Several SIGCHLD can merge into one, so it
    // is enough to note that one came; reap then collects every child that has ended.
    signalfd_siginfo si;
    bool child = false;
    while (read(sigfd_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
            child = true;
        } else {
            if (stop_)
                hurry_ = true; // a second request: no more waiting
            stop_ = true;
        }
    }
    if (child)
        reap();
}

long Fleet::live() const
{
    return static_cast<long>(by_pid_.size());
}

// Used for first starts (PENDING) and for restarts after a reboot (DOWN); the gateway must have no
// running agent. A failed start leaves it EXITED, and it is not tried again because run restarts
// only DOWN gateways.
void Fleet::start(Gateway &g)
{
    AgentLaunch a;
    a.cwmpd = opt_.cwmpd;
    a.conf_dir = g.files.conf_dir;
    a.devsim_dir = g.files.devsim_dir;
    a.torvo_dir = g.files.torvo_dir;
    a.mq_key = g.files.mq_key;
    a.cr_host = cr_host_;
    a.log_level = opt_.log_level;
    a.restore_nofile = restore_nofile_;
    a.nofile = nofile_;
    std::string why;
    // What the log holds from before this start is not this start's.
    watch(g, false, false);
    pid_t pid = spawn_agent(a, &why);
    if (pid < 0) {
        fprintf(stderr, "cwmpd-fleet: gateway %ld (%s) not started: %s\n", g.index, g.files.serial.c_str(),
                why.c_str());
        g.state = Gateway::EXITED;
        stats_.exited++;
        return;
    }
    // A restart arrives here as DOWN, so each gateway is counted as started once at most.
    if (g.state == Gateway::PENDING)
        stats_.started++;
    if (first_start_ < 0)
        first_start_ = now();
    g.pid = pid;
    g.state = Gateway::UP;
    g.boot_pending = true;
    // Indexes begin at 1 and positions at 0, so gateway 1 is stored as 0. An agent that has
    // already ended is not missed, because it is reaped only in a later drain_signals, when this
    // entry exists.
    by_pid_[pid] = static_cast<size_t>(g.index - 1);
}

void Fleet::on_line(Gateway &g, const char *line, size_t len)
{
    std::string outcome;
    long long ms = 0;
    if (!parse_session_line(line, len, &outcome, &ms))
        return;
    // Only a successful session ends the boot. After a failed one boot_pending stays set, and the
    // next ok session counts as the boot.
    bool boot = outcome == "ok" && g.boot_pending;
    stats_.session(outcome, ms, boot);
    if (outcome == "ok")
        g.ok++;
    else
        g.failed++;
    if (!boot)
        return;
    g.boot_pending = false;
    // ever_booted keeps a rebooted gateway from being counted again, so booted cannot pass
    // opt_.count and all_booted_s is set once.
    if (!g.ever_booted) {
        g.ever_booted = true;
        stats_.booted++;
        if (stats_.booted == opt_.count)
            stats_.all_booted_s = now() - first_start_;
    }
}

void Fleet::on_journal(Gateway &g, const char *line, size_t len)
{
    // Further reboot lines are ignored while the state is REBOOTING, so one reboot gives one
    // SIGTERM and one count. reap uses that state to tell this stop from an unexpected exit.
    if (len != 6 || memcmp(line, "reboot", 6) != 0 || g.state != Gateway::UP || tearing_down_)
        return;
    // The gateway reboots: its agent is stopped and started again on the
    // same directories once it has ended and the delay has passed.
    g.state = Gateway::REBOOTING;
    stats_.reboots++;
    kill(g.pid, SIGTERM);
}

// More than a read: on_line changes the statistics, and on_journal can stop the agent. Callers
// that want only the log's figures pass journal as false.
void Fleet::watch(Gateway &g, bool check_name, bool journal)
{
    g.log.poll([&](const char *l, size_t n) { on_line(g, l, n); }, check_name);
    if (journal)
        g.journal.poll([&](const char *l, size_t n) { on_journal(g, l, n); }, false);
}

void Fleet::report_exit(Gateway &g, int status)
{
    std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                        : "was killed by signal " + std::to_string(WTERMSIG(status));
    // The leading newline ends a progress line that stands unfinished on the terminal.
    fprintf(stderr, "%scwmpd-fleet: gateway %ld (%s) %s; the end of its log:\n", progress_shown_ ? "\n" : "",
            g.index, g.files.serial.c_str(), how.c_str());
    std::string tail = g.log.tail(2048);
    // The last lines only, whole.
    size_t cut = tail.size();
    // Each lap moves cut back to the newline before it. If the text ends in a newline the first
    // lap finds that one, so nine laps keep eight lines. For "a\nb\nc\n" cut goes 6, 5, 3, 1, 0
    // and everything is printed.
    for (int lines = 0; cut > 0 && lines < 9; ++lines)
        cut = tail.rfind('\n', cut - 1) == std::string::npos ? 0 : tail.rfind('\n', cut - 1);
    std::string last = tail.substr(cut == 0 ? 0 : cut + 1);
    if (last.empty())
        last = "(empty)\n";
    fprintf(stderr, "%s%s", last.c_str(), last.back() == '\n' ? "" : "\n");
}

// The common part of reap and teardown; the caller sets the new state. Erasing the pid lowers
// live(), which teardown waits on, and g.pid = -1 keeps a later kill from hitting a reused number.
// The CPU time is added even for a child not in by_pid_, for which the result is null.
Gateway *Fleet::ended(pid_t pid, const struct rusage &ru)
{
    stats_.cpu_s += cpu_of(ru);
    auto it = by_pid_.find(pid);
    if (it == by_pid_.end())
        return nullptr;
    Gateway &g = gateways_[it->second];
    by_pid_.erase(it);
    g.pid = -1;
    g.private_kb = g.pss_kb = 0;
    // Its last lines count for the run that ended.
    watch(g, true, false);
    return &g;
}

void Fleet::reap()
{
    int status = 0;
    struct rusage ru;
    pid_t pid;
    // WNOHANG gives 0 when the remaining children still run and -1 when there are none; both end
    // the loop.
    while ((pid = wait4(-1, &status, WNOHANG, &ru)) > 0) {
        Gateway *ended_gw = ended(pid, ru);
        if (!ended_gw)
            continue;
        Gateway &g = *ended_gw;
        // Tested first, so a gateway caught in the middle of a reboot ends as STOPPED and is not
        // set up for a restart.
        if (tearing_down_) {
            g.state = Gateway::STOPPED;
        } else if (g.state == Gateway::REBOOTING) {
            g.state = Gateway::DOWN;
            g.restart_at = now() + opt_.reboot_delay;
        } else {
            g.state = Gateway::EXITED;
            stats_.exited++;
            report_exit(g, status);
        }
    }
}

void Fleet::sample(size_t per_tick)
{
    if (gateways_.empty())
        return;
    // The cursor carries on from the last call, so short calls work through the fleet in turn, and
    // the second bound keeps one call from visiting a gateway twice. Gateways without a process
    // use up a turn too.
    for (size_t n = 0; n < per_tick && n < gateways_.size(); ++n) {
        Gateway &g = gateways_[sample_cursor_];
        sample_cursor_ = (sample_cursor_ + 1) % gateways_.size();
        if (g.pid > 0)
            sample_memory(g.pid, &g.private_kb, &g.pss_kb);
    }
}

void Fleet::progress(bool final)
{
    // The totals are taken even when nothing is printed, because the summary uses them. The final
    // call has to precede teardown, since ended sets each gateway's memory to 0.
    long priv = 0, pss = 0;
    for (const Gateway &g : gateways_) {
        priv += g.private_kb;
        pss += g.pss_kb;
    }
    stats_.private_kb = priv;
    stats_.pss_kb = pss;
    stats_.up = live();
    if (final || opt_.progress <= 0)
        return;
    RunInfo r;
    r.count = opt_.count;
    r.elapsed_s = first_start_ < 0 ? 0 : now() - first_start_;
    std::string line = progress_line(stats_, r);
    // The carriage return rewrites the same line, and the escape sequence clears what a longer
    // earlier line left behind.
    if (progress_tty_)
        fprintf(stderr, "\r%s\033[K", line.c_str());
    else
        fprintf(stderr, "%s\n", line.c_str());
    progress_shown_ = progress_tty_;
}

void Fleet::teardown()
{
    // Set before the first signal goes out, so that exits from now on count as stops and journal
    // lines cause no more reboots.
    tearing_down_ = true;
    for (Gateway &g : gateways_)
        if (g.pid > 0)
            kill(g.pid, SIGTERM);
    double deadline = now() + STOP_WAIT_S;
    // The short poll lets the deadline and a second stop request be checked even when no agent
    // ends.
    while (live() > 0 && !hurry_ && now() < deadline) {
        pollfd p{sigfd_.get(), POLLIN, 0};
        poll(&p, 1, 50);
        drain_signals();
    }
    for (Gateway &g : gateways_)
        if (g.pid > 0)
            kill(g.pid, SIGKILL);
    // Every agent is reaped, however many signals come now.
    while (live() > 0) {
        int status = 0;
        struct rusage ru;
        pid_t pid = wait4(-1, &status, 0, &ru);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            break;
        if (Gateway *g = ended(pid, ru))
            g->state = Gateway::STOPPED;
    }
    // Done once the agents are reaped, so that a running agent does not lose its queue.
    for (Gateway &g : gateways_)
        if (!g.files.mq_key.empty())
            remove_queue(g.files.mq_key);
}

int Fleet::run()
{
    t0_ = now();
    double next_progress = t0_ + opt_.progress;
    size_t next = 0; // next gateway to start for the first time
    const size_t n = gateways_.size();
    unsigned long tick = 0;
    bool until_failed = false;
    while (!stop_) {
        double t = now();
        // First starts at the rate asked for (0: all now).
        size_t due = n;
        // The + 1 starts the first gateway at once: at rate 5, half a second gives 2 + 1 = 3 due.
        // After a slow pass the loop below catches up by starting several.
        if (opt_.rate > 0)
            due = std::min(n, static_cast<size_t>((t - t0_) * opt_.rate) + 1);
        while (next < due && !stop_) {
            start(gateways_[next++]);
            if (next % 64 == 0)
                drain_signals();
        }
        for (Gateway &g : gateways_)
            if (g.state == Gateway::DOWN && g.restart_at <= t)
                start(g);
        // The logs every other tick, the journals and the log names every
        // tenth, spread over the ticks.
        for (size_t i = 0; i < next; ++i) {
            Gateway &g = gateways_[i];
            // Adding i spreads the work: gateways at even and odd positions take alternate ticks.
            // As 10 is even, a tick that is due for the journal is also one that reads the log.
            // Gateways that are not UP are read every tick.
            if ((tick + i) % 2 == 0 || g.state != Gateway::UP)
                watch(g, (tick + i) % 10 == 0, (tick + i) % 10 == 0);
        }
        // Three seconds are 30 ticks, so 100 live agents give 100 / 30, rounded up to 4 samples a
        // tick.
        sample(static_cast<size_t>(std::ceil(static_cast<double>(live()) / (MEMORY_PERIOD_S * 1000 / TICK_MS))));
        t = now();
        if (opt_.progress > 0 && t >= next_progress) {
            progress(false);
            next_progress = t + opt_.progress;
        }
        // Tested before the duration, so a fleet that is fully booted just as the time runs out
        // counts as a success.
        if (opt_.until_booted && stats_.booted == opt_.count)
            break;
        if (opt_.duration > 0 && t - t0_ >= opt_.duration) {
            until_failed = opt_.until_booted;
            break;
        }
        pollfd p{sigfd_.get(), POLLIN, 0};
        poll(&p, 1, TICK_MS);
        drain_signals();
        tick++;
    }
    // The last lines before the stop, then the figures as they were (the
    // run's length is taken first: sampling every agent takes a while).
    double elapsed = first_start_ < 0 ? 0 : now() - first_start_;
    for (size_t i = 0; i < next; ++i)
        watch(gateways_[i], true, false);
    sample(gateways_.size());
    progress(true);
    if (progress_shown_)
        fprintf(stderr, "\n");
    teardown();

    RunInfo r;
    r.acs = opt_.acs;
    r.model = opt_.model;
    r.count = opt_.count;
    r.rate = opt_.rate;
    r.periodic = opt_.periodic;
    r.elapsed_s = elapsed;
    fputs(summary_table(stats_, r).c_str(), stdout);
    // A run ended by a signal still returns 0; 1 means that the boot target was missed or the JSON
    // file could not be written.
    int status = until_failed ? 1 : 0;
    if (!opt_.json.empty()) {
        std::vector<GatewayReport> reports;
        for (const Gateway &g : gateways_)
            reports.push_back({g.index, g.files.serial, g.files.cr_url, g.ok, g.failed});
        std::string text = summary_json(stats_, r, reports);
        FILE *f = fopen(opt_.json.c_str(), "we");
        bool written = f && fputs(text.c_str(), f) >= 0;
        // fclose writes out what is still buffered, so a full disk may show up only here.
        if (f && fclose(f) != 0)
            written = false;
        if (!written) {
            fprintf(stderr, "cwmpd-fleet: --json %s: %s\n", opt_.json.c_str(), strerror(errno));
            status = 1;
        }
    }
    if (until_failed)
        fprintf(stderr, "cwmpd-fleet: --duration ended with %ld of %ld gateways booted\n", stats_.booted,
                opt_.count);
    return status;
}
