#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool to_long(const std::string &s, long lo, long hi, long *out)
{
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool to_double(const std::string &s, double hi, double *out)
{
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > hi)
        return false;
    *out = v;
    return true;
}

ParseResult usage(const std::string &text)
{
    ParseResult r;
    r.status = 2;
    r.message = text + " (see cwmpd-fleet --help)";
    return r;
}

} // namespace

bool parse_port_range(const std::string &text, int *lo, int *hi)
{
    size_t dash = text.find('-');
    if (dash == std::string::npos)
        return false;
    long a = 0, b = 0;
    if (!to_long(text.substr(0, dash), 1, 65535, &a) || !to_long(text.substr(dash + 1), 1, 65535, &b) || a > b)
        return false;
    *lo = static_cast<int>(a);
    *hi = static_cast<int>(b);
    return true;
}

ParseResult parse_options(int argc, char *const argv[], FleetOptions &o)
{
    bool have_acs = false, have_count = false;
    std::string count_text, level_text;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            return {};
        }
        if (arg == "-V" || arg == "--version") {
            o.version = true;
            return {};
        }
        if (arg == "--keep") {
            o.keep = true;
            continue;
        }
        if (arg == "--until-booted") {
            o.until_booted = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0)
            return usage("unexpected argument '" + arg + "'");
        std::string name = arg, value;
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        static const char *const valued[] = {
            "--acs", "--count", "--model", "--rate", "--periodic", "--jitter", "--serial-prefix", "--user",
            "--password", "--password-file", "--cr-user", "--cr-password-file", "--cr-address", "--cr-ports",
            "--ca-file", "--dir", "--duration", "--json", "--log-level", "--reboot-delay", "--progress",
            "--cwmpd", "--devlib", "--models-dir"};
        bool known = false;
        for (const char *v : valued)
            known = known || name == v;
        if (!known)
            return usage("unknown option " + name);
        if (eq == std::string::npos) {
            if (i + 1 >= argc)
                return usage(arg + " needs a value");
            value = argv[++i];
        }
        long n = 0;
        double d = 0;
        if (name == "--acs") {
            o.acs = value;
            have_acs = true;
        } else if (name == "--count") {
            count_text = value;
            have_count = true;
        } else if (name == "--model") {
            if (value.empty())
                return usage("--model needs tr098, tr181 or a param.xml file");
            o.model = value;
        } else if (name == "--rate") {
            if (!to_double(value, 100000, &d))
                return usage("--rate " + value + ": a number of agents per second, 0 or more");
            o.rate = d;
        } else if (name == "--periodic") {
            if (!to_long(value, 0, 2147483647L, &n))
                return usage("--periodic " + value + ": seconds, 0 (off) or more");
            o.periodic = n;
        } else if (name == "--jitter") {
            if (!to_double(value, 2147483647.0, &d))
                return usage("--jitter " + value + ": seconds, 0 or more");
            o.jitter = d;
        } else if (name == "--serial-prefix") {
            if (value.size() > 40 || value.find_first_of("\n\r\t=\\<>&\"'") != std::string::npos)
                return usage("--serial-prefix: at most 40 plain characters");
            o.serial_prefix = value;
        } else if (name == "--user") {
            o.user = value;
        } else if (name == "--password") {
            o.password = value;
            o.password_given = true;
        } else if (name == "--password-file") {
            o.password_file = value;
        } else if (name == "--cr-user") {
            if (value.empty())
                return usage("--cr-user must not be empty");
            o.cr_user = value;
        } else if (name == "--cr-password-file") {
            o.cr_password_file = value;
        } else if (name == "--cr-address") {
            o.cr_address = value;
        } else if (name == "--cr-ports") {
            if (!parse_port_range(value, &o.port_lo, &o.port_hi))
                return usage("--cr-ports " + value + ": a range A-B of ports, 1 <= A <= B <= 65535");
        } else if (name == "--ca-file") {
            o.ca_file = value;
        } else if (name == "--dir") {
            o.dir = value;
        } else if (name == "--duration") {
            if (!to_double(value, 1e9, &d) || d <= 0)
                return usage("--duration " + value + ": seconds, more than 0");
            o.duration = d;
        } else if (name == "--json") {
            o.json = value;
        } else if (name == "--log-level") {
            level_text = value;
        } else if (name == "--reboot-delay") {
            if (!to_double(value, 86400, &d))
                return usage("--reboot-delay " + value + ": seconds, 0 or more");
            o.reboot_delay = d;
        } else if (name == "--progress") {
            if (!to_double(value, 86400, &d))
                return usage("--progress " + value + ": seconds, 0 (none) or more");
            o.progress = d;
        } else if (name == "--cwmpd") {
            o.cwmpd = value;
        } else if (name == "--devlib") {
            o.devlib = value;
        } else if (name == "--models-dir") {
            o.models_dir = value;
        } else {
            return usage("unknown option " + name);
        }
    }
    if (!have_acs)
        return usage("--acs URL is required");
    if (!have_count)
        return usage("--count N is required");
    if (!o.password_file.empty() && o.password_given)
        return usage("give --password or --password-file, not both");
    long n = 0;
    if (!to_long(count_text, 0, 2147483647L, &n))
        return usage("--count " + count_text + ": a number of gateways");
    if (n < 1 || n > FLEET_MAX_COUNT) {
        ParseResult r;
        r.status = 1;
        r.message = "--count " + count_text + " is out of range: give 1 to " + std::to_string(FLEET_MAX_COUNT);
        return r;
    }
    o.count = n;
    if (!level_text.empty()) {
        if (!to_long(level_text, 0, 4, &n))
            return usage("--log-level " + level_text + ": 3 or 4");
        if (n < 3) {
            ParseResult r;
            r.status = 1;
            r.message = "--log-level " + level_text + " is too low: below 3 the agents do not log their sessions; use 3 or 4";
            return r;
        }
        o.log_level = static_cast<int>(n);
    }
    if (o.jitter < 0)
        o.jitter = static_cast<double>(o.periodic);
    return {};
}

std::string usage_text()
{
    return R"(Usage: cwmpd-fleet --acs URL --count N [options]
Starts N simulated gateways, each a real cwmpd process with the devsim device
library and its own configuration and state, against one ACS; shows their
progress and, at the end or on Ctrl-C, a summary.

  --acs URL             the ACS (http:// or https://; a name, IPv4 or [IPv6] host)
  --count N             number of gateways, 1 to 20000
  --model M             tr098 (default) | tr181 | a param.xml file
  --rate R              agents started per second (default 20; 0: all at once)
  --periodic S          periodic informs every S s (default 0: off)
  --jitter J            each agent's periodic phase uniform in [0, J) s
                        (default S; 0: all in phase)
  --serial-prefix P     serial numbers P000001, P000002, ... (default FLEET)
  --user U              ACS user (default cpe)
  --password W          ACS password (default empty; shows in ps)
  --password-file F     the ACS password from the first line of F
  --cr-user U           connection-request user of every gateway (default fleet)
  --cr-password-file F  their password, first line of F (default: 24 random
                        characters written to FLEETDIR/cr-password, mode 0600)
  --cr-address A        host of every ConnectionRequestURL (default: the local
                        address that reaches the ACS)
  --cr-ports A-B        connection-request ports, one per gateway
                        (default 20000-29999; ports in use are skipped)
  --ca-file F           CA the agents trust for an https ACS (default: the
                        system's store)
  --dir DIR             where FLEETDIR = DIR/cwmpd-fleet-XXXXXX is made
                        (default $TMPDIR, else /tmp)
  --keep                keep FLEETDIR at the end
  --duration S          stop after S s (default: run until SIGINT/SIGTERM)
  --until-booted        stop once every gateway has completed its boot session
                        (exit status 1 if --duration ends first)
  --json FILE           write the summary as JSON to FILE
  --log-level L         the agents' log level, 3 or 4 (default 3)
  --reboot-delay S      seconds a rebooting gateway stays down (default 1)
  --progress S          progress line on stderr every S s (default 1; 0 none)
  --cwmpd PATH          the agent (default: the installed one)
  --devlib PATH         the device library (default: the installed
                        libdevsim.so, see make install-devsim)
  --models-dir DIR      where the sample models param.xml and param-tr181.xml
                        are (default: the installed examples)
  -h, --help            this text
  -V, --version         the version

Files in FLEETDIR:
  gateways.tsv          index, serial, cr_url, dir of every gateway (header line)
  cr-password           the generated connection-request password (0600)
  lib.so                symlink to the device library named by every param.xml
  agent-NNNNNN/conf/    param.xml, agent.conf (0600), cpe.log, stdout.txt
  agent-NNNNNN/devsim/  the simulated device's state and journal
  agent-NNNNNN/torvo/   the configuration store
  agent-NNNNNN/mq-key   the key file of the agent's control queue

A gateway whose devsim journals a reboot is stopped and started again after
--reboot-delay. SIGINT or SIGTERM stops every agent (SIGTERM, at most 5 s,
then SIGKILL), removes their control queues and FLEETDIR (unless --keep).
Exit status: 0 after a stop by signal, --duration or --until-booted; 1 a
refusal before the start or --until-booted not reached; 2 a usage error.
)";
}
