// AddObject and DeleteObject: limits, device results, tree and attri.conf.
#include "datamodel/attri_conf.h"
#include "rpc/get_param_name.h"
#include "rpc/object.h"
#include "rpc/param_attri.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

// Exercises AddObject and DeleteObject against the simulated device and checks three places that
// must stay in step: the parameter tree, the device's journal and state, and the stored attribute
// records. add() and del() send the requests, set_state() fixes beforehand what the device will
// return, and the tree is then inspected directly with param_search_obj. Steps within a test build
// on each other, because instances, queued tasks and device settings stay until they are changed.
const std::string R = "InternetGatewayDevice.";

class Objects : public RpcTest {
protected:
    // A default key is supplied because a request without ParameterKey is a fault of its own,
    // which AddFaults covers with handwritten bodies.
    int add(const std::string &name, const std::string &key = "k")
    {
        return run(process_addobj, "AddObject",
                   "<ObjectName>" + name + "</ObjectName><ParameterKey>" + key + "</ParameterKey>");
    }
    int del(const std::string &name, const std::string &key = "k")
    {
        return run(process_delobj, "DeleteObject",
                   "<ObjectName>" + name + "</ObjectName><ParameterKey>" + key + "</ParameterKey>");
    }
    // Follows the child list in sibling order and joins the names with commas, for example "0,3,5"
    // with the template first. A missing object and one without children both give "".
    static std::string child_names_of(const std::string &path)
    {
        tr_obj *o = param_search_obj(path.c_str());
        std::string out;
        for (tr_obj *c = o ? o->child : nullptr; c; c = c->next)
            out += (out.empty() ? "" : ",") + std::string(c->name);
        return out;
    }
    // Counts how often "host" occurs in the journal. The figure has no meaning alone; tests
    // compare it before and after a request to see whether the device was asked.
    size_t device_calls() const
    {
        std::string j = const_cast<Objects *>(this)->journal();
        size_t n = 0;
        for (size_t p = j.find("host"); p != std::string::npos; p = j.find("host", p + 1))
            n++;
        return n;
    }
};

TEST_F(Objects, AddUpToMaxThenResourcesExceeded)
{
    ASSERT_EQ(add(R + "Host.", "key-a"), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    EXPECT_EQ(text("InstanceNumber"), "1");
    EXPECT_EQ(text("Status"), "0");
    EXPECT_EQ(state("paramkey"), "key-a");
    ASSERT_EQ(add(R + "Host."), 0);
    EXPECT_EQ(text("InstanceNumber"), "2");
    // The new instance has to come with the parameters of its template, not just as an empty
    // object.
    ASSERT_NE(param_search_param("InternetGatewayDevice.Host.2.Name"), nullptr);

    size_t calls = device_calls();
    ASSERT_EQ(add(R + "Host."), 0);
    EXPECT_EQ(fault_code(), 9004);
    EXPECT_EQ(device_calls(), calls); // refused before the device is asked
}

TEST_F(Objects, AddFaults)
{
    struct Case {
        std::string body;
        int code;
    } cases[] = {
        {"<ObjectName>" + R + "Host</ObjectName><ParameterKey/>", 9005},          // not partial
        {"<ObjectName>" + R + "Nope.</ObjectName><ParameterKey/>", 9005},
        {"<ObjectName>" + R + "Fixed.</ObjectName><ParameterKey/>", 9001},         // rw 0
        {"<ObjectName>" + R + "Net.</ObjectName><ParameterKey/>", 9001},
        {"<ObjectName>" + R + "Host.</ObjectName>", 9005},                         // no ParameterKey
        {"<ParameterKey>k</ParameterKey>", 9005},
        {"<ObjectName></ObjectName><ParameterKey/>", 9005},
        {"", 9005},
        {"<ObjectName>" + R + std::string(300, 'o') + ".</ObjectName><ParameterKey/>", 9005},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run(process_addobj, "AddObject", c.body), 0);
        EXPECT_EQ(fault_code(), c.code) << c.body;
    }
    // Host.1. must exist first, otherwise the 9005 below would only show that an unknown name is
    // refused.
    ASSERT_EQ(add(R + "Host."), 0);
    ASSERT_EQ(add(R + "Host.1."), 0); // an instance, not the object
    EXPECT_EQ(fault_code(), 9005);
}

TEST_F(Objects, AddDeviceResults)
{
    set_state("host.rc", "1");
    ASSERT_EQ(add(R + "Host."), 0);
    EXPECT_EQ(text("Status"), "1");
    EXPECT_EQ(task_kinds(), std::vector<std::string>{"dev_reboot"});

    // Empties the queue, so that the reboot found next can only come from the result of storing
    // the key.
    init_task_list();
    set_state("host.rc", "0");
    set_state("paramkey.rc", "1"); // the key needs a reboot: task queued, Status unchanged
    ASSERT_EQ(add(R + "Host."), 0);
    EXPECT_EQ(text("Status"), "0");
    EXPECT_EQ(task_kinds(), std::vector<std::string>{"dev_reboot"});

    // host.rc is still 0, so the delete itself is accepted and the 9007 comes from storing the
    // ParameterKey.
    set_state("paramkey.rc", "-2");
    ASSERT_EQ(del(R + "Host.2."), 0);
    EXPECT_EQ(fault_code(), 9007);

    // The key's result goes back to 0, which leaves the device's refusal of the delete as the only
    // cause of the 9002.
    set_state("paramkey.rc", "0");
    set_state("host.rc", "-1");
    ASSERT_EQ(del(R + "Host.1."), 0);
    EXPECT_EQ(fault_code(), 9002);
    EXPECT_NE(param_search_obj("InternetGatewayDevice.Host.1."), nullptr); // device refused: tree unchanged
}

TEST_F(Objects, ExistingNumberFromDeviceIsInternalError)
{
    ASSERT_EQ(add(R + "Host."), 0);
    // Makes the device hand out number 1 again, which the tree already holds from the first add.
    set_state("host.next", "1");
    ASSERT_EQ(add(R + "Host."), 0);
    EXPECT_EQ(fault_code(), 9002);
}

TEST_F(Objects, DeleteRemovesInstanceAndItsAttributeRecords)
{
    ASSERT_EQ(add(R + "Host."), 0);
    ASSERT_EQ(add(R + "Host."), 0);
    // The partial path Host. sets the attributes of the parameters below both instances, which
    // gives one record for each Name, two in all.
    ASSERT_EQ(run(process_set_para_attr, "SetParameterAttributes",
                  "<ParameterList><SetParameterAttributesStruct><Name>" + R +
                      "Host.</Name><NotificationChange>1</NotificationChange><Notification>2</Notification>"
                      "<AccessListChange>0</AccessListChange><AccessList/></SetParameterAttributesStruct>"
                      "</ParameterList>"),
              0);
    std::vector<TR_param_attr> recs;
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 2u);

    ASSERT_EQ(del(R + "Host.1.", "del-key"), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    EXPECT_EQ(text("Status"), "0");
    EXPECT_NE(journal().find("delete host 1 locate 1"), std::string::npos) << journal();
    EXPECT_EQ(state("paramkey"), "del-key");
    // recs is filled a second time; the expected size of 1 holds only because reading replaces the
    // earlier contents.
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].name, (R + "Host.2.Name").c_str());

    ASSERT_EQ(run(process_getparamname, "GetParameterNames",
                  "<ParameterPath>" + R + "Host.</ParameterPath><NextLevel>1</NextLevel>"),
              0);
    // The remaining instance keeps its number 2; instances are not renumbered after a delete.
    EXPECT_EQ(texts("Name"), std::vector<std::string>{R + "Host.2."});
}

TEST_F(Objects, DeleteFaults)
{
    ASSERT_EQ(add(R + "Host."), 0);
    // In order: the multi-instance object itself, an instance without the final dot, a number not
    // in use, the template, and a parameter written like an object.
    for (const std::string &name : {R + "Host.", R + "Host.1", R + "Host.7.", R + "Host.0.", R + "Str."}) {
        ASSERT_EQ(del(name), 0);
        EXPECT_EQ(fault_code(), 9005) << name;
    }
    EXPECT_NE(param_search_obj("InternetGatewayDevice.Host.1."), nullptr);
}

// A ParameterKey longer than 32 characters is refused with 9003 before the
// device is asked: the device would otherwise create (or remove) the instance
// and then refuse the key, leaving the ACS with 9007 and a changed device.
TEST_F(Objects, OverLongParameterKeyRefusedBeforeTheDeviceChanges)
{
    ASSERT_EQ(add(R + "Host.", std::string(32, 'k')), 0);
    ASSERT_EQ(fault_code(), 0) << "32 characters are fine: " << response_text_;
    EXPECT_EQ(state("paramkey"), std::string(32, 'k'));
    // Counted after the accepted add, so the comparison at the end covers the refused requests
    // alone.
    size_t calls = device_calls();
    // 33 is the first length over the limit.
    for (size_t len : {33, 35, 36, 300}) {
        ASSERT_EQ(add(R + "Host.", std::string(len, 'k')), 0);
        EXPECT_EQ(fault_code(), 9003) << len;
        // Host.1. exists, so the refusal can only be about the key.
        ASSERT_EQ(del(R + "Host.1.", std::string(len, 'k')), 0);
        EXPECT_EQ(fault_code(), 9003) << len;
    }
    EXPECT_EQ(device_calls(), calls) << "the device was never asked";
    EXPECT_EQ(param_search_obj("InternetGatewayDevice.Host.2."), nullptr);
    EXPECT_NE(param_search_obj("InternetGatewayDevice.Host.1."), nullptr);
    EXPECT_EQ(state("paramkey"), std::string(32, 'k'));
}

// A new instance's own multi-instance objects with rw 2 are asked for their
// instances, as start-up does for the instances it finds.
TEST_F(Objects, AddAsksTheNewInstanceForItsTables)
{
    std::string xml = kParamXml;
    // This text must match kParamXml character for character; the assertion below reports it if
    // the fixture's Port line changes.
    const std::string port = "<obj name=\"Port\" rw=\"1\" max=\"2\" obj_dev_func=\"t_host\">";
    size_t at = xml.find(port);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, port.size(),
                "<obj name=\"Port\" rw=\"2\" max=\"2\" obj_dev_func=\"t_host\" obj_instance_func=\"t_port_inst\">");
    // The fixture's own tree was loaded from the unchanged XML, so the edited copy needs the path
    // of the device library filled in and the tree loaded again.
    xml.replace(xml.find("@LIB@"), 5, dir_ + "/dev.so");
    write(dir_ + "/param.xml", xml);
    load_tree();
    EXPECT_EQ(journal().find("ports of"), std::string::npos) << "template tables are not asked at start-up";

    // Has to be set before the add, because the new instance's ports are asked for during that
    // request.
    set_state("port.inst.1", "3,5");
    ASSERT_EQ(add(R + "Host."), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    EXPECT_NE(journal().find("ports of 1"), std::string::npos) << journal();
    EXPECT_EQ(child_names_of(R + "Host.1.Port."), "0,3,5");
    EXPECT_NE(param_search_param("InternetGatewayDevice.Host.1.Port.5.Id"), nullptr);

    // An instance with empty tables keeps the template only.
    ASSERT_EQ(add(R + "Host."), 0);
    // No port list was set for host 2, so the device has none to report.
    ASSERT_EQ(fault_code(), 0) << response_text_;
    EXPECT_EQ(child_names_of(R + "Host.2.Port."), "0");
}

} // namespace
