// Path search: objects by partial path, parameters by full path, the
// template never addressable, malformed and over-long paths refused.
#include "dm_fixture.h"

namespace {

// A small model is loaded for each test and param_search is tried on it with valid, malformed and
// over-long paths. A path ending in a dot asks for an object, one without asks for a parameter,
// and the result is an untyped pointer that the caller must cast to match. As failures all return
// null, the tests tell them apart by the message on stderr. The model has a parameter directly on
// the root, an object without content, and a table whose instances include 1 and 3 but not 2, with
// an object nested in its template.
const char kModel[] =
    "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
    "<param name=\"DeviceSummary\" type=\"string\" rw=\"0\" dev_func=\"get_any\"/>"
    "<obj name=\"DeviceInfo\" rw=\"0\">"
    "<param name=\"HardwareVersion\" type=\"string\" rw=\"0\" dev_func=\"get_any\"/>"
    "</obj>"
    "<obj name=\"Table\" rw=\"2\" max=\"4\" obj_dev_func=\"f\" obj_instance_func=\"inst_gaps\">"
    "<obj name=\"0\" rw=\"1\"><param name=\"Name\" type=\"string\" rw=\"2\" dev_func=\"get_any\"/>"
    "<obj name=\"Deep\" rw=\"0\"><param name=\"Leaf\" type=\"int\" rw=\"2\" dev_func=\"get_any\"/></obj>"
    "</obj></obj>"
    "<obj name=\"Empty\" rw=\"0\"></obj>"
    "</obj>";

} // namespace

class SearchTest : public DataModelTest {
protected:
    void SetUp() override
    {
        DataModelTest::SetUp();
        // A load failure is fatal here, so the searches never run on an incomplete tree.
        ASSERT_EQ(load(wrap(kModel)), 0) << log_;
    }
};

TEST_F(SearchTest, ResolvesObjectsAndParameters)
{
    // Null means the root, whereas an empty string is refused in the next test.
    EXPECT_EQ(param_search(nullptr), &root);
    EXPECT_EQ(param_search("InternetGatewayDevice."), &root);
    // The final dot makes this a tr_obj. The same cast on a path without it would misread a
    // tr_param.
    tr_obj *info = static_cast<tr_obj *>(param_search("InternetGatewayDevice.DeviceInfo."));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "DeviceInfo");
    tr_param *hw = static_cast<tr_param *>(param_search("InternetGatewayDevice.DeviceInfo.HardwareVersion"));
    ASSERT_NE(hw, nullptr);
    EXPECT_STREQ(hw->name, "HardwareVersion");
    tr_param *summary = static_cast<tr_param *>(param_search("InternetGatewayDevice.DeviceSummary"));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->parent, &root);
    tr_param *leaf = param_search_param("InternetGatewayDevice.Table.3.Deep.Leaf");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->type, 'i');
    // Deep is not an instance itself, but its locate carries the number of the instance around it,
    // which is how a device function learns the row.
    EXPECT_EQ(leaf->parent->locate[0], 3);
    EXPECT_NE(param_search_obj("InternetGatewayDevice.Table.1."), nullptr);
}

TEST_F(SearchTest, RefusesWhatIsNotThere)
{
    // Each message is a fragment of the expected log. Table.2. fails because the instances have a
    // gap there, and Table.01. because components are compared as text, not as numbers. DeviceInfo
    // without its dot is looked up as a parameter of the root and so gets the same message as Nope
    // there; a missing parameter deeper down gets a slightly different one.
    struct {
        std::string path;
        const char *message; // nullptr: no message expected
    } cases[] = {
        {"InternetGatewayDevice", nullptr},
        {"InternetGatewayDevice..DeviceInfo.", "wrong parameter path"},
        {".InternetGatewayDevice.DeviceInfo.", "wrong parameter path"},
        {"Device.DeviceInfo.", "Device is not match"},
        {"InternetGatewayDeviceX.", "Device is not match"},
        {"", "Find params failed!"},
        {"...", "Find params failed!"},
        {"InternetGatewayDevice.DeviceInfo.HardwareVersion.", "layer search parameter path error"},
        {"InternetGatewayDevice.Table.0.", "layer search parameter path error"},
        {"InternetGatewayDevice.Table.0.Name", "layer search parameter path error"},
        {"InternetGatewayDevice.Table.2.", "layer search parameter path error"},
        {"InternetGatewayDevice.Table.01.", "layer search parameter path error"},
        {"InternetGatewayDevice.Empty.X.", "layer search parameter path error"},
        {"InternetGatewayDevice.DeviceInfo.Nope", "parameter in full path is not found"},
        {"InternetGatewayDevice.Nope", "parameter in full is not found"},
        {"InternetGatewayDevice.DeviceInfo", "parameter in full is not found"},
    };
    for (const auto &c : cases) {
        // Capturing for each path keeps one case's message from satisfying the next.
        testing::internal::CaptureStderr();
        void *r = param_search(c.path.c_str());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr) << c.path;
        // A null message is a strict check: the log must be completely empty, as for the root's
        // name without a dot.
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << c.path << ": " << log;
        else
            EXPECT_EQ(log, "") << c.path;
    }
    // The template stays in the tree, only unreachable.
    EXPECT_STREQ(param_search_obj("InternetGatewayDevice.Table.")->child->name, "0");
}

TEST_F(SearchTest, PathLengthLimit)
{
    // 255 characters is searched; 256 and far longer are refused without overrun.
    std::string base = "InternetGatewayDevice.DeviceInfo.";
    // The base has 33 characters, so 222 are added to reach 255.
    std::string p255 = base + std::string(255 - base.size(), 'x');
    ASSERT_EQ(p255.size(), 255u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(param_search(p255.c_str()), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    // The result is null on both sides of the limit; only this message proves that the path was
    // really searched.
    EXPECT_NE(log.find("parameter in full path is not found"), std::string::npos) << log;

    // 256 is the first refused length, 257 lies just past it and 5000 far beyond.
    for (size_t len : {256u, 257u, 5000u}) {
        std::string p = base + std::string(len - base.size(), 'y');
        testing::internal::CaptureStderr();
        EXPECT_EQ(param_search(p.c_str()), nullptr) << len;
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("256 characters or longer"), std::string::npos) << log;
    }
    // A real long path made of many valid-looking components.
    std::string dotted = "InternetGatewayDevice.";
    // The start has 22 characters and each step adds 11, so the loop ends at 308, with a final dot
    // that makes it an object path.
    while (dotted.size() < 300)
        dotted += "DeviceInfo.";
    EXPECT_EQ(param_search(dotted.c_str()), nullptr);
}
