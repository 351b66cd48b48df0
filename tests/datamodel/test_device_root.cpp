// The tree's root: a "Device" (TR-181) model is searched and named by its own
// root, an "InternetGatewayDevice" one as before, any other root is refused.
#include "dm_fixture.h"

namespace {

// A TR-181 model of the search fixture's shape.
const char kDeviceModel[] =
    "<obj name=\"Device\" rw=\"0\">"
    "<param name=\"RootDataModelVersion\" type=\"string\" rw=\"0\" dev_func=\"get_any\"/>"
    "<obj name=\"DeviceInfo\" rw=\"0\">"
    "<param name=\"HardwareVersion\" type=\"string\" rw=\"0\" dev_func=\"get_any\"/>"
    "</obj>"
    "<obj name=\"NAT\" rw=\"0\">"
    "<obj name=\"PortMapping\" rw=\"2\" max=\"4\" obj_dev_func=\"f\" obj_instance_func=\"inst_gaps\">"
    "<obj name=\"0\" rw=\"1\"><param name=\"Enable\" type=\"boolean\" rw=\"2\" dev_func=\"get_any\"/></obj>"
    "</obj></obj>"
    "</obj>";

std::string model_with_root(const std::string &name)
{
    return "<obj name=\"" + name + "\" rw=\"0\"><obj name=\"DeviceInfo\" rw=\"0\">"
           "<param name=\"HardwareVersion\" type=\"string\" rw=\"0\" dev_func=\"get_any\"/></obj></obj>";
}

} // namespace

TEST_F(DataModelTest, DeviceRootIsSearchedByItsOwnName)
{
    ASSERT_EQ(load(wrap(kDeviceModel)), 0) << log_;
    EXPECT_TRUE(tree_root_is_device());
    EXPECT_STREQ(tree_root_name(), "Device");
    EXPECT_STREQ(tree_root_prefix(), "Device.");

    EXPECT_EQ(param_search("Device."), &root);
    tr_param *hw = param_search_param("Device.DeviceInfo.HardwareVersion");
    ASSERT_NE(hw, nullptr);
    EXPECT_STREQ(hw->name, "HardwareVersion");
    ASSERT_NE(param_search_param("Device.RootDataModelVersion"), nullptr);
    tr_param *en = param_search_param("Device.NAT.PortMapping.3.Enable");
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(en->parent->locate[0], 3);

    struct {
        const char *path;
        const char *message; // nullptr: no message expected
    } misses[] = {
        {"InternetGatewayDevice.DeviceInfo.", "Device is not match"},
        {"InternetGatewayDevice.DeviceInfo.HardwareVersion", "Device is not match"},
        {"Device", nullptr},
        {"Device.NAT.PortMapping.0.", "layer search parameter path error"},
        {"Device.DeviceInfo.Nope", "parameter in full path is not found"},
    };
    for (const auto &m : misses) {
        testing::internal::CaptureStderr();
        void *r = param_search(m.path);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr) << m.path;
        if (m.message)
            EXPECT_NE(log.find(m.message), std::string::npos) << m.path << ": " << log;
        else
            EXPECT_EQ(log, "") << m.path;
        // The quiet search finds the same, without a word.
        testing::internal::CaptureStderr();
        EXPECT_EQ(param_lookup(m.path), nullptr) << m.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << m.path;
    }
    EXPECT_EQ(param_lookup("Device.DeviceInfo.HardwareVersion"), hw);
}

TEST_F(DataModelTest, RootNamesTheAgentsOwnPaths)
{
    char out[TR_PATH_SIZE];
    // No tree yet, then a TR-098 tree: the InternetGatewayDevice root.
    EXPECT_FALSE(tree_root_is_device());
    EXPECT_STREQ(tree_root_prefix(), "InternetGatewayDevice.");
    ASSERT_EQ(load(wrap(model_with_root("InternetGatewayDevice"))), 0) << log_;
    EXPECT_FALSE(tree_root_is_device());
    ASSERT_TRUE(tree_root_path(out, sizeof out, "ManagementServer.NATDetected"));
    EXPECT_STREQ(out, "InternetGatewayDevice.ManagementServer.NATDetected");

    ASSERT_EQ(load(wrap(model_with_root("Device"))), 0) << log_;
    ASSERT_TRUE(tree_root_path(out, sizeof out, "ManagementServer.UDPConnectionRequestAddress"));
    EXPECT_STREQ(out, "Device.ManagementServer.UDPConnectionRequestAddress");
    // A name that does not fit leaves nothing behind.
    char small[16];
    EXPECT_FALSE(tree_root_path(small, sizeof small, "ManagementServer.X"));
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(tree_root_path(small, sizeof small, "12345678"));
    EXPECT_STREQ(small, "Device.12345678");
}

TEST_F(DataModelTest, UnknownRootIsRefusedAtStartup)
{
    for (const char *name : {"Devices", "device", "IGD", "Root"}) {
        EXPECT_EQ(load(wrap(model_with_root(name))), -1) << name;
        EXPECT_NE(log_.find(std::string("data model root ") + name +
                            " is neither InternetGatewayDevice nor Device"),
                  std::string::npos)
            << name << ": " << log_;
    }
}
