// Instances: adding by copying the template, removal, locate vectors, and
// the attribute records of a removed instance.
#include "dm_fixture.h"

#include <cstring>

namespace {

// Table has instances 1 and 3 at start (inst_gaps); Deep is a nested
// multi-instance object without instances.
const char kModel[] =
    "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
    "<obj name=\"Table\" rw=\"2\" max=\"4\" obj_dev_func=\"f\" obj_instance_func=\"inst_gaps\">"
    "<obj name=\"0\" rw=\"1\">"
    "<param name=\"P1\" type=\"string\" rw=\"2\" dev_func=\"get_any\" noti=\"1\"/>"
    "<param name=\"P2\" type=\"string\" rw=\"2\" dev_func=\"get_any\"/>"
    "<param name=\"P3\" type=\"string\" rw=\"2\" dev_func=\"get_any\"/>"
    "<obj name=\"Deep\" rw=\"1\" max=\"2\" obj_dev_func=\"g\">"
    "<obj name=\"0\" rw=\"1\"><param name=\"Leaf\" type=\"int\" rw=\"2\" dev_func=\"get_any\"/></obj>"
    "</obj>"
    "<obj name=\"Stats\" rw=\"0\"><param name=\"Count\" type=\"unsignedInt\" rw=\"0\" dev_func=\"get_any\"/></obj>"
    "</obj></obj>"
    "<obj name=\"Plain\" rw=\"1\"><obj name=\"X\" rw=\"0\"></obj></obj>"
    "</obj>";

// Copies the four locate numbers into a vector, so that a whole locate is compared at once and
// printed on failure.
std::vector<int> locate_of(const tr_obj *o)
{
    return std::vector<int>(o->locate, o->locate + 4);
}

} // namespace

// Starts each test from a freshly loaded kModel in which Table has the children 0, 1 and 3, with 0
// as the template.
class InstanceTest : public DataModelTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because load needs the fixture's directory. A failed
        // assertion in here keeps the test body from running, so the tests can use table_ without
        // checking it.
        DataModelTest::SetUp();
        ASSERT_EQ(load(wrap(kModel)), 0) << log_;
        table_ = param_search_obj("InternetGatewayDevice.Table.");
        ASSERT_NE(table_, nullptr);
    }
    tr_obj *table_ = nullptr;
};

TEST_F(InstanceTest, AddCopiesTemplateAfterLastInstance)
{
    ASSERT_EQ(add_object_tree(2, table_), 0);
    // The list keeps the order of creation, not of number: 2 comes after 3.
    EXPECT_EQ(child_names(table_), "0,1,3,2");
    tr_obj *two = param_search_obj("InternetGatewayDevice.Table.2.");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->parent, table_);
    EXPECT_EQ(locate_of(two), (std::vector<int>{2, 0, 0, 0}));
    // The copy lists its parameters in file order, unlike the loaded template, whose list runs P1,
    // P3, P2.
    EXPECT_EQ(param_names(two), "P1,P2,P3");
    EXPECT_EQ(param_search_param("InternetGatewayDevice.Table.2.P1")->noti, 1);
    // The subtree came along, with the new instance in every locate.
    EXPECT_EQ(child_names(two), "Deep,Stats");
    tr_obj *stats = param_search_obj("InternetGatewayDevice.Table.2.Stats.");
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->parent, two);
    // Stats is not an instance, so it adds no number of its own and has the same locate as the
    // instance around it.
    EXPECT_EQ(locate_of(stats), (std::vector<int>{2, 0, 0, 0}));
    EXPECT_EQ(param_search_param("InternetGatewayDevice.Table.2.Stats.Count")->parent, stats);

    // Nested instance: locate holds every enclosing number, outermost first.
    tr_obj *deep = param_search_obj("InternetGatewayDevice.Table.1.Deep.");
    ASSERT_NE(deep, nullptr);
    // Numbers need not be consecutive: Deep gets instance 2 while it has no instance 1.
    ASSERT_EQ(add_object_tree(2, deep), 0);
    tr_obj *deep2 = param_search_obj("InternetGatewayDevice.Table.1.Deep.2.");
    ASSERT_NE(deep2, nullptr);
    EXPECT_EQ(locate_of(deep2), (std::vector<int>{1, 2, 0, 0}));
    EXPECT_EQ(param_search_param("InternetGatewayDevice.Table.1.Deep.2.Leaf")->parent, deep2);
    // A new instance of Table gets the template's (empty) Deep, not instance 2 of 1.Deep.
    ASSERT_EQ(add_object_tree(4, table_), 0);
    EXPECT_EQ(child_names(param_search_obj("InternetGatewayDevice.Table.4.Deep.")), "0");
    // Changing a copy leaves the template alone.
    param_search_param("InternetGatewayDevice.Table.4.P2")->noti = 2;
    // Loading puts each later parameter right behind the first, so the template's list is P1, P3,
    // P2 and the third entry is P2, the one changed in the copy.
    EXPECT_EQ(table_->child->params->next->next->noti, 0);
}

TEST_F(InstanceTest, AddRefusesWithoutChange)
{
    EXPECT_EQ(add_object_tree(3, table_), -1) << "number exists";
    EXPECT_EQ(add_object_tree(0, table_), -1) << "0 is the template";
    EXPECT_EQ(add_object_tree(-5, table_), -1);
    EXPECT_EQ(child_names(table_), "0,1,3");
    tr_obj *plain = param_search_obj("InternetGatewayDevice.Plain.");
    ASSERT_NE(plain, nullptr);
    testing::internal::CaptureStderr();
    // The first child must be the template named "0". Plain starts with X, so there is nothing to
    // copy and the add fails with a log line on stderr.
    EXPECT_EQ(add_object_tree(1, plain), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("config file fault first name is '0'!"), std::string::npos) << log;
    EXPECT_EQ(child_names(plain), "X");
}

TEST_F(InstanceTest, DeleteRemovesOnlyThatInstance)
{
    ASSERT_EQ(add_object_tree(2, table_), 0);
    tr_obj *three = param_search_obj("InternetGatewayDevice.Table.3.");
    ASSERT_NE(three, nullptr);
    del_object(table_, three);
    // Removing 3 from 0,1,3,2 closes the gap and keeps the order of the others.
    EXPECT_EQ(child_names(table_), "0,1,2");
    EXPECT_EQ(param_search_obj("InternetGatewayDevice.Table.3."), nullptr);
    EXPECT_NE(param_search_param("InternetGatewayDevice.Table.2.P3"), nullptr);
    // The number can be used again.
    ASSERT_EQ(add_object_tree(3, table_), 0);
    EXPECT_EQ(child_names(table_), "0,1,2,3");
    // An object that is not a child of the given parent is left alone.
    tr_obj *plain = param_search_obj("InternetGatewayDevice.Plain.");
    // Table.1 exists but its parent is Table, so the call made with Plain must remove nothing from
    // either list.
    del_object(plain, param_search_obj("InternetGatewayDevice.Table.1."));
    EXPECT_EQ(child_names(table_), "0,1,2,3");
}

TEST_F(InstanceTest, DeleteAttributeRecordsOfInstance)
{
    // Instance 11 shares the leading digit with 1, to show that the match includes the final dot.
    // Its number may exceed max="4", since max does not limit the number itself.
    ASSERT_EQ(add_object_tree(11, table_), 0);
    write_attri(4, {rec("InternetGatewayDevice.Table.1.P1", 2), rec("InternetGatewayDevice.Table.11.P1", 1),
                    rec("InternetGatewayDevice.Table.1.Stats.Count", 1), rec("InternetGatewayDevice.Table.3.P2", 2)});
    // "Table.1." covers Table.1.P1 and, deeper down, Table.1.Stats.Count, but not Table.11.P1. The
    // records at 1 and 3 survive and move to 0 and 1 in their old order.
    ASSERT_EQ(del_attri_conf("InternetGatewayDevice.Table.1.", param_search_obj("InternetGatewayDevice.Table.1.")), 0);
    std::vector<TR_param_attr> left;
    ASSERT_EQ(read_attr_records(left), 0);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_STREQ(left[0].name, "InternetGatewayDevice.Table.11.P1");
    EXPECT_STREQ(left[1].name, "InternetGatewayDevice.Table.3.P2");
    EXPECT_EQ(left[1].noti, 2);
    // The store copy follows the file.
    EXPECT_EQ(file_bytes(dir_ + "/torvo/item-00300031"), file_bytes(dir_ + "/attri.conf"));
    // No match: file untouched.
    std::string before = file_bytes(dir_ + "/attri.conf");
    // Instance 4 has neither an object nor records. Finding nothing to delete counts as success,
    // and a null object is accepted here.
    EXPECT_EQ(del_attri_conf("InternetGatewayDevice.Table.4.", nullptr), 0);
    EXPECT_EQ(file_bytes(dir_ + "/attri.conf"), before);
}
