// The TR-181 sample configuration (examples/param-tr181.xml, made by
// tools/make-confdir.sh ... tr181) against the simulated gateway: it loads
// under the Device root, every function it names exists and answers, the
// entries whose data depend on the root use Device. paths, instances differ
// where the model says so, and the ManagementServer settings go to the
// agent's agent.conf and stun.conf under Device. as under
// InternetGatewayDevice. Parameters are found by walking the tree, not by
// path search, so these tests hold whatever root the search knows.
#include "dm_fixture.h"

#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <sys/stat.h>

#include "datamodel/dev_func.h"
#include "devsim/state.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/text.h"
#include "test_util.h"

namespace {

struct Walked {
    std::map<std::string, tr_param *> params; // full path -> parameter, instances only
    std::map<std::string, tr_obj *> objs;     // full path ending '.' -> object or instance
};

void walk(tr_obj *o, const std::string &prefix, Walked &w)
{
    for (; o; o = o->next) {
        if (o->name[0] == '0')
            continue;
        std::string path = prefix + o->name + ".";
        w.objs[path] = o;
        for (tr_param *p = o->params; p; p = p->next)
            w.params[path + p->name] = p;
        walk(o->child, path, w);
    }
}

std::string line_of(const std::string &text, int n)
{
    size_t start = 0;
    for (int i = 1; i < n; i++) {
        start = text.find('\n', start);
        if (start == std::string::npos)
            return "";
        start++;
    }
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace

class Tr181ModelTest : public DataModelTest {
protected:
    void SetUp() override
    {
        DataModelTest::SetUp();
        std::string cmd = std::string(DM_SOURCE_DIR) + "/tools/make-confdir.sh '" + dir_ + "/conf' '" DM_DEVSIM
                          "' tr181 >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        copy_text(g_paths.param_conf, (dir_ + "/conf/param.xml").c_str());
        copy_text(g_paths.attri_conf, (dir_ + "/conf/attri.conf").c_str());
        reset_object_tree();
        testing::internal::CaptureStderr();
        int r = init_object_tree();
        log_ = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0) << log_;
        walk(&root, "", w_);
    }
    void TearDown() override
    {
        unsetenv("CWMPD_CONF_DIR");
        DataModelTest::TearDown();
    }
    tr_param *param(const std::string &path)
    {
        auto it = w_.params.find(path);
        return it == w_.params.end() ? nullptr : it->second;
    }
    // The value of a parameter as text ("" and a failure when it is missing).
    ::testing::AssertionResult get(const std::string &path, std::string *out)
    {
        tr_param *p = param(path);
        if (!p)
            return ::testing::AssertionFailure() << path << " not in the model";
        char area[DEVLIB_VALUE_SIZE] = {};
        if (call_dev_func(p->dev_func, DEVLIB_OP_GET, area, p->parent->locate) != 0)
            return ::testing::AssertionFailure() << path << " get failed";
        if (strchr("sdB", p->type)) {
            *out = area;
        } else {
            int32_t n;
            memcpy(&n, area, sizeof n);
            *out = p->type == 'u' ? std::to_string(static_cast<uint32_t>(n)) : std::to_string(n);
        }
        return ::testing::AssertionSuccess();
    }
    int set(const std::string &path, const char *text)
    {
        tr_param *p = param(path);
        if (!p)
            return -100;
        return call_dev_func(p->dev_func, DEVLIB_OP_SET, const_cast<char *>(text), p->parent->locate);
    }
    int set_int(const std::string &path, int32_t v)
    {
        tr_param *p = param(path);
        if (!p)
            return -100;
        return call_dev_func(p->dev_func, DEVLIB_OP_SET, &v, p->parent->locate);
    }
    Walked w_;
};

TEST_F(Tr181ModelTest, ModelShapeAndFunctions)
{
    EXPECT_STREQ(root.name, "Device");
    EXPECT_EQ(root.next, nullptr);
    // "A few hundred parameters" with the instances present at first start.
    EXPECT_GE(w_.params.size(), 300u);
    EXPECT_LE(w_.params.size(), 800u);

    DlHandle lib(dlopen(dev_lib_path, RTLD_LAZY));
    ASSERT_TRUE(lib) << dev_lib_path;
    for (auto &pp : w_.params) {
        EXPECT_NE(dlsym(lib.get(), pp.second->dev_func), nullptr) << pp.first << " " << pp.second->dev_func;
        // One library serves both models: every function of this one is
        // its own (the TR-098 model's keep their data under other paths).
        EXPECT_EQ(std::string(pp.second->dev_func).rfind("tr181_", 0), 0u) << pp.first;
    }
    int multi = 0;
    for (auto &oo : w_.objs) {
        tr_obj *o = oo.second;
        if (o->rw != 2)
            continue;
        multi++;
        EXPECT_EQ(std::string(o->obj_dev_func).rfind("tr181_", 0), 0u) << oo.first;
        EXPECT_NE(dlsym(lib.get(), o->obj_dev_func), nullptr) << oo.first;
        EXPECT_NE(dlsym(lib.get(), o->obj_instance_func), nullptr) << oo.first;
        ASSERT_NE(o->child, nullptr) << oo.first;
        EXPECT_STREQ(o->child->name, "0") << oo.first;
    }
    EXPECT_GE(multi, 15);
    for (const char *f : {dev_funcs.manufacturer, dev_funcs.oui, dev_funcs.product_class, dev_funcs.serial,
                          dev_funcs.param_key, dev_funcs.wan, dev_funcs.diagnostic}) {
        EXPECT_EQ(std::string(f).rfind("tr181_", 0), 0u) << f << ": its data depend on the root";
        EXPECT_NE(dlsym(lib.get(), f), nullptr) << f;
    }
    for (const char *f : {dev_funcs.install, dev_funcs.upload_config, dev_funcs.upload_log, dev_funcs.flash_size,
                          dev_funcs.kill_apps, dev_funcs.parse_image, dev_funcs.write_config, dev_funcs.write_web,
                          dev_funcs.write_firmware, dev_funcs.reboot, dev_funcs.sys_cmd, dev_funcs.factory_reset})
        EXPECT_NE(dlsym(lib.get(), f), nullptr) << f;

    // The objects an ACS of a TR-181 gateway looks for, with their first
    // instances, and NAT.PortMapping open to AddObject/DeleteObject.
    for (const char *o : {"Device.DeviceInfo.", "Device.ManagementServer.", "Device.Time.",
                          "Device.Ethernet.Interface.1.", "Device.IP.Interface.1.IPv4Address.1.",
                          "Device.IP.Interface.2.IPv6Address.1.", "Device.WiFi.Radio.2.", "Device.WiFi.SSID.1.",
                          "Device.WiFi.AccessPoint.1.Security.", "Device.Hosts.Host.3.",
                          "Device.DHCPv4.Server.Pool.1.", "Device.NAT.PortMapping."})
        EXPECT_EQ(w_.objs.count(o), 1u) << o;
    tr_obj *pm = w_.objs["Device.NAT.PortMapping."];
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->rw, 2);
    EXPECT_EQ(child_names(pm), "0") << "no port mapping at first start";
    EXPECT_EQ(pm->child->rw, 1) << "port mappings are added and deleted by the ACS";

    // The forced-inform parameters of the Device root, and the path the
    // device reports as the WAN address, exist; the notifications operators
    // rely on are set.
    for (const char *p : {"Device.RootDataModelVersion", "Device.DeviceInfo.HardwareVersion",
                          "Device.DeviceInfo.SoftwareVersion", "Device.DeviceInfo.ProvisioningCode",
                          "Device.ManagementServer.ParameterKey", "Device.ManagementServer.ConnectionRequestURL"})
        EXPECT_NE(param(p), nullptr) << p;
    char wan[DEVLIB_WAN_PARAM_SIZE] = {};
    void *sym = dlsym(lib.get(), dev_funcs.wan);
    ASSERT_NE(sym, nullptr);
    ASSERT_EQ(reinterpret_cast<devlib_text_fn>(sym)(wan), 0);
    EXPECT_STREQ(wan, "Device.IP.Interface.1.IPv4Address.1.IPAddress");
    ASSERT_NE(param(wan), nullptr) << wan;
    EXPECT_EQ(param(wan)->noti, 2);
    for (const char *p : {"Device.DeviceInfo.SoftwareVersion", "Device.ManagementServer.ConnectionRequestURL",
                          "Device.ManagementServer.UDPConnectionRequestAddress"}) {
        ASSERT_NE(param(p), nullptr) << p;
        EXPECT_EQ(param(p)->noti, 2) << p;
        EXPECT_EQ(param(p)->noti_rw, 0) << p;
    }
}

TEST_F(Tr181ModelTest, EveryParameterAnswersAndSecretsAreWriteOnly)
{
    size_t secrets = 0;
    for (auto &pp : w_.params) {
        tr_param *p = pp.second;
        char area[DEVLIB_VALUE_SIZE];
        memset(area, 0x7f, sizeof area);
        EXPECT_EQ(call_dev_func(p->dev_func, DEVLIB_OP_GET, area, p->parent->locate), 0) << pp.first;
        if (strchr("sdB", p->type)) {
            EXPECT_NE(memchr(area, '\0', sizeof area), nullptr) << pp.first;
        }
        const std::string &n = pp.first;
        if (n.find("Password") != std::string::npos || n.find("Passphrase") != std::string::npos ||
            n.find("PreSharedKey") != std::string::npos || n.find("WEPKey") != std::string::npos ||
            n.find("Secret") != std::string::npos) {
            secrets++;
            EXPECT_EQ(p->rw, 1) << n << ": secrets are write-only";
            EXPECT_STREQ(area, "") << n;
        }
    }
    // ManagementServer (3) and four per access point (2).
    EXPECT_EQ(secrets, 11u);

    // Values that differ by instance, and the root's own.
    struct {
        const char *path, *value;
    } cases[] = {
        {"Device.RootDataModelVersion", "2.15"},
        {"Device.IP.Interface.1.IPv4Address.1.IPAddress", "10.20.30.41"},
        {"Device.IP.Interface.2.IPv4Address.1.IPAddress", "192.168.1.1"},
        {"Device.IP.Interface.1.IPv4Address.1.AddressingType", "DHCP"},
        {"Device.IP.Interface.2.IPv4Address.1.AddressingType", "Static"},
        {"Device.IP.Interface.1.LowerLayers", "Device.Ethernet.Link.1"},
        {"Device.IP.Interface.2.Name", "br-lan"},
        {"Device.Ethernet.Interface.1.Upstream", "1"},
        {"Device.Ethernet.Interface.3.Upstream", "0"},
        {"Device.Ethernet.Interface.3.Name", "lan3"},
        {"Device.WiFi.Radio.2.OperatingFrequencyBand", "5GHz"},
        {"Device.WiFi.SSID.2.LowerLayers", "Device.WiFi.Radio.2"},
        {"Device.WiFi.AccessPoint.2.SSIDReference", "Device.WiFi.SSID.2"},
        {"Device.Hosts.Host.2.HostName", "laptop"},
        {"Device.Hosts.HostNumberOfEntries", "3"},
        {"Device.NAT.PortMappingNumberOfEntries", "0"},
        {"Device.DeviceInfo.Manufacturer", "Zorb Networks"},
    };
    for (const auto &c : cases) {
        std::string v;
        ASSERT_TRUE(get(c.path, &v));
        EXPECT_EQ(v, c.value) << c.path;
    }
}

TEST_F(Tr181ModelTest, RootDependentEntriesKeepDevicePaths)
{
    // Identity and ParameterKey read and write the Device. paths, so the
    // fixed entry and the parameter of the same name agree.
    ASSERT_EQ(devsim_set("Device.DeviceInfo.SerialNumber", "SN-181"), 0);
    std::string v;
    ASSERT_TRUE(get("Device.DeviceInfo.SerialNumber", &v));
    EXPECT_EQ(v, "SN-181");
    char key[] = "pk-181";
    ASSERT_EQ(call_dev_func(dev_funcs.param_key, DEVLIB_OP_SET, key, nullptr), DEVLIB_OK);
    ASSERT_TRUE(get("Device.ManagementServer.ParameterKey", &v));
    EXPECT_EQ(v, "pk-181");
    char stored[64];
    ASSERT_EQ(devsim_get("Device.ManagementServer.ParameterKey", stored, sizeof stored), 0);
    EXPECT_EQ(devsim_get("InternetGatewayDevice.ManagementServer.ParameterKey", stored, sizeof stored), -1);

    // The diagnostic completes the model's own IPPing.
    EXPECT_EQ(set("Device.IP.Diagnostics.IPPing.DiagnosticsState", "Requested"), DEVLIB_OK_DIAGNOSTIC);
    EXPECT_EQ(dev_func(dev_funcs.diagnostic), 0);
    ASSERT_TRUE(get("Device.IP.Diagnostics.IPPing.DiagnosticsState", &v));
    EXPECT_EQ(v, "Complete");

    // A Wi-Fi passphrase is stored but never read back.
    EXPECT_EQ(set("Device.WiFi.AccessPoint.1.Security.KeyPassphrase", "correct horse battery"), DEVLIB_OK);
    ASSERT_EQ(devsim_get("Device.WiFi.AccessPoint.1.Security.KeyPassphrase", stored, sizeof stored), 0);
    EXPECT_STREQ(stored, "correct horse battery");
    ASSERT_TRUE(get("Device.WiFi.AccessPoint.1.Security.KeyPassphrase", &v));
    EXPECT_EQ(v, "");
    EXPECT_EQ(set("Device.WiFi.AccessPoint.1.Security.KeyPassphrase", std::string(64, 'k').c_str()), DEVLIB_INVALID);
    EXPECT_EQ(set("Device.WiFi.AccessPoint.1.Security.ModeEnabled", "WPA3-Bogus"), DEVLIB_INVALID);
    EXPECT_EQ(set_int("Device.NAT.PortMapping.1.ExternalPort", 80), -100) << "no instance yet";

    // A port mapping added through the device is there after a restart.
    tr_obj *pm = w_.objs["Device.NAT.PortMapping."];
    ASSERT_NE(pm, nullptr);
    int number = 0;
    ASSERT_EQ(call_dev_func(pm->obj_dev_func, 0, &number, pm->locate), DEVLIB_OK);
    EXPECT_EQ(number, 1);
    reset_object_tree();
    testing::internal::CaptureStderr();
    ASSERT_EQ(init_object_tree(), 0);
    testing::internal::GetCapturedStderr();
    w_ = Walked();
    walk(&root, "", w_);
    EXPECT_EQ(child_names(w_.objs["Device.NAT.PortMapping."]), "0,1");
    EXPECT_EQ(set_int("Device.NAT.PortMapping.1.ExternalPort", 8080), DEVLIB_OK);
    EXPECT_EQ(set_int("Device.NAT.PortMapping.1.ExternalPort", 70000), DEVLIB_INVALID);
    ASSERT_TRUE(get("Device.NAT.PortMappingNumberOfEntries", &v));
    EXPECT_EQ(v, "1");
}

// The ManagementServer settings the agent keeps in agent.conf and stun.conf
// are read and written there under either root.
TEST_F(Tr181ModelTest, ManagementServerGoesToAgentConfUnderEitherRoot)
{
    std::string conf = dir_ + "/agentdir";
    ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
    setenv("CWMPD_CONF_DIR", conf.c_str(), 1);
    // No control queue: the change is in agent.conf, the command only journalled.
    setenv("CWMPD_MQ_PATH", (dir_ + "/no-such-queue").c_str(), 1);
    for (const char *prefix : {"dev_ManagementServer_", "tr181_ManagementServer_"}) {
        SCOPED_TRACE(prefix);
        write_text(conf + "/agent.conf", "https://127.0.0.1:8443/cwmp\ncpe\npw\n1\n300\n0000-00-00T00:00:00\n\n"
                                         "7547\nacs\ncrpw\n3\n\n0\n");
        write_text(conf + "/stun.conf", "203.0.113.7:51000\n\n\n\n\n\n\n\n\n1\n");
        auto fn = [&](const char *leaf) { return std::string(prefix) + leaf; };
        char area[DEVLIB_VALUE_SIZE] = {};
        ASSERT_EQ(call_dev_func(fn("URL").c_str(), DEVLIB_OP_GET, area, nullptr), 0);
        EXPECT_STREQ(area, "https://127.0.0.1:8443/cwmp");
        int32_t n = 0;
        ASSERT_EQ(call_dev_func(fn("PeriodicInformInterval").c_str(), DEVLIB_OP_GET, &n, nullptr), 0);
        EXPECT_EQ(n, 300);
        n = 900;
        ASSERT_EQ(call_dev_func(fn("PeriodicInformInterval").c_str(), DEVLIB_OP_SET, &n, nullptr), DEVLIB_OK);
        std::string text = read_text(conf + "/agent.conf");
        EXPECT_EQ(line_of(text, 5), "900");
        EXPECT_EQ(line_of(text, 10), "crpw");
        char pw[] = "new-crpw";
        ASSERT_EQ(call_dev_func(fn("ConnectionRequestPassword").c_str(), DEVLIB_OP_SET, pw, nullptr), DEVLIB_OK);
        EXPECT_EQ(line_of(read_text(conf + "/agent.conf"), 10), "new-crpw");
        ASSERT_EQ(call_dev_func(fn("ConnectionRequestURL").c_str(), DEVLIB_OP_GET, area, nullptr), 0);
        EXPECT_NE(std::string(area).find(":7547/"), std::string::npos) << area;
        ASSERT_EQ(call_dev_func(fn("UDPConnectionRequestAddress").c_str(), DEVLIB_OP_GET, area, nullptr), 0);
        EXPECT_STREQ(area, "203.0.113.7:51000");
        n = 0;
        ASSERT_EQ(call_dev_func(fn("NATDetected").c_str(), DEVLIB_OP_GET, &n, nullptr), 0);
        EXPECT_EQ(n, 1);
    }
    unsetenv("CWMPD_MQ_PATH");
}
