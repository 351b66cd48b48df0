// cwmpd-fleet: a fleet of simulated gateways on one machine, each a real
// cwmpd process with the devsim device library, against one ACS. The
// checks that can refuse come first, before anything is made or started.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "checks.h"
#include "fd.h"
#include "fleet.h"
#include "gateway_dir.h"
#include "options.h"

#ifndef FLEET_VERSION
#define FLEET_VERSION "0"
#endif
#ifndef FLEET_DEFAULT_CWMPD
#define FLEET_DEFAULT_CWMPD "/usr/sbin/cwmpd"
#endif
#ifndef FLEET_DEFAULT_DEVLIB
#define FLEET_DEFAULT_DEVLIB "/usr/lib/cwmpd/libdevsim.so"
#endif
#ifndef FLEET_DEFAULT_MODELS
#define FLEET_DEFAULT_MODELS "/usr/share/cwmpd/examples"
#endif

namespace {

constexpr size_t LIB_PATH_MAX = 49; // the agent's field for the library path
constexpr long TASKS_PER_AGENT = 6;

int refuse(const std::string &why)
{
    fprintf(stderr, "cwmpd-fleet: %s\n", why.c_str());
    return 1;
}

bool plain_text(const std::string &s)
{
    return s.find_first_of("\r\n") == std::string::npos && s.size() <= 256;
}

// 24 characters from /dev/urandom, letters and digits.
bool random_password(std::string *out)
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    unsigned char raw[24];
    Fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    if (read(fd.get(), raw, sizeof raw) != static_cast<ssize_t>(sizeof raw))
        return false;
    out->clear();
    for (unsigned char c : raw)
        *out += alphabet[c % (sizeof alphabet - 1)];
    return true;
}

// The --cr-address as it goes into a URL: an IPv4 literal, an IPv6 one
// (bracketed here when given bare) or a host name; empty when none of these.
std::string cr_host_of(const std::string &a)
{
    AcsUrl u;
    std::string probe = a;
    if (a.find(':') != std::string::npos && a[0] != '[')
        probe = "[" + a + "]";
    if (!parse_acs_url("http://" + probe + "/", &u))
        return "";
    return probe;
}

} // namespace

int main(int argc, char **argv)
{
    FleetOptions o;
    ParseResult pr = parse_options(argc, argv, o);
    if (o.help) {
        fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        printf("cwmpd-fleet %s\n", FLEET_VERSION);
        return 0;
    }
    if (pr.status != 0) {
        fprintf(stderr, "cwmpd-fleet: %s\n", pr.message.c_str());
        return pr.status;
    }
    if (o.cwmpd.empty())
        o.cwmpd = FLEET_DEFAULT_CWMPD;
    if (o.devlib.empty())
        o.devlib = FLEET_DEFAULT_DEVLIB;
    if (o.models_dir.empty())
        o.models_dir = FLEET_DEFAULT_MODELS;
    if (o.dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        o.dir = tmp && *tmp ? tmp : "/tmp";
    }

    AcsUrl url;
    if (!parse_acs_url(o.acs, &url))
        return refuse("--acs " + o.acs + " is not an http:// or https:// URL with a host name, IPv4 or [IPv6] address");
    std::string why;
    if (!check_binaries(o.cwmpd, o.devlib, &why))
        return refuse(why);
    std::string model_path = o.model;
    if (o.model == "tr098")
        model_path = o.models_dir + "/param.xml";
    else if (o.model == "tr181")
        model_path = o.models_dir + "/param-tr181.xml";
    if (access(model_path.c_str(), R_OK) != 0)
        return refuse("the model " + model_path + " cannot be read (" + strerror(errno) +
                      "): give --model tr098, tr181 or a param.xml file, or --models-dir");
    if (!check_dir_writable(o.dir, &why))
        return refuse(why);
    char real[PATH_MAX];
    if (!realpath(o.dir.c_str(), real))
        return refuse("--dir " + o.dir + ": " + strerror(errno));
    std::string base = real;
    if (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string lib_probe = (base == "/" ? "" : base) + "/cwmpd-fleet-XXXXXX/lib.so";
    if (lib_probe.size() > LIB_PATH_MAX)
        return refuse("--dir " + base + " is too long: the agents name their device library as " + lib_probe +
                      ", at most " + std::to_string(LIB_PATH_MAX) + " characters; give a shorter --dir");
    struct rlimit nofile{};
    bool raised = false;
    if (!check_fd_limit(o.count, &nofile, &raised, &why))
        return refuse(why);
    if (!check_process_limits(o.count, TASKS_PER_AGENT, &why))
        return refuse(why);
    if (!o.password_file.empty() && !read_first_line(o.password_file, &o.password, &why))
        return refuse("--password-file " + why);
    std::string cr_password;
    if (!o.cr_password_file.empty()) {
        if (!read_first_line(o.cr_password_file, &cr_password, &why))
            return refuse("--cr-password-file " + why);
        if (cr_password.empty())
            return refuse("--cr-password-file " + o.cr_password_file + " holds no password on its first line");
    } else if (!random_password(&cr_password)) {
        return refuse("no random connection-request password (/dev/urandom); give --cr-password-file");
    }
    if (!plain_text(o.user) || !plain_text(o.password) || !plain_text(o.cr_user) || !plain_text(cr_password))
        return refuse("a user name or password holds a line break or is longer than 256 characters");
    if (url.https && !o.ca_file.empty() && access(o.ca_file.c_str(), R_OK) != 0)
        return refuse("--ca-file " + o.ca_file + ": " + strerror(errno));
    std::vector<int> ports = free_ports(o.port_lo, o.port_hi, static_cast<size_t>(o.count));
    if (static_cast<long>(ports.size()) < o.count)
        return refuse("--cr-ports " + std::to_string(o.port_lo) + "-" + std::to_string(o.port_hi) + " has " +
                      std::to_string(ports.size()) + " free ports, " + std::to_string(o.count) +
                      " gateways need one each: give a wider range");
    std::string local;
    if (!check_acs_reachable(url, 3000, &local, &why))
        return refuse(why);
    std::string cr_host = local;
    if (!o.cr_address.empty()) {
        cr_host = cr_host_of(o.cr_address);
        if (cr_host.empty())
            return refuse("--cr-address " + o.cr_address + " is not an IPv4 or IPv6 address or a host name");
    }

    Fleet fleet(o, cr_host, nofile, raised);
    if (!fleet.init_signals(&why))
        return refuse(why);
    std::string dir_template = base + "/cwmpd-fleet-XXXXXX";
    std::vector<char> buf(dir_template.begin(), dir_template.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return refuse("--dir " + base + ": " + strerror(errno));
    std::string fleetdir = buf.data();
    fleet.set_fleetdir(fleetdir);
    auto fail = [&](const std::string &w) {
        remove_tree(fleetdir);
        return refuse(w);
    };
    char devlib_real[PATH_MAX];
    if (!realpath(o.devlib.c_str(), devlib_real))
        return fail("--devlib " + o.devlib + ": " + strerror(errno));
    std::string lib = fleetdir + "/lib.so";
    if (symlink(devlib_real, lib.c_str()) != 0)
        return fail(lib + ": " + strerror(errno));
    if (o.cr_password_file.empty() && !write_new_file(fleetdir + "/cr-password", cr_password + "\n", 0600))
        return fail(fleetdir + "/cr-password: " + strerror(errno));

    FleetTemplate t;
    if (!prepare_model(model_path, lib, url.https, o.ca_file, &t.model_text, &t.root, &why))
        return fail(why);
    t.acs_url = o.acs;
    t.acs_user = o.user;
    t.acs_password = o.password;
    t.periodic = o.periodic;
    t.jitter = o.jitter;
    t.start_time = static_cast<long long>(time(nullptr));
    t.cr_user = o.cr_user;
    t.cr_password = cr_password;
    t.cr_host = cr_host;
    t.serial_prefix = o.serial_prefix;
    t.count = o.count;
    if (!fleet.prepare(t, ports, &why))
        return fail(why);
    // The ports are bound by the agents from here on; a port taken between
    // the check and an agent's start shows as that agent's exit.
    int status = fleet.run();
    if (o.keep) {
        fprintf(stderr, "cwmpd-fleet: kept %s\n", fleetdir.c_str());
    } else if (!remove_tree(fleetdir)) {
        fprintf(stderr, "cwmpd-fleet: %s could not be removed completely: %s\n", fleetdir.c_str(), strerror(errno));
    }
    return status;
}
