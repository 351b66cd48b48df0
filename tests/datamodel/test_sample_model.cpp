// The sample configuration (examples/param.xml made by tools/make-confdir.sh)
// against the simulated gateway: it loads, every function it names exists
// and answers, and values, refusals, instances and their persistence behave.
#include "dm_fixture.h"

#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <set>

#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/text.h"

namespace {

// The tests generate a configuration directory with a shell script, build the object tree from it
// and call device functions through call_dev_func. The fixture's SetUp leaves a freshly loaded
// tree. Its get and set helpers resolve a path in that tree on each call and hand the parent's
// locate to the device function. load_model tears the tree down and builds it again, which also
// stands for a restart, so object pointers taken before it must be searched for again. walk
// flattens the tree into path and pointer lists for the two tests that check the model as a whole.
void walk(tr_obj *o, const std::string &prefix, bool skip_instances,
          std::vector<std::pair<std::string, tr_param *>> &params, std::vector<tr_obj *> &objs)
{
    for (; o; o = o->next) {
        bool instance = o->name[0] >= '1' && o->name[0] <= '9';
        // With skip_instances a table is seen through its template, otherwise through its real
        // instances: a Host table holding 0, 1 and 2 gives only Host.0. in the first mode, Host.1.
        // and Host.2. in the second. The continue also leaves out everything below the skipped
        // object.
        if (skip_instances ? instance : o->name[0] == '0')
            continue;
        std::string path = prefix + o->name + ".";
        objs.push_back(o);
        for (tr_param *p = o->params; p; p = p->next)
            params.emplace_back(path + p->name, p);
        // Siblings are handled by the loop and only depth by recursion, so an object's parameters
        // are listed before those of its children.
        walk(o->child, path, skip_instances, params, objs);
    }
}

} // namespace

class SampleModelTest : public DataModelTest {
protected:
    void SetUp() override
    {
        DataModelTest::SetUp();
        // The single quotes keep each path one shell word even if it holds spaces. Only stdout is
        // discarded, so the script's error messages still reach the test output.
        std::string cmd = std::string(DM_SOURCE_DIR) + "/tools/make-confdir.sh '" + dir_ + "/conf' '" DM_DEVSIM
                          "' >/dev/null";
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a
        // half-made configuration.
        ASSERT_EQ(system(cmd.c_str()), 0);
        copy_text(g_paths.param_conf, (dir_ + "/conf/param.xml").c_str());
        copy_text(g_paths.attri_conf, (dir_ + "/conf/attri.conf").c_str());
        load_model();
    }
    void load_model()
    {
        reset_object_tree();
        // The capture has to be closed before the assertion: googletest allows one stderr capture
        // at a time, and an early return would leave it open. The text is kept in log_ to explain
        // a failed load.
        testing::internal::CaptureStderr();
        int r = init_object_tree();
        log_ = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0) << log_;
    }
    int get_text(const char *path, std::string &out)
    {
        tr_param *p = param_search_param(path);
        // -100 lies outside the results the tests expect from device functions, so a mistyped path
        // can't pass for a refusal.
        if (!p)
            return -100;
        // Zero filling makes a getter that writes nothing read as an empty string. The text is
        // copied out even when the call fails; only an unknown path leaves out untouched.
        char area[DEVLIB_VALUE_SIZE] = {};
        int r = call_dev_func(p->dev_func, DEVLIB_OP_GET, area, p->parent->locate);
        out = area;
        return r;
    }
    int set(const char *path, const char *text)
    {
        tr_param *p = param_search_param(path);
        if (!p)
            return -100;
        // The cast only satisfies the shared in/out buffer argument. Callers pass string literals,
        // so a setter must not write through it.
        return call_dev_func(p->dev_func, DEVLIB_OP_SET, const_cast<char *>(text), p->parent->locate);
    }
    int set_int(const char *path, int32_t v)
    {
        tr_param *p = param_search_param(path);
        if (!p)
            return -100;
        // Integers travel as the address of a binary int32_t, not as digits, so this helper is
        // only for integer parameters and set() only for textual ones.
        return call_dev_func(p->dev_func, DEVLIB_OP_SET, &v, p->parent->locate);
    }
};

TEST_F(SampleModelTest, ModelShapeAndFunctions)
{
    std::vector<std::pair<std::string, tr_param *>> params;
    std::vector<tr_obj *> objs;
    // Walking templates counts each table's columns once, however many instances the device
    // reports.
    walk(&root, "", true, params, objs);
    EXPECT_GE(params.size(), 150u);
    EXPECT_LE(params.size(), 300u);

    DlHandle lib(dlopen(dev_lib_path, RTLD_LAZY));
    ASSERT_TRUE(lib) << dev_lib_path;
    std::set<std::string> names;
    for (auto &pp : params)
        EXPECT_NE(dlsym(lib.get(), pp.second->dev_func), nullptr) << pp.first << " " << pp.second->dev_func;
    int multi = 0;
    for (tr_obj *o : objs) {
        // rw 2 marks a table. It needs a function to add and delete, one that lists instances, a
        // positive limit, and the template "0" as its first child.
        if (o->rw == 2) {
            multi++;
            EXPECT_NE(dlsym(lib.get(), o->obj_dev_func), nullptr) << o->name;
            EXPECT_NE(dlsym(lib.get(), o->obj_instance_func), nullptr) << o->name;
            EXPECT_GT(o->max, 0) << o->name;
            ASSERT_NE(o->child, nullptr) << o->name;
            EXPECT_STREQ(o->child->name, "0") << o->name;
        }
    }
    EXPECT_GE(multi, 8);
    // These are looked up but not called, which matters because the list includes reboot,
    // factory_reset and the write functions.
    for (const char *f : {dev_funcs.install, dev_funcs.manufacturer, dev_funcs.oui, dev_funcs.product_class,
                          dev_funcs.serial, dev_funcs.param_key, dev_funcs.upload_config, dev_funcs.upload_log,
                          dev_funcs.flash_size, dev_funcs.kill_apps, dev_funcs.parse_image, dev_funcs.write_config,
                          dev_funcs.write_web, dev_funcs.write_firmware, dev_funcs.reboot, dev_funcs.wan,
                          dev_funcs.sys_cmd, dev_funcs.factory_reset, dev_funcs.diagnostic})
        EXPECT_NE(dlsym(lib.get(), f), nullptr) << f;

    // Fixed attributes operators rely on.
    tr_param *sw = param_search_param("InternetGatewayDevice.DeviceInfo.SoftwareVersion");
    ASSERT_NE(sw, nullptr);
    // In TR-069 notification level 2 is active notification.
    EXPECT_EQ(sw->noti, 2);
    EXPECT_EQ(sw->noti_rw, 0);
    tr_param *crurl = param_search_param("InternetGatewayDevice.ManagementServer.ConnectionRequestURL");
    ASSERT_NE(crurl, nullptr);
    EXPECT_EQ(crurl->noti, 2);
    EXPECT_EQ(crurl->noti_rw, 0);
    EXPECT_EQ(param_search_param("InternetGatewayDevice.ManagementServer.PeriodicInformInterval")->type, 'u');

    // The path the device reports for the Inform exists.
    char wan[DEVLIB_WAN_PARAM_SIZE] = {};
    void *sym = dlsym(lib.get(), dev_funcs.wan);
    ASSERT_NE(sym, nullptr);
    // The symbol is valid only while lib stays open. The path it writes must also resolve in the
    // tree, which ties the library to the model.
    ASSERT_EQ(reinterpret_cast<devlib_text_fn>(sym)(wan), 0);
    EXPECT_NE(param_search_param(wan), nullptr) << wan;
}

TEST_F(SampleModelTest, EveryParameterAnswers)
{
    std::vector<std::pair<std::string, tr_param *>> params;
    std::vector<tr_obj *> objs;
    // Instances are walked here, not templates, because the getters need real instance numbers in
    // locate.
    walk(&root, "", false, params, objs);
    size_t secrets = 0;
    for (auto &pp : params) {
        tr_param *p = pp.second;
        char area[DEVLIB_VALUE_SIZE];
        // The non-zero fill exposes a getter that returns 0 without terminating its text: memchr
        // then finds no zero byte. Integer types are exempt, as they store binary values.
        memset(area, 0x7f, sizeof area);
        EXPECT_EQ(call_dev_func(p->dev_func, DEVLIB_OP_GET, area, p->parent->locate), 0) << pp.first;
        if (strchr("sdB", p->type)) {
            EXPECT_NE(memchr(area, '\0', sizeof area), nullptr) << pp.first;
        }
        // The fragments are matched against the whole path, not just the last component. Reading
        // such a parameter must succeed and give an empty string, rather than fail.
        if (pp.first.find("Password") != std::string::npos || pp.first.find("Passphrase") != std::string::npos) {
            secrets++;
            EXPECT_EQ(p->rw, 1) << pp.first << ": secrets are write-only";
            EXPECT_STREQ(area, "") << pp.first;
        }
    }
    // ManagementServer (3) and WLAN; the PPP connection has no instance yet.
    EXPECT_GE(secrets, 4u);
    std::string v;
    // The 2 in the path reaches the getter through the parent's locate, and the name coming back
    // shows that the right entry was read.
    ASSERT_EQ(get_text("InternetGatewayDevice.LANDevice.1.Hosts.Host.2.HostName", v), 0);
    EXPECT_EQ(v, "host-2");
    ASSERT_EQ(get_text("InternetGatewayDevice.DeviceInfo.Manufacturer", v), 0);
    EXPECT_FALSE(v.empty());
}

TEST_F(SampleModelTest, SetResults)
{
    // The rows run in order against the same device state, and the reads after the loop depend on
    // that. The 39-character SSID is refused with -2 after "guest-net" was accepted, so
    // "guest-net" must still be there; channel 200 is refused before 11 is set.
    struct {
        const char *path;
        const char *text; // nullptr: integer value
        int32_t number;
        int result;
    } cases[] = {
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID", "guest-net", 0, 0},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID", "a-name-far-longer-than-thirty-two-chars", 0, -2},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.BeaconType", "Bogus", 0, -2},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.BeaconType", "WPAand11i", 0, 0},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.Channel", nullptr, 200, -2},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.Channel", nullptr, 11, 0},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.Enable", nullptr, 5, -2},
        {"InternetGatewayDevice.ManagementServer.PeriodicInformInterval", nullptr, 0, -2},
        {"InternetGatewayDevice.ManagementServer.PeriodicInformTime", "2026-13-45", 0, -2},
        {"InternetGatewayDevice.ManagementServer.PeriodicInformTime", "2026-03-01T04:00:00", 0, 0},
        {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress", "300.1.1.1", 0, -2},
        {"InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress", "192.168.7.1",
         0, 1},
        {"InternetGatewayDevice.IPPingDiagnostics.DiagnosticsState", "Complete", 0, -2},
        {"InternetGatewayDevice.IPPingDiagnostics.DiagnosticsState", "Requested", 0, 2},
        {"InternetGatewayDevice.ManagementServer.ConnectionRequestPassword", "s3cret", 0, 0},
    };
    for (const auto &c : cases) {
        // A null text selects the integer setter. A path that doesn't resolve gives -100, which
        // matches no expected result, so a wrong path fails its row.
        int r = c.text ? set(c.path, c.text) : set_int(c.path, c.number);
        EXPECT_EQ(r, c.result) << c.path << " = " << (c.text ? c.text : std::to_string(c.number));
    }
    std::string v;
    ASSERT_EQ(get_text("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID", v), 0);
    EXPECT_EQ(v, "guest-net");
    ASSERT_EQ(get_text("InternetGatewayDevice.ManagementServer.ConnectionRequestPassword", v), 0);
    EXPECT_EQ(v, "") << "passwords read back empty";
    tr_param *ch = param_search_param("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.Channel");
    int32_t n = 0;
    // The channel is read straight into an int32_t because get_text would treat the binary value
    // as characters.
    ASSERT_EQ(call_dev_func(ch->dev_func, DEVLIB_OP_GET, &n, ch->parent->locate), 0);
    EXPECT_EQ(n, 11);
}

TEST_F(SampleModelTest, InstancesThroughDeviceAndRestart)
{
    EXPECT_EQ(child_names(param_search_obj("InternetGatewayDevice.LANDevice.1.Hosts.Host.")), "0,1,2");
    tr_obj *ppp = param_search_obj("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.");
    ASSERT_NE(ppp, nullptr);
    EXPECT_EQ(child_names(ppp), "0");
    tr_obj *wlan = param_search_obj("InternetGatewayDevice.LANDevice.1.WLANConfiguration.");
    ASSERT_NE(wlan, nullptr);

    int number = 0;
    // Operation 0 adds an instance and writes its number into the argument. With instance 1
    // present the device picks 2. The device call doesn't touch the tree, so add_object_tree must
    // follow with the same number.
    ASSERT_EQ(call_dev_func(wlan->obj_dev_func, 0, &number, wlan->locate), 0);
    EXPECT_EQ(number, 2);
    ASSERT_EQ(add_object_tree(number, wlan), 0);
    std::string v;
    ASSERT_EQ(get_text("InternetGatewayDevice.LANDevice.1.WLANConfiguration.2.SSID", v), 0);
    EXPECT_EQ(v, "Zorb-2");
    ASSERT_EQ(get_text("InternetGatewayDevice.LANDevice.1.LANWLANConfigurationNumberOfEntries", v), 0);

    int ppp_number = 0;
    // Result 1 is still a success: the number is valid and the instance is added to the tree.
    EXPECT_EQ(call_dev_func(ppp->obj_dev_func, 0, &ppp_number, ppp->locate), 1) << "PPP needs a reboot";
    ASSERT_EQ(add_object_tree(ppp_number, ppp), 0);
    tr_obj *host = param_search_obj("InternetGatewayDevice.LANDevice.1.Hosts.Host.");
    int refused = 0;
    EXPECT_EQ(call_dev_func(host->obj_dev_func, 0, &refused, host->locate), -1) << "hosts are not added by the ACS";

    // Delete instance 1 of WLANConfiguration through the device.
    tr_obj *one = param_search_obj("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.");
    ASSERT_NE(one, nullptr);
    int del = 1;
    // Operation 1 deletes. It takes the instance's own locate, where adding takes the table's, so
    // it must run before del_object removes that node. The remaining instance keeps its number.
    ASSERT_EQ(call_dev_func(wlan->obj_dev_func, 1, &del, one->locate), 0);
    del_object(wlan, one);
    EXPECT_EQ(child_names(wlan), "0,2");

    // The device remembers: a restart finds the same instances.
    load_model();
    EXPECT_EQ(child_names(param_search_obj("InternetGatewayDevice.LANDevice.1.WLANConfiguration.")), "0,2");
    EXPECT_EQ(child_names(param_search_obj("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.")),
              "0," + std::to_string(ppp_number));
    // Until the device is full.
    wlan = param_search_obj("InternetGatewayDevice.LANDevice.1.WLANConfiguration.");
    // The table holds only instance 2 here, so three adds reach the limit of 4. They get 3, 4 and
    // 5: the freed number 1 is not reused.
    for (int i = 0; i < 3; i++) {
        int k = 0;
        ASSERT_EQ(call_dev_func(wlan->obj_dev_func, 0, &k, wlan->locate), 0);
        ASSERT_EQ(add_object_tree(k, wlan), 0);
    }
    int k = 0;
    // The limit applies to how many instances exist, not to their numbers, since 5 was accepted.
    // The template doesn't count, and the refused add leaves the tree as it was.
    EXPECT_EQ(call_dev_func(wlan->obj_dev_func, 0, &k, wlan->locate), -1) << "max 4";
    EXPECT_EQ(child_names(wlan), "0,2,3,4,5");
}
