// The Inform built on the sample model with the simulated gateway: events
// without the retry event, the seven fixed parameters, changed parameters,
// value types; and the InformResponse rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <chrono>
#include <string>

#include "datamodel/TRF_param.h"
#include "datamodel/tree_lock.h"
#include "datamodel/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/text.h"
#include "session/handler.h"
#include "session/inform.h"
#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "tests/session/env.h"
#include "tests/session/quiet.h"
#include "tests/session/session_steps.h"
#include "transport/httpgen.h"
#include "events/cpe_req_list.h"
#include "transfer/transfer_report.h"

#ifndef DEVSIM_LIBRARY
#error "DEVSIM_LIBRARY must name the built device library"
#endif

namespace {

// The object tree and its configuration directory are made once for the suite, because the tests
// only read them or put back what they change. The event list, the changed list and the retry
// counter are process-wide too, but each test starts with them emptied.
class Inform : public ::testing::Test, protected SessionSteps {
protected:
    QuietLog quiet;
    static std::string dir;

    static void SetUpTestSuite()
    {
        // The quiet member exists only while a test object does. This static function runs without
        // one, so it needs its own guard.
        QuietLog quiet_setup;
        session_env_once();
        char tmpl[] = "/tmp/informXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Both variables are set before the script runs and the tree is built, so the child
        // process inherits them and later lookups in this process find them. The last argument
        // replaces a value already present in the environment.
        setenv("DEVSIM_STATE_DIR", dir.c_str(), 1);
        setenv("TORVO_DIR", dir.c_str(), 1);
        std::string cmd = std::string(CWMP_SOURCE_DIR "/tools/make-confdir.sh ") + dir + "/conf " + DEVSIM_LIBRARY +
                          " >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        // The trailing slash is part of the stored directory, and log_dir gets the same text.
        snprintf(g_paths.conf_dir, sizeof g_paths.conf_dir, "%s/conf/", dir.c_str());
        copy_text(g_paths.log_dir, g_paths.conf_dir);
        ASSERT_EQ(init_conf_path(), 0);
        reset_object_tree();
        ASSERT_EQ(init_object_tree(), 0);
    }
    static void TearDownTestSuite()
    {
        QuietLog quiet_teardown;
        // The tree is released before the directory it was set up from is deleted.
        reset_object_tree();
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void SetUp() override
    {
        clear_event_list();
        // flush_changed_param_list drops only entries whose sent mark is set and keeps pending
        // ones. Marking every node first makes the flush empty the whole list.
        pthread_mutex_lock(&changed_param_name_list_lock);
        for (param_list_node *n = changed_param_name_list.next; n != &changed_param_name_list; n = n->next)
            n->sent = 1;
        pthread_mutex_unlock(&changed_param_name_list_lock);
        flush_changed_param_list();
        inform_retry = 0;
    }
    // Both XML trees are deleted by hand: xmlroot is the outgoing document, xmltop the parsed
    // incoming one. Either may be null, as most tests parse no response.
    void TearDown() override
    {
        if (xmlroot) {
            mxmlDelete(xmlroot);
            xmlroot = nullptr;
        }
        if (xmltop) {
            mxmlDelete(xmltop);
            xmltop = nullptr;
        }
        clear_event_list();
    }

    // Builds a complete Inform and returns it as text. A failed step returns its description
    // instead, which the tests then print when their searches miss.
    std::string build()
    {
        if (!gen_xml_header())
            return "no document";
        if (init_inform() != 0)
            return "init_inform failed";
        // The buffer is shared by all calls, so two threads must not build at once. The returned
        // string is a copy and stays valid after the next call.
        static char buf[QBUF_DATA_SIZE];
        if (save_xml_bounded(xmlroot, buf, sizeof buf) < 0)
            return "not serialised";
        return buf;
    }
    static int count(const std::string &s, const std::string &what)
    {
        // The search resumes one character after each hit, so overlapping matches would count too.
        int n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
            ++n;
        return n;
    }
};

std::string Inform::dir;

TEST_F(Inform, RetryEventIsNotReportedButMarked)
{
    add_event("1 BOOT", "");
    add_event(EVENT_RETRY_CONNECT, "");
    inform_retry = 2;
    std::string s = build();
    // Two events are queued but the array size is 1, so the size must count the events written and
    // not the nodes in the list.
    EXPECT_NE(s.find("<Event xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:EventStruct[1]\"><EventStruct>"
                     "<EventCode>1 BOOT</EventCode><CommandKey /></EventStruct></Event>"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("RETRY"), std::string::npos);
    EXPECT_NE(s.find("<MaxEnvelopes>1</MaxEnvelopes>"), std::string::npos);
    EXPECT_NE(s.find("<RetryCount>2</RetryCount>"), std::string::npos);
    EXPECT_NE(s.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">inform</cwmp:ID>"), std::string::npos);
    event_list_node n;
    ASSERT_TRUE(find_event("1 BOOT", &n));
    EXPECT_EQ(n.status, 1);
    // The retry event is marked although it was left out of the message. An accepted
    // InformResponse removes marked events, so this one goes together with those that were
    // reported.
    ASSERT_TRUE(find_event(EVENT_RETRY_CONNECT, &n));
    EXPECT_EQ(n.status, 1);
}

TEST_F(Inform, SevenFixedParametersInOrder)
{
    add_event("1 BOOT", "");
    std::string s = build();
    EXPECT_NE(s.find("SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[7]\""), std::string::npos) << s;
    // The search text includes both angle brackets, so closing tags and the type name inside
    // arrayType are not counted.
    EXPECT_EQ(count(s, "<ParameterValueStruct>"), 7);
    size_t prev = 0;
    for (const char *name :
         {"InternetGatewayDevice.DeviceInfo.SpecVersion", "InternetGatewayDevice.DeviceInfo.HardwareVersion",
          "InternetGatewayDevice.DeviceInfo.SoftwareVersion", "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
          "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
          "InternetGatewayDevice.ManagementServer.ParameterKey"}) {
        size_t at = s.find(std::string("<Name>") + name + "</Name><Value xsi:type=\"xsd:string\"");
        ASSERT_NE(at, std::string::npos) << name << "\n" << s;
        // Each name must be found further on than the one before it, which is what proves the
        // order.
        EXPECT_GT(at, prev) << name;
        prev = at;
    }
    EXPECT_NE(s.find("<DeviceId><Manufacturer>"), std::string::npos);
}

TEST_F(Inform, ChangedParametersFollowTheFixedOnesOnce)
{
    add_event("4 VALUE CHANGE", "");
    ASSERT_EQ(add_changed_param("InternetGatewayDevice.DeviceInfo.SoftwareVersion"), 0);
    ASSERT_EQ(add_changed_param("InternetGatewayDevice.ManagementServer.PeriodicInformInterval"), 0);
    ASSERT_EQ(add_changed_param("InternetGatewayDevice.DeviceInfo.UpTime"), 0);
    std::string s = build();
    // Three changes are queued, but SoftwareVersion is already among the fixed parameters: 7 + 3 -
    // 1 = 9.
    EXPECT_NE(s.find("cwmp:ParameterValueStruct[9]"), std::string::npos) << s;
    EXPECT_EQ(count(s, "<Name>InternetGatewayDevice.DeviceInfo.SoftwareVersion</Name>"), 1);
    size_t a = s.find("<Name>InternetGatewayDevice.ManagementServer.PeriodicInformInterval</Name>"
                      "<Value xsi:type=\"xsd:unsignedInt\">");
    size_t b = s.find("<Name>InternetGatewayDevice.DeviceInfo.UpTime</Name><Value xsi:type=\"xsd:unsignedInt\">");
    ASSERT_NE(a, std::string::npos) << s;
    ASSERT_NE(b, std::string::npos) << s;
    EXPECT_LT(a, b);
    // Only the two reported entries are marked: the fixed one stays pending.
    pthread_mutex_lock(&changed_param_name_list_lock);
    // One digit per node in list order. SoftwareVersion was queued first and gives 0, the other
    // two give 1, hence "011".
    std::string marks;
    for (param_list_node *n = changed_param_name_list.next; n != &changed_param_name_list; n = n->next)
        marks += std::to_string(n->sent);
    pthread_mutex_unlock(&changed_param_name_list_lock);
    EXPECT_EQ(marks, "011");
}

// A changed parameter that is write-only is reported with an empty value:
// the device's value never reaches the message.
TEST_F(Inform, WriteOnlyChangedParameterIsReportedEmpty)
{
    const std::string name = "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID";
    tr_param *p = param_search_param(name.c_str());
    ASSERT_NE(p, nullptr);
    // The real value is read from the device first, so the test knows which text must not appear.
    // It has to be non-empty, because a search for an empty text matches everywhere.
    char value[DEVLIB_VALUE_SIZE] = {};
    ASSERT_EQ(call_dev_func(p->dev_func, DEVLIB_OP_GET, value, p->parent->locate), 0);
    ASSERT_STRNE(value, "");
    add_event("4 VALUE CHANGE", "");
    ASSERT_EQ(add_changed_param(name.c_str()), 0);
    // The tree is shared by the whole suite, so rw is changed only around build and restored
    // before the first assertion that could leave the test early.
    int32_t rw = p->rw;
    p->rw = 1;
    std::string s = build();
    p->rw = rw;
    size_t at = s.find("<Name>" + name + "</Name><Value xsi:type=\"xsd:string\"");
    ASSERT_NE(at, std::string::npos) << s;
    size_t end = s.find("</ParameterValueStruct>", at);
    EXPECT_EQ(s.substr(at, end - at).find(value), std::string::npos) << s.substr(at, end - at);
    // The second search covers the whole message. It looks for the value as the full text of an
    // element, so a chance match inside a longer text does not count.
    EXPECT_EQ(s.find(std::string(">") + value + "<"), std::string::npos) << s;
}

// A value change queues its parameter and its event under tree_lock (as the
// control channel and the STUN client do); an Inform built meanwhile waits
// and carries both, never the parameter without its event.
TEST_F(Inform, ValueChangeQueuedUnderTheTreeLockIsReportedWhole)
{
    const char *name = "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID";
    // The lock is taken before the builder thread starts, so the builder cannot get past its own
    // use of tree_lock until both the parameter and the event are queued.
    pthread_mutex_lock(&tree_lock);
    std::string s;
    std::thread builder([&] { s = build(); });
    // The pause only makes it likely that the builder is already waiting. If it starts later, it
    // still finds both entries and the test passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the Inform is under way
    ASSERT_EQ(add_changed_param(name), 0);
    add_event("4 VALUE CHANGE", "");
    pthread_mutex_unlock(&tree_lock);
    // The builder writes s, so it may be read only after the join.
    builder.join();
    EXPECT_NE(s.find(std::string("<Name>") + name + "</Name>"), std::string::npos) << s;
    EXPECT_NE(s.find("<EventCode>4 VALUE CHANGE</EventCode>"), std::string::npos) << s;
}

// A TR-181 model: the forced-inform parameters of the Device root in their
// order, the one the model lacks (RootDataModelVersion) left out with one
// log line, then the WAN address parameter the device library names.
class InformDevice : public Inform {
protected:
    static constexpr const char *kWan = "Device.IP.Interface.1.IPv4Address.1.IPAddress";

    static void SetUpTestSuite()
    {
        Inform::SetUpTestSuite();
        QuietLog quiet_setup;
        // The simulated gateway's state file (key=value lines), written before
        // any call reads it: the WAN parameter it names is the model's own.
        std::string state = "devsim.wandev=" + std::string(kWan) + "\n";
        FILE *f = fopen((dir + "/state").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(state.c_str(), f);
        fclose(f);

        std::string xml;
        {
            FILE *in = fopen(g_paths.param_conf, "r");
            ASSERT_NE(in, nullptr);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, in)) > 0)
                xml.append(buf, n);
            fclose(in);
        }
        size_t from = xml.find("<model>");
        size_t to = xml.find("</model>");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
        const char *model = R"(<model>
<obj name="Device" rw="0">
  <obj name="DeviceInfo" rw="0">
    <param name="HardwareVersion" type="string" rw="0" dev_func="dev_DeviceInfo_HardwareVersion"/>
    <param name="SoftwareVersion" type="string" rw="0" dev_func="dev_DeviceInfo_SoftwareVersion"/>
    <param name="ProvisioningCode" type="string" rw="2" dev_func="dev_DeviceInfo_ProvisioningCode"/>
    <param name="UpTime" type="unsignedInt" rw="0" dev_func="dev_DeviceInfo_UpTime"/>
  </obj>
  <obj name="ManagementServer" rw="0">
    <param name="ConnectionRequestURL" type="string" rw="0" dev_func="dev_ManagementServer_ConnectionRequestURL"/>
    <param name="ParameterKey" type="string" rw="0" dev_func="paramkey"/>
  </obj>
  <obj name="IP" rw="0"><obj name="Interface" rw="0"><obj name="1" rw="0">
    <obj name="IPv4Address" rw="0"><obj name="1" rw="0">
      <param name="IPAddress" type="string" rw="0" dev_func="dev_WANDevice_WANConnectionDevice_WANIPConnection_ExternalIPAddress"/>
    </obj></obj>
  </obj></obj></obj>
</obj>
)";
        xml.replace(from, to - from, model);
        FILE *out = fopen(g_paths.param_conf, "w");
        ASSERT_NE(out, nullptr);
        fputs(xml.c_str(), out);
        fclose(out);
        reset_object_tree();
        ASSERT_EQ(init_object_tree(), 0);
        ASSERT_TRUE(tree_root_is_device());
    }
};

TEST_F(InformDevice, ForcedParametersOfTheDeviceRootInOrder)
{
    add_event("1 BOOT", "");
    const int level = log_settings.level, mode = log_settings.out_mode;
    log_settings.level = LVL_NOTICE;
    log_settings.out_mode = 0; // on stderr
    ASSERT_EQ(init_logger(), 0);
    testing::internal::CaptureStderr();
    std::string s = build();
    std::string log = testing::internal::GetCapturedStderr();
    exit_logger();
    log_settings.level = level;
    log_settings.out_mode = mode;
    EXPECT_NE(s.find("SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[6]\""), std::string::npos) << s;
    EXPECT_EQ(count(s, "<ParameterValueStruct>"), 6);
    size_t prev = 0;
    for (const char *name : {"Device.DeviceInfo.HardwareVersion", "Device.DeviceInfo.SoftwareVersion",
                             "Device.DeviceInfo.ProvisioningCode", "Device.ManagementServer.ParameterKey",
                             "Device.ManagementServer.ConnectionRequestURL", kWan}) {
        size_t at = s.find(std::string("<Name>") + name + "</Name><Value xsi:type=\"xsd:string\"");
        ASSERT_NE(at, std::string::npos) << name << "\n" << s;
        EXPECT_GT(at, prev) << name;
        prev = at;
    }
    EXPECT_EQ(s.find("RootDataModelVersion"), std::string::npos);
    EXPECT_EQ(s.find("InternetGatewayDevice"), std::string::npos);
    EXPECT_EQ(s.find("cwmp:Fault"), std::string::npos);
    // One line names what was left out; the search itself says nothing.
    EXPECT_EQ(count(log, "\n"), 1) << log;
    EXPECT_NE(log.find("Inform sent without parameters the data model does not have: Device.RootDataModelVersion"),
              std::string::npos)
        << log;
}

TEST_F(InformDevice, ChangedParametersFollowTheForcedOnes)
{
    add_event("4 VALUE CHANGE", "");
    ASSERT_EQ(add_changed_param("Device.ManagementServer.ParameterKey"), 0);
    ASSERT_EQ(add_changed_param("Device.DeviceInfo.UpTime"), 0);
    std::string s = build();
    EXPECT_NE(s.find("cwmp:ParameterValueStruct[7]"), std::string::npos) << s;
    EXPECT_EQ(count(s, "<Name>Device.ManagementServer.ParameterKey</Name>"), 1);
    size_t wan = s.find(std::string("<Name>") + kWan + "</Name>");
    size_t up = s.find("<Name>Device.DeviceInfo.UpTime</Name><Value xsi:type=\"xsd:unsignedInt\">");
    ASSERT_NE(up, std::string::npos) << s;
    EXPECT_LT(wan, up);
}

TEST_F(Inform, InformResponseRules)
{
    // Feeds one InformResponse through the same steps as a received message: parse, process the
    // header, then the method. The tree of the previous call is deleted first, since parsing sets
    // xmltop anew.
    auto respond = [this](const char *header, const char *inner) {
        if (xmltop) {
            mxmlDelete(xmltop);
            xmltop = nullptr;
        }
        std::string text = std::string("HTTP/1.1 200 OK\r\n\r\n<S:Envelope xmlns:S=\"s\" xmlns:cwmp=\"c\">") + header +
                           "<S:Body><cwmp:InformResponse>" + inner + "</cwmp:InformResponse></S:Body></S:Envelope>";
        get_head_method(&text[0]);
        process_soap_head(p.header);
        return process_inform_resp(p.method);
    };
    const char *ok_head = "<S:Header><cwmp:ID>inform</cwmp:ID></S:Header>";
    add_event("1 BOOT", "");
    // Building the Inform marks "1 BOOT" as sent. Without that the accepted response below would
    // keep the event, because only marked ones are removed.
    std::string s = build();
    // A non-zero count is set so that the later 0 can only come from the accepted response.
    inform_retry = 2;
    EXPECT_EQ(respond("", "<MaxEnvelopes>1</MaxEnvelopes>"), -1); // no header
    EXPECT_EQ(respond("<S:Header><cwmp:ID>other</cwmp:ID></S:Header>", "<MaxEnvelopes>1</MaxEnvelopes>"), -1);
    // The header is right this time, so the empty MaxEnvelopes alone causes the refusal.
    EXPECT_EQ(respond(ok_head, "<MaxEnvelopes></MaxEnvelopes>"), -1);
    EXPECT_TRUE(find_event("1 BOOT", nullptr)); // still there after failures
    // A MaxEnvelopes of 0 is accepted and raised to 1, while the 2 sent further down is kept as it
    // is.
    EXPECT_EQ(respond(ok_head, "<MaxEnvelopes>0</MaxEnvelopes>"), 0);
    EXPECT_EQ(ACS_MAX_ENVELOPES, 1);
    EXPECT_EQ(inform_retry.load(), 0);
    EXPECT_EQ(inform_flag, 1);
    EXPECT_FALSE(find_event("1 BOOT", nullptr));
    EXPECT_EQ(have_soap_head, 0);
    EXPECT_EQ(respond(ok_head, "<MaxEnvelopes>2</MaxEnvelopes>"), 0);
    EXPECT_EQ(ACS_MAX_ENVELOPES, 2);
}

// A finished transfer's outcome opens its session with "7 TRANSFER COMPLETE"
// and the RPC's method event, both with its CommandKey, in one Inform. An
// Inform left unanswered (the session failed) carries them again; the
// InformResponse removes both, while the TransferComplete itself waits for
// its own response. A second outcome while one report waits is not kept, and
// no method event announces it.
TEST_F(Inform, TransferEventsGoWithTheReportAndLeaveWithTheInformResponse)
{
    clear_request_list();
    auto events_part = [](const std::string &s) {
        size_t from = s.find("<Event "), to = s.find("</Event>");
        return from == std::string::npos || to == std::string::npos ? s : s.substr(from, to + 8 - from);
    };
    const std::string both = "<Event xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:EventStruct[2]\">"
                             "<EventStruct><EventCode>7 TRANSFER COMPLETE</EventCode><CommandKey>dl-7</CommandKey>"
                             "</EventStruct><EventStruct><EventCode>M Download</EventCode><CommandKey>dl-7"
                             "</CommandKey></EventStruct></Event>";
    TR_transfer outcome;
    ASSERT_EQ(make_transfer_outcome("dl-7", 9010, 1700000000, 1700000042, &outcome), 0);
    ASSERT_EQ(queue_transfer_complete(outcome, EVENT_M_DOWNLOAD, false), 0);
    EXPECT_EQ(events_part(build()), both);
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
    EXPECT_EQ(events_part(build()), both) << "the unanswered Inform's events are carried again";

    if (xmltop) {
        mxmlDelete(xmltop);
        xmltop = nullptr;
    }
    std::string text = "HTTP/1.1 200 OK\r\n\r\n<S:Envelope xmlns:S=\"s\" xmlns:cwmp=\"c\"><S:Header><cwmp:ID>inform"
                       "</cwmp:ID></S:Header><S:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>"
                       "</cwmp:InformResponse></S:Body></S:Envelope>";
    get_head_method(&text[0]);
    process_soap_head(p.header);
    ASSERT_EQ(process_inform_resp(p.method), 0);
    EXPECT_EQ(count_event_list(), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);

    // An Upload ends while the Download's report still waits: that report
    // stays, and neither its event nor the upload's key is announced.
    TR_transfer second;
    ASSERT_EQ(make_transfer_outcome("ul-8", 0, 1700000100, 1700000101, &second), 0);
    ASSERT_EQ(queue_transfer_complete(second, EVENT_M_UPLOAD, false), 0);
    EXPECT_FALSE(find_event(EVENT_M_UPLOAD, nullptr));
    ASSERT_EQ(count_req_list(&cpe_req_list_head), 1);
    EXPECT_STREQ(static_cast<TR_transfer *>(cpe_req_list_head.next->data)->command_key, "dl-7");
    clear_request_list();

    // With nothing waiting the Upload's report goes with "M Upload".
    ASSERT_EQ(queue_transfer_complete(second, EVENT_M_UPLOAD, false), 0);
    event_list_node n;
    ASSERT_TRUE(find_event(EVENT_M_UPLOAD, &n));
    EXPECT_STREQ(n.command_key, "ul-8");
    clear_request_list();
}

} // namespace
