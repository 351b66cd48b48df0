// What the fleet writes for a gateway, and following a log that is
// appended to, rotated and truncated.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "checks.h"
#include "fd.h"
#include "gateway_dir.h"
#include "watch.h"

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/fleet-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { remove_tree(path); }
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void append(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::app);
    f << text;
}

FleetTemplate sample_template()
{
    FleetTemplate t;
    t.model_text = "<TR069><model><obj name=\"Device\"/></model></TR069>\n";
    t.root = "Device";
    t.acs_url = "http://acs:7547/";
    t.acs_user = "cpe";
    t.acs_password = "pw";
    t.cr_user = "fleet";
    t.cr_password = "crpw";
    t.cr_host = "[2001:db8::1]";
    t.serial_prefix = "T";
    t.count = 3;
    t.start_time = 1700000000; // 2023-11-14T22:13:20
    return t;
}

} // namespace

TEST(FleetFiles, AgentConfLines)
{
    FleetTemplate t = sample_template();
    std::vector<std::string> off = lines_of(agent_conf(t, 20005, 0));
    const std::vector<std::string> want = {"http://acs:7547/", "cpe", "pw", "0", "300", "0000-00-00T00:00:00", "",
                                           "20005", "fleet", "crpw", "3", "", "0"};
    EXPECT_EQ(off, want);
    // Periodic informs: each agent's reference time is the start plus its
    // offset, so the fleet is spread over the interval.
    t.periodic = 60;
    std::vector<std::string> on = lines_of(agent_conf(t, 20005, 42.9));
    ASSERT_EQ(on.size(), 13u);
    EXPECT_EQ(on[3], "1");
    EXPECT_EQ(on[4], "60");
    EXPECT_EQ(on[5], "2023-11-14T22:14:02");
}

TEST(FleetFiles, SeededIdentityPerModel)
{
    std::string d = seed_state("Device", "T000002", 2);
    EXPECT_NE(d.find("Device.DeviceInfo.SerialNumber=T000002\n"), std::string::npos);
    EXPECT_NE(d.find("Device.Ethernet.Interface.5.MACAddress=02:00:00:00:02:"), std::string::npos);
    EXPECT_NE(d.find("Device.Ethernet.Link.2.MACAddress=02:00:00:00:02:"), std::string::npos);
    EXPECT_NE(d.find("Device.WiFi.SSID.2.MACAddress=02:00:00:00:02:"), std::string::npos);
    std::string i = seed_state("InternetGatewayDevice", "T000002", 2);
    EXPECT_NE(i.find("InternetGatewayDevice.DeviceInfo.SerialNumber=T000002\n"), std::string::npos);
    EXPECT_NE(i.find("WANIPConnection.1.MACAddress=02:00:00:00:02:01\n"), std::string::npos);
    EXPECT_NE(i.find("WANPPPConnection.1.MACAddress=02:00:00:00:02:02\n"), std::string::npos);
    // Every MAC address of the gateway is its own.
    std::set<std::string> macs;
    for (const std::string &l : lines_of(d)) {
        if (l.find(".MACAddress=") != std::string::npos) {
            EXPECT_TRUE(macs.insert(l.substr(l.find('=') + 1)).second) << l;
        }
    }
    EXPECT_EQ(macs.size(), 9u);
}

TEST(FleetFiles, GatewayDirectories)
{
    TempDir tmp;
    FleetTemplate t = sample_template();
    std::set<key_t> keys;
    std::string why;
    for (long i = 1; i <= 3; ++i) {
        GatewayFiles g;
        ASSERT_TRUE(make_gateway(tmp.path, t, i, 20000 + static_cast<int>(i), keys, &g, &why)) << why;
        EXPECT_EQ(g.dir, tmp.path + "/agent-00000" + std::to_string(i));
        EXPECT_EQ(g.serial, "T00000" + std::to_string(i));
        EXPECT_EQ(g.cr_url, "http://[2001:db8::1]:2000" + std::to_string(i) + "/0");
        struct stat st;
        for (const std::string &f : {g.conf_dir + "/agent.conf", g.devsim_dir + "/state"}) {
            ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
        EXPECT_EQ(read_all(g.conf_dir + "/param.xml"), t.model_text);
        EXPECT_EQ(lines_of(read_all(g.conf_dir + "/agent.conf"))[7], std::to_string(20000 + i));
        ASSERT_EQ(stat(g.torvo_dir.c_str(), &st), 0);
        ASSERT_EQ(stat(g.mq_key.c_str(), &st), 0);
    }
    EXPECT_EQ(keys.size(), 3u);
    // A directory that exists already is an error, not a reuse.
    GatewayFiles again;
    EXPECT_FALSE(make_gateway(tmp.path, t, 1, 20001, keys, &again, &why));
}

TEST(FleetFiles, ModelLibraryEntry)
{
    TempDir tmp;
    std::string path = tmp.path + "/param.xml";
    std::string why, text, root;
    std::ofstream(path) << "<TR069><lib name=\"/old/libdevsim.so\"/><ca_cert name=\"/etc/ca.pem\"/>"
                           "<cl_cert name=\"/etc/c.pem\"/><model><obj name=\"InternetGatewayDevice\" rw=\"0\">"
                           "</obj></model></TR069>\n";
    ASSERT_TRUE(prepare_model(path, "/tmp/f/lib.so", false, "", &text, &root, &why)) << why;
    EXPECT_EQ(root, "InternetGatewayDevice");
    EXPECT_NE(text.find("<lib name=\"/tmp/f/lib.so\"/>"), std::string::npos);
    EXPECT_NE(text.find("<ca_cert name=\"/etc/ca.pem\"/>"), std::string::npos);
    // An https ACS: the CA given, no client certificate.
    ASSERT_TRUE(prepare_model(path, "/tmp/f/lib.so", true, "/my/ca.pem", &text, &root, &why)) << why;
    EXPECT_NE(text.find("<ca_cert name=\"/my/ca.pem\"/>"), std::string::npos);
    EXPECT_NE(text.find("<cl_cert name=\"\"/>"), std::string::npos);

    std::ofstream(path) << "<TR069><model><obj name=\"Device\"/></model></TR069>\n";
    EXPECT_FALSE(prepare_model(path, "/l", false, "", &text, &root, &why));
    EXPECT_NE(why.find("<lib name"), std::string::npos) << why;
    std::ofstream(path) << "<TR069><lib name=\"x\"/><model><obj name=\"Other\"/></model></TR069>\n";
    EXPECT_FALSE(prepare_model(path, "/l", false, "", &text, &root, &why));
    EXPECT_FALSE(prepare_model(tmp.path + "/missing.xml", "/l", false, "", &text, &root, &why));
}

TEST(FleetFiles, FollowsAppendRotationAndTruncation)
{
    TempDir tmp;
    std::string log = tmp.path + "/cpe.log";
    for (bool keep_open : {true, false}) {
        SCOPED_TRACE(keep_open ? "kept open" : "by name");
        unlink(log.c_str());
        FileTail tail(log, keep_open);
        std::vector<std::string> seen;
        auto collect = [&](const char *l, size_t n) { seen.emplace_back(l, n); };
        tail.poll(collect, true); // no file yet
        append(log, "one\ntw");
        tail.poll(collect, true);
        EXPECT_EQ(seen, std::vector<std::string>({"one"}));
        // The rest of a line and more.
        append(log, "o\nthree\n");
        tail.poll(collect, true);
        EXPECT_EQ(seen, std::vector<std::string>({"one", "two", "three"}));
        append(log, "four\n");
        if (keep_open) {
            // The rotation: what was written before the rename is read
            // from the old file, then the new one from its start.
            ASSERT_EQ(rename(log.c_str(), (log + ".bak").c_str()), 0);
            append(log, "five\n");
            tail.poll(collect, true);
            tail.poll(collect, true);
            EXPECT_EQ(seen, std::vector<std::string>({"one", "two", "three", "four", "five"}));
        } else {
            append(log, "five\n");
            tail.poll(collect, true);
            EXPECT_EQ(seen, std::vector<std::string>({"one", "two", "three", "four", "five"}));
        }
        // Truncated in place: read again from the start.
        { std::ofstream(log, std::ios::trunc) << "six\n"; }
        tail.poll(collect, true);
        EXPECT_EQ(seen.back(), "six");
        EXPECT_EQ(seen.size(), 6u);
        EXPECT_EQ(tail.tail(4), "six\n");
    }
}

TEST(FleetChecks, FreePortsSkipBusyOnes)
{
    Fd busy(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(busy.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(busy.get(), reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    std::vector<int> got = free_ports(port, port, 1);
    EXPECT_TRUE(got.empty());
    got = free_ports(port - 1 > 0 ? port - 1 : port, port, 5);
    for (int p : got)
        EXPECT_NE(p, port);
}

TEST(FleetChecks, Directory)
{
    TempDir tmp;
    std::string why;
    EXPECT_TRUE(check_dir_writable(tmp.path, &why));
    std::string file = tmp.path + "/f";
    std::ofstream(file) << "x";
    EXPECT_FALSE(check_dir_writable(file, &why));
    EXPECT_NE(why.find("not a directory"), std::string::npos) << why;
    EXPECT_FALSE(check_dir_writable(file + "/sub", &why));
    EXPECT_NE(why.find("Not a directory"), std::string::npos) << why;
}

TEST(FleetChecks, DescriptorLimitRaisedOrRefused)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_cur == RLIM_INFINITY)
        GTEST_SKIP() << "no finite descriptor limit";
    struct rlimit orig;
    bool raised = true;
    std::string why;
    // More than the hard limit allows: refused, the limit untouched.
    EXPECT_FALSE(check_fd_limit(static_cast<long>(before.rlim_max), &orig, &raised, &why));
    EXPECT_NE(why.find("raise ulimit -n or give a smaller --count"), std::string::npos) << why;
    EXPECT_FALSE(raised);
    // Room under the hard limit: the soft one is raised, the old one kept
    // for the agents.
    if (before.rlim_cur + 64 <= before.rlim_max) {
        EXPECT_TRUE(check_fd_limit(static_cast<long>(before.rlim_cur), &orig, &raised, &why)) << why;
        EXPECT_TRUE(raised);
        EXPECT_EQ(orig.rlim_cur, before.rlim_cur);
        struct rlimit now;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, before.rlim_cur + 32);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    }
}

TEST(FleetChecks, ProcessLimits)
{
    std::string why;
    EXPECT_TRUE(check_process_limits(1, 6, &why)) << why;
    // No machine has room for ten million agents: the message names the
    // limit that stops them.
    EXPECT_FALSE(check_process_limits(10000000, 6, &why));
    EXPECT_TRUE(why.find("kernel.pid_max") != std::string::npos ||
                why.find("kernel.threads-max") != std::string::npos || why.find("ulimit -u") != std::string::npos)
        << why;
}
