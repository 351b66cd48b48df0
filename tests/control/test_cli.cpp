// The control channel's commands on a small tree: value changes by
// notification attribute, instances added and deleted, the settings
// commands, and refused messages that change nothing.
#include "../rpc/rpc_fixture.h"

#include <semaphore.h>
#include <string>
#include <vector>

#include "control/changed_param.h"
#include "control/cli.h"
#include "datamodel/attri_conf.h"
#include "datamodel/TRF_param.h"
#include "datamodel/tree_lock.h"
#include "events/event.h"
#include "runtime/global_res.h"

namespace {

const char *kModel = R"(<?xml version="1.0"?>
<!--Param.xml-->
<TR069><model>
<obj name="InternetGatewayDevice" rw="0">
  <param name="Active" type="string" rw="2" dev_func="t_str" noti="2"/>
  <param name="Passive" type="string" rw="2" dev_func="t_str" noti="1"/>
  <param name="Off" type="string" rw="2" dev_func="t_str" noti="0"/>
  <obj name="ManagementServer" rw="0">
    <param name="PeriodicInformEnable" type="boolean" rw="2" dev_func="t_bool" noti="2"/>
    <param name="PeriodicInformInterval" type="unsignedInt" rw="2" dev_func="t_uint" noti="1"/>
    <param name="PeriodicInformTime" type="dateTime" rw="2" dev_func="t_time"/>
  </obj>
  <obj name="Host" rw="1" max="2" obj_dev_func="t_host">
    <obj name="0" rw="0">
      <param name="Name" type="string" rw="2" dev_func="t_hostname" noti="1"/>
    </obj>
  </obj>
  <obj name="Fixed" rw="0">
    <param name="P" type="string" rw="0" dev_func="t_ro"/>
  </obj>
</obj>
</model>
<functions><lib name="@LIB@"/><paramkey name="t_paramkey"/></functions>
</TR069>
)";

class Cli : public rpctest::RpcTest {
protected:
    void SetUp() override
    {
        RpcTest::SetUp();
        std::string xml = kModel;
        xml.replace(xml.find("@LIB@"), 5, dir_ + "/dev.so");
        write(dir_ + "/param.xml", xml);
        ASSERT_EQ(init_attr(), 0);
        load_tree();
        ASSERT_EQ(init_changed_param_name_list(), 0);
        set_g_period_iv(60);
        set_g_period_enable(0);
        set_g_period_time(0);
        set_flag_periodtime_change(0);
        session_requests(); // the settings above woke the (absent) event thread
    }

    void TearDown() override
    {
        for (param_list_node *n = changed_param_name_list.next; n != &changed_param_name_list; n = n->next)
            n->sent = 1;
        flush_changed_param_list();
        RpcTest::TearDown();
    }

    static int send(const std::string &text) { return process_mq(text.c_str(), text.size() + 1); }

    static std::vector<std::string> changed()
    {
        std::vector<std::string> v;
        for (param_list_node *n = changed_param_name_list.next; n != &changed_param_name_list; n = n->next)
            v.push_back(n->name);
        return v;
    }

    static bool posted() { return sem_trywait(&SEM_INFORM) == 0; }
    // Posts of SEM_INFORM that ask for a session (not those that only woke
    // the event thread for its timers), all taken.
    static int session_requests()
    {
        int n = 0;
        while (posted())
            n += take_timer_wake() ? 0 : 1;
        return n;
    }
    static bool has_event(const char *code)
    {
        event_list_node n;
        return find_event(code, &n);
    }
    static bool exists(const char *path) { return param_search(path) != nullptr; }
};

const char *const ACTIVE = "InternetGatewayDevice.Active";
const char *const PASSIVE = "InternetGatewayDevice.Passive";
const char *const OFF = "InternetGatewayDevice.Off";

TEST_F(Cli, ValueChangeFollowsTheNotificationAttribute)
{
    struct Case {
        const char *what;
        std::vector<const char *> names;
        int level;
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases = {
        {"active then off", {ACTIVE, OFF}, 2, {ACTIVE}},
        {"off only", {OFF}, 0, {}},
        {"passive twice, listed once", {PASSIVE, PASSIVE}, 1, {PASSIVE}},
        {"passive and active", {PASSIVE, ACTIVE}, 2, {PASSIVE, ACTIVE}},
        {"no names", {}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        EXPECT_EQ(val_changed(c.names.data(), static_cast<int>(c.names.size())), c.level);
        EXPECT_EQ(changed(), c.listed);
        EXPECT_EQ(has_event("4 VALUE CHANGE"), c.level > 0);
        EXPECT_EQ(count_event_list(), c.level > 0 ? 1 : 0);
    }
}

TEST_F(Cli, ValueChangeStopsAtAnUnknownNameAndSkipsAWrongAttribute)
{
    const char *names[] = {PASSIVE, "InternetGatewayDevice.Missing", ACTIVE};
    EXPECT_EQ(val_changed(names, 3), -1);
    EXPECT_EQ(changed(), std::vector<std::string>{PASSIVE}); // done before the stop
    EXPECT_EQ(count_event_list(), 0);

    const char *object[] = {"InternetGatewayDevice.Fixed."};
    EXPECT_EQ(val_changed(object, 1), -1);

    param_search_param(OFF)->noti = 7;
    const char *odd[] = {OFF, PASSIVE};
    EXPECT_EQ(val_changed(odd, 2), 1);
    EXPECT_EQ(changed(), std::vector<std::string>{PASSIVE});
}

TEST_F(Cli, ValueChangeCommandPostsOnlyForActiveNotification)
{
    EXPECT_EQ(send(std::string("2 ") + PASSIVE), 0);
    EXPECT_FALSE(posted());
    EXPECT_EQ(send(std::string("2 ") + OFF + " " + ACTIVE), 0);
    EXPECT_TRUE(posted());
    EXPECT_FALSE(posted()); // once
    EXPECT_EQ(send("2 InternetGatewayDevice.Missing"), -1);
    EXPECT_FALSE(posted());
}

TEST_F(Cli, BootstrapQueuesTheEventAndPosts)
{
    EXPECT_EQ(send("1"), 0);
    EXPECT_TRUE(has_event("0 BOOTSTRAP"));
    EXPECT_TRUE(posted());
}

TEST_F(Cli, SettingsCommandsSetAndReportTheirParameter)
{
    // Each setting moves the periodic schedule at once (the event thread is
    // woken); only an active notification also asks for a session.
    EXPECT_EQ(send("5 300"), 0);
    EXPECT_EQ(get_g_period_iv(), 300);
    EXPECT_EQ(get_flag_periodtime_change(), 1);
    EXPECT_EQ(changed(), std::vector<std::string>{"InternetGatewayDevice.ManagementServer.PeriodicInformInterval"});
    EXPECT_EQ(session_requests(), 0); // the interval's notification is passive here

    set_flag_periodtime_change(0);
    EXPECT_EQ(send("8 1"), 0);
    EXPECT_EQ(get_g_period_enable(), 1);
    EXPECT_EQ(get_flag_periodtime_change(), 1);
    EXPECT_EQ(session_requests(), 1); // the enable's is active

    set_flag_periodtime_change(0);
    EXPECT_EQ(send("9 1700000000"), 0);
    EXPECT_EQ(get_g_period_time(), 1700000000);
    EXPECT_EQ(get_flag_periodtime_change(), 1);
    EXPECT_EQ(changed().size(), 2u); // the time's notification is off

    EXPECT_EQ(send("4 9"), 0);
    EXPECT_EQ(get_max_try_time(), 9);
}

TEST_F(Cli, LoggerCommand)
{
    int level = log_settings.level, mode = log_settings.out_mode;
    int size = log_settings.size_kb, module = log_settings.module;
    EXPECT_EQ(send("3 2 0 0 3"), 0);
    EXPECT_EQ(log_settings.level.load(), 2);
    EXPECT_EQ(log_settings.out_mode.load(), 0);
    EXPECT_EQ(log_settings.size_kb.load(), size); // 0 keeps the size
    EXPECT_EQ(log_settings.module.load(), 3);
    set_logger(level, mode, size, module);
}

TEST_F(Cli, RefusedMessagesChangeNothing)
{
    const std::vector<std::string> bad = {"5", "5 abc", "5 30x", "8", "9", "4", "3 4 1", "6 InternetGatewayDevice.Host.",
                                          "6 InternetGatewayDevice.Host. 1 InternetGatewayDevice.Host.", "10",
                                          "hello", ""};
    for (const std::string &t : bad) {
        SCOPED_TRACE(t);
        EXPECT_EQ(send(t), -1);
    }
    std::string over(300, '2');
    EXPECT_EQ(process_mq(over.c_str(), over.size()), -1);
    EXPECT_EQ(process_mq("1", 1), -1); // no terminator
    EXPECT_EQ(get_g_period_iv(), 60);
    EXPECT_EQ(get_g_period_enable(), 0);
    EXPECT_FALSE(exists("InternetGatewayDevice.Host.1."));
    EXPECT_EQ(count_event_list(), 0);
    EXPECT_FALSE(posted());
    EXPECT_EQ(pthread_mutex_trylock(&tree_lock), 0); // released on every path
    pthread_mutex_unlock(&tree_lock);
}

TEST_F(Cli, AddInstancesInOrderStoppingAtTheFirstFailure)
{
    EXPECT_EQ(send("6 InternetGatewayDevice.Host. 3 InternetGatewayDevice.Host. 12"), 0);
    EXPECT_TRUE(exists("InternetGatewayDevice.Host.3.Name"));
    EXPECT_TRUE(exists("InternetGatewayDevice.Host.12.Name"));

    // The first fails (no such object), so the second is not tried.
    EXPECT_EQ(send("6 InternetGatewayDevice.Nope. 4 InternetGatewayDevice.Host. 5"), -1);
    EXPECT_FALSE(exists("InternetGatewayDevice.Host.5."));
    // An instance that exists, an object that has no instances, a parameter.
    EXPECT_EQ(add_multi_obj("InternetGatewayDevice.Host.", 3), -1);
    EXPECT_EQ(add_multi_obj("InternetGatewayDevice.Fixed.", 1), -1);
    EXPECT_EQ(add_multi_obj("InternetGatewayDevice.Active", 1), -1);
}

TEST_F(Cli, DeleteInstanceDropsItsAttributesAndPendingChanges)
{
    ASSERT_EQ(send("6 InternetGatewayDevice.Host. 3 InternetGatewayDevice.Host. 31"), 0);
    for (const char *n : {"InternetGatewayDevice.Host.3.Name", "InternetGatewayDevice.Host.31.Name"}) {
        TR_param_attr rec = {};
        copy_text(rec.name, n);
        rec.noti = 2;
        ASSERT_EQ(edit_attri_conf(ATTR_OP_ADD, &rec, 0), 0);
    }
    ASSERT_EQ(send("2 InternetGatewayDevice.Host.3.Name InternetGatewayDevice.Host.31.Name"), 0);

    EXPECT_EQ(send("7 InternetGatewayDevice.Host.3."), 0);
    EXPECT_FALSE(exists("InternetGatewayDevice.Host.3."));
    EXPECT_TRUE(exists("InternetGatewayDevice.Host.31.Name"));
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.Host.3.Name"), -2);
    EXPECT_GE(param_in_attri_conf("InternetGatewayDevice.Host.31.Name"), 0);
    EXPECT_EQ(changed(), std::vector<std::string>{"InternetGatewayDevice.Host.31.Name"});
}

TEST_F(Cli, DeleteRefusesWhatIsNoInstanceAndStopsAtTheFirstFailure)
{
    ASSERT_EQ(send("6 InternetGatewayDevice.Host. 2"), 0);
    EXPECT_EQ(del_multi_obj("InternetGatewayDevice.Host."), -1);      // the object itself
    EXPECT_EQ(del_multi_obj("InternetGatewayDevice.Fixed."), -1);     // last component no number
    EXPECT_EQ(del_multi_obj("InternetGatewayDevice.Host.2.Name"), -1); // a parameter
    EXPECT_EQ(del_multi_obj("InternetGatewayDevice.Host.0."), -1);    // the template
    EXPECT_EQ(send("7 InternetGatewayDevice.Host.9. InternetGatewayDevice.Host.2."), -1);
    EXPECT_TRUE(exists("InternetGatewayDevice.Host.2."));
    EXPECT_EQ(send("7 InternetGatewayDevice.Host.2. InternetGatewayDevice.Host.2."), -1); // second is gone
    EXPECT_FALSE(exists("InternetGatewayDevice.Host.2."));
    EXPECT_EQ(send("6 InternetGatewayDevice.Host. 2"), 0); // the template is intact
    EXPECT_TRUE(exists("InternetGatewayDevice.Host.2.Name"));
}

// On a TR-181 model the settings commands report their parameters under
// Device.ManagementServer.
class CliDevice : public Cli {
protected:
    void SetUp() override
    {
        Cli::SetUp();
        std::string xml = kModel;
        xml.replace(xml.find("@LIB@"), 5, dir_ + "/dev.so");
        xml.replace(xml.find("<obj name=\"InternetGatewayDevice\""), 33, "<obj name=\"Device\"");
        // Every setting's change is reported here, the time's too.
        xml.replace(xml.find("dev_func=\"t_time\""), 17, "dev_func=\"t_time\" noti=\"1\"");
        write(dir_ + "/param.xml", xml);
        load_tree();
        ASSERT_TRUE(tree_root_is_device());
    }
};

TEST_F(CliDevice, SettingsCommandsReportUnderTheDeviceRoot)
{
    EXPECT_EQ(send("5 300"), 0);
    EXPECT_EQ(send("8 1"), 0);
    EXPECT_EQ(send("9 1700000000"), 0);
    EXPECT_EQ(get_g_period_iv(), 300);
    EXPECT_EQ(changed(), (std::vector<std::string>{"Device.ManagementServer.PeriodicInformInterval",
                                                   "Device.ManagementServer.PeriodicInformEnable",
                                                   "Device.ManagementServer.PeriodicInformTime"}));
    EXPECT_EQ(session_requests(), 1); // the enable's notification is active
}

} // namespace
