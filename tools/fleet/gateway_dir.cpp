#include "gateway_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <random>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwmpd/mq.h>

#include "fd.h"
#include "gen.h"

namespace {

bool read_file(const std::string &path, std::string *out, size_t limit)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > limit)
            return false;
    }
}

// Replaces the name="..." of every <tag name="..."/> by value; the count.
int replace_entry(std::string &text, const std::string &tag, const std::string &value)
{
    std::string open_tag = "<" + tag + " name=\"";
    int n = 0;
    size_t at = 0;
    while ((at = text.find(open_tag, at)) != std::string::npos) {
        size_t v = at + open_tag.size();
        size_t end = text.find("\"/>", v);
        if (end == std::string::npos)
            break;
        text.replace(v, end - v, value);
        at = v + value.size();
        ++n;
    }
    return n;
}

} // namespace

bool write_new_file(const std::string &path, const std::string &text, mode_t mode)
{
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid())
        return false;
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd.get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return fchmod(fd.get(), mode) == 0;
}

bool prepare_model(const std::string &path, const std::string &lib, bool https, const std::string &ca_file,
                   std::string *text, std::string *root, std::string *why)
{
    if (!read_file(path, text, 16 << 20)) {
        *why = "the model " + path + " cannot be read: give --model tr098, tr181 or a readable param.xml";
        return false;
    }
    size_t obj = text->find("<obj name=\"");
    if (obj != std::string::npos) {
        size_t v = obj + 11;
        *root = text->substr(v, text->find('"', v) - v);
    }
    if (*root != "InternetGatewayDevice" && *root != "Device") {
        *why = "the model " + path + " has neither an InternetGatewayDevice nor a Device root";
        return false;
    }
    if (replace_entry(*text, "lib", lib) != 1) {
        *why = "the model " + path + " does not have exactly one <lib name=\"...\"/> entry";
        return false;
    }
    if (https) {
        // The agent refuses a certificate path longer than 255 characters.
        if (ca_file.size() > 255) {
            *why = "--ca-file " + ca_file + " is longer than 255 characters";
            return false;
        }
        replace_entry(*text, "ca_cert", ca_file);
        replace_entry(*text, "cl_cert", "");
        replace_entry(*text, "cl_key", "");
    }
    return true;
}

std::string seed_state(const std::string &root, const std::string &serial, long index)
{
    std::string s = root + ".DeviceInfo.SerialNumber=" + serial + "\n";
    int iface = 1;
    auto mac = [&](const std::string &key) { s += key + "=" + fleet_mac(index, iface++) + "\n"; };
    if (root == "Device") {
        for (int i = 1; i <= 5; ++i)
            mac("Device.Ethernet.Interface." + std::to_string(i) + ".MACAddress");
        for (int i = 1; i <= 2; ++i)
            mac("Device.Ethernet.Link." + std::to_string(i) + ".MACAddress");
        for (int i = 1; i <= 2; ++i) {
            // An SSID's BSSID is its MAC address.
            std::string base = "Device.WiFi.SSID." + std::to_string(i);
            s += base + ".BSSID=" + fleet_mac(index, iface) + "\n";
            mac(base + ".MACAddress");
        }
    } else {
        const std::string wan = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.";
        mac(wan + "WANIPConnection.1.MACAddress");
        mac(wan + "WANPPPConnection.1.MACAddress");
    }
    return s;
}

std::string agent_conf(const FleetTemplate &t, int port, double jitter_offset)
{
    std::string ref = "0000-00-00T00:00:00";
    if (t.periodic > 0)
        ref = utc_text(t.start_time + static_cast<long long>(jitter_offset));
    const std::string lines[] = {t.acs_url,
                                 t.acs_user,
                                 t.acs_password,
                                 t.periodic > 0 ? "1" : "0",
                                 std::to_string(t.periodic > 0 ? t.periodic : 300),
                                 ref,
                                 "",
                                 std::to_string(port),
                                 t.cr_user,
                                 t.cr_password,
                                 "3",
                                 "",
                                 "0"};
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

bool make_gateway(const std::string &fleetdir, const FleetTemplate &t, long index, int port,
                  std::set<key_t> &keys, GatewayFiles *g, std::string *why)
{
    char name[32];
    snprintf(name, sizeof name, "/agent-%06ld", index);
    g->dir = fleetdir + name;
    g->conf_dir = g->dir + "/conf";
    g->devsim_dir = g->dir + "/devsim";
    g->torvo_dir = g->dir + "/torvo";
    g->serial = fleet_serial(t.serial_prefix, index, t.count);
    g->cr_url = "http://" + t.cr_host + ":" + std::to_string(port) + "/0";
    for (const std::string *d : {&g->dir, &g->conf_dir, &g->devsim_dir, &g->torvo_dir})
        if (mkdir(d->c_str(), 0700) != 0) {
            *why = *d + ": " + strerror(errno);
            return false;
        }
    static std::mt19937_64 rng{std::random_device{}()};
    double offset = 0;
    if (t.periodic > 0 && t.jitter > 0)
        offset = std::uniform_real_distribution<double>(0, t.jitter)(rng);
    if (!write_new_file(g->conf_dir + "/param.xml", t.model_text, 0644) ||
        !write_new_file(g->conf_dir + "/agent.conf", agent_conf(t, port, offset), 0600) ||
        !write_new_file(g->devsim_dir + "/state", seed_state(t.root, g->serial, index), 0600)) {
        *why = g->dir + ": " + strerror(errno);
        return false;
    }
    // ftok keeps 16 bits of the inode: a key file whose key another gateway
    // has, or that names an existing queue, is left and another one made.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string path = g->dir + "/mq-key" + (attempt ? "." + std::to_string(attempt) : "");
        if (!write_new_file(path, "", 0600)) {
            *why = path + ": " + strerror(errno);
            return false;
        }
        key_t key = ftok(path.c_str(), CWMPD_MQ_PROJECT_ID);
        if (key == -1)
            continue;
        if (keys.count(key) || msgget(key, 0) >= 0)
            continue;
        keys.insert(key);
        g->mq_key = path;
        return true;
    }
    *why = g->dir + ": no key file with a control-queue key of its own";
    return false;
}

namespace {
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}
} // namespace

bool remove_tree(const std::string &path)
{
    return nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) == 0;
}
