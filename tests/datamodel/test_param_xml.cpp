// Loading param.xml: the marked stretch, the fragment rules, the parameter
// order, the library list, instance discovery and the attribute file.
#include "dm_fixture.h"

#include <cstring>

namespace {

const char kRootOpen[] = "<obj name=\"InternetGatewayDevice\" rw=\"0\">";

std::string obj(const std::string &name, const std::string &body, const std::string &attrs = "rw=\"0\"")
{
    return "<obj name=\"" + name + "\" " + attrs + ">" + body + "</obj>";
}

std::string param(const std::string &name, const std::string &extra = "")
{
    return "<param name=\"" + name + "\" type=\"string\" rw=\"2\" dev_func=\"get_any\"" + extra + "/>";
}

struct BadCase {
    const char *label;
    std::string text;     // whole file, or a model when wrap_model is set
    bool wrap_model;
    const char *message;  // expected in the log
};

} // namespace

TEST_F(DataModelTest, BadDefinitionFilesFailWithTheirMessage)
{
    const std::string good = obj("InternetGatewayDevice", param("A") + obj("DeviceInfo", param("B")));
    const std::string name28(28, 'N');
    const std::string name60(60, 'p');
    const std::string func150(150, 'f');
    const std::vector<BadCase> cases = {
        {"no start marker", "<TR069><model>" + good + "</model></TR069>", false, "Param.xml"},
        {"no end marker", "<!--Param.xml--><TR069><model>" + good + "</model>", false, "</TR069>"},
        {"end marker only before start", "</TR069><!--Param.xml--><TR069>", false, "</TR069>"},
        {"broken XML", "<!--Param.xml--><TR069><model>" + good + "</modl></TR069>", false,
         "load string to xml tree fail!"},
        {"broken XML says why", "<!--Param.xml--><TR069><model>" + good + "</modl></TR069>", false,
         "param.xml: XML parser: Mismatched close tag </modl>"},
        {"object without rw", obj("InternetGatewayDevice", param("A"), ""), true,
         "parameter config file doesn't have writable content!"},
        {"object without name", "<obj rw=\"0\">" + param("A") + "</obj>", true, "parameter configfile lose object name!"},
        {"object name of 28", obj("InternetGatewayDevice", obj(name28, param("A"))), true,
         "Object name length must <= 27 object name"},
        {"obj_dev_func of 30", obj("InternetGatewayDevice", obj("X", "", "rw=\"1\" obj_dev_func=\"" + std::string(30, 'o') + "\"")),
         true, "Add Object dev func name length must <= 29"},
        {"obj_instance_func of 30",
         obj("InternetGatewayDevice", obj("X", "", "rw=\"1\" obj_instance_func=\"" + std::string(30, 'o') + "\"")), true,
         "Get Object dev func name length must <= 29"},
        {"parameter without name", obj("InternetGatewayDevice", "<param type=\"string\" rw=\"2\" dev_func=\"f\"/>"), true,
         "paramter configfile lose parameter name!"},
        {"parameter name of 60", obj("InternetGatewayDevice", param(name60)), true,
         "Parameter name length must <= 59 parameter name"},
        {"parameter without type", obj("InternetGatewayDevice", "<param name=\"A\" rw=\"2\" dev_func=\"f\"/>"), true,
         "paramter configfile lose parameter type!"},
        {"parameter without rw", obj("InternetGatewayDevice", "<param name=\"A\" type=\"string\" dev_func=\"f\"/>"), true,
         "paramter configfile lose parameter writable!"},
        {"parameter without dev_func", obj("InternetGatewayDevice", "<param name=\"A\" type=\"string\" rw=\"2\"/>"), true,
         "paramter configfile lose parameter dev_func!"},
        {"dev_func of 150",
         obj("InternetGatewayDevice", "<param name=\"A\" type=\"string\" rw=\"2\" dev_func=\"" + func150 + "\"/>"), true,
         "Param dev_funv name length must <= 149"},
        {"rw not a number", obj("InternetGatewayDevice", param("A"), "rw=\"yes\""), true, "not a decimal number"},
        // The element that was refused is named.
        {"refused parameter named", obj("InternetGatewayDevice", "<param name=\"A\" rw=\"2\" dev_func=\"f\"/>"), true,
         "(param.xml element <param name=\"A\"> in object InternetGatewayDevice)"},
        {"refused object named", obj("InternetGatewayDevice", param("A"), ""), true,
         "(param.xml element <obj name=\"InternetGatewayDevice\">)"},
        {"no obj element", "<!--Param.xml--><TR069><functions><lib name=\"x\"/></functions></TR069>", false,
         "Find OBJ node in the xml tree fail"},
    };
    for (const BadCase &c : cases) {
        EXPECT_EQ(load(c.wrap_model ? wrap(c.text) : c.text), -1) << c.label;
        EXPECT_NE(log_.find(c.message), std::string::npos) << c.label << ": log was\n" << log_;
    }
}

TEST_F(DataModelTest, LibraryListErrors)
{
    const std::string model = obj("InternetGatewayDevice", param("A"));
    struct {
        const char *label;
        std::string text;
        const char *message;
    } cases[] = {
        {"unknown entry", wrap(model, "<install2 name=\"x\"/>"), "name install2 is wrong!"},
        {"entry without name", wrap(model, "<manu func=\"x\"/>"), "Find Name node in the xml tree fail"},
        {"name of 50", wrap(model, "<manu name=\"" + std::string(50, 'm') + "\"/>"),
         "Input func name characters number must < 50"},
        // Certificate paths have room for a path, not a function name.
        {"ca_cert path of 256", wrap(model, "<ca_cert name=\"/" + std::string(255, 'c') + "\"/>"),
         "param.xml: the name of <ca_cert> is longer than 255 characters"},
        {"no lib element", "<!--Param.xml-->\n<TR069><model>" + model + "</model></TR069>",
         "Find Lib node in the xml tree fail"},
        // Directly after the root object the list is read as one more top-level object.
        {"list at the root's level",
         "<!--Param.xml--><TR069><model>" + model + "<lib name=\"" + fake_lib_ + "\"/></model></TR069>",
         "parameter config file doesn't have writable content!"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(load(c.text), -1) << c.label;
        EXPECT_NE(log_.find(c.message), std::string::npos) << c.label << ": log was\n" << log_;
    }
    const std::string path = "/" + std::string(200, 'k') + "/client.key";
    ASSERT_EQ(load(wrap(model, "<cl_key name=\"" + path + "\"/>")), 0) << log_;
    EXPECT_EQ(cert_paths.client_key, path);
}

TEST_F(DataModelTest, LoadsTreeWithFileRulesApplied)
{
    // Text outside the stretch and element content are ignored; noti_rw
    // written before noti is what a "noti" lookup finds.
    std::string model = std::string(kRootOpen) + param("Top") +
                        obj("Order", param("A") + param("B", " noti=\"1\"") + param("C") + param("D")) +
                        obj(std::string(27, 'L'), "some text" + param("X", " noti_rw=\"0\" noti=\"2\"") + "<!-- c -->" + param("Y")) +
                        obj("Late", obj("Child", "") + "<param name=\"P\" type=\"string\" rw=\"1\" dev_func=\"get_any\"/>") +
                        "</obj>";
    std::string full = wrap(model);
    std::string text = "garbage <x> before\n<!--Param.xml sample of the library: no obj here-->\n" +
                       full.substr(full.find("<TR069>")) +
                       " trailing </TR069> <junk";
    ASSERT_EQ(load(text), 0) << log_;

    EXPECT_STREQ(root.name, "InternetGatewayDevice");
    EXPECT_EQ(param_names(&root), "Top");
    EXPECT_EQ(child_names(&root), "Order," + std::string(27, 'L') + ",Late");
    tr_obj *order = param_search_obj("InternetGatewayDevice.Order.");
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(param_names(order), "A,D,C,B");
    tr_param *b = param_search_param("InternetGatewayDevice.Order.B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->noti, 1);
    EXPECT_EQ(b->noti_rw, 1);
    EXPECT_EQ(b->type, 's');
    EXPECT_EQ(b->rw, 2);
    EXPECT_STREQ(b->access_list, "Subscriber");
    EXPECT_EQ(b->parent, order);
    tr_param *x = param_search_param(("InternetGatewayDevice." + std::string(27, 'L') + ".X").c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->noti, 0) << "noti is looked up by fragment and finds noti_rw first";
    EXPECT_EQ(x->noti_rw, 0);
    // Any other element (a comment too) ends the reading of an object's children.
    EXPECT_EQ(param_names(x->parent), "X");
    // A param after a child obj is read as an (empty) object of that name.
    tr_obj *late = param_search_obj("InternetGatewayDevice.Late.");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(child_names(late), "Child,P");
    EXPECT_EQ(param_search_param("InternetGatewayDevice.Late.P"), nullptr);
    tr_obj *p_obj = param_search_obj("InternetGatewayDevice.Late.P.");
    ASSERT_NE(p_obj, nullptr);
    EXPECT_EQ(p_obj->rw, 1);
    EXPECT_STREQ(dev_funcs.install, "install");
    EXPECT_STREQ(dev_lib_path, fake_lib_.c_str());
}

namespace {

// A multi-instance object "Table" (instances from inst_gaps: 1 and 3) whose
// template holds a nested multi-instance object "Sub" (from inst_nested).
std::string instance_model(const std::string &table_func = "inst_gaps")
{
    return std::string(kRootOpen) +
           obj("Table",
               obj("0", param("Name") + param("Alias") +
                            obj("Sub", obj("0", param("Leaf")),
                                "rw=\"2\" max=\"3\" obj_dev_func=\"f\" obj_instance_func=\"inst_nested\"")),
               "rw=\"2\" max=\"4\" obj_dev_func=\"f\" obj_instance_func=\"" + table_func + "\"") +
           "</obj>";
}

} // namespace

TEST_F(DataModelTest, StartupAsksDeviceForInstances)
{
    ASSERT_EQ(load(wrap(instance_model())), 0) << log_;
    tr_obj *table = param_search_obj("InternetGatewayDevice.Table.");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(child_names(table), "0,1,3");
    // Instances of the nested object were asked with the enclosing instance in locate.
    EXPECT_EQ(child_names(param_search_obj("InternetGatewayDevice.Table.1.Sub.")), "0,2");
    EXPECT_EQ(child_names(param_search_obj("InternetGatewayDevice.Table.3.Sub.")), "0,1,2");
    // Nothing under the template is asked for.
    tr_obj *tmpl_sub = table->child->child;
    ASSERT_NE(tmpl_sub, nullptr);
    EXPECT_STREQ(tmpl_sub->name, "Sub");
    EXPECT_EQ(child_names(tmpl_sub), "0");
    tr_obj *leaf_obj = param_search_obj("InternetGatewayDevice.Table.3.Sub.2.");
    ASSERT_NE(leaf_obj, nullptr);
    EXPECT_EQ(std::vector<int>(leaf_obj->locate, leaf_obj->locate + 4), (std::vector<int>{3, 2, 0, 0}));
    tr_param *leaf = param_search_param("InternetGatewayDevice.Table.3.Sub.2.Leaf");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->parent, leaf_obj);
    // Copies list their parameters in file order.
    EXPECT_EQ(param_names(param_search_obj("InternetGatewayDevice.Table.1.")), "Name,Alias");
}

TEST_F(DataModelTest, FailingInstanceFunctionFailsStartup)
{
    EXPECT_EQ(load(wrap(instance_model("inst_fail"))), -1);
    EXPECT_NE(log_.find("call vendor device func fail!"), std::string::npos) << log_;
    EXPECT_NE(log_.find("init multi object fail!"), std::string::npos) << log_;
    EXPECT_EQ(load(wrap(instance_model("inst_missing"))), -1);
    EXPECT_NE(log_.find("inst_missing"), std::string::npos) << "loader text is logged: " << log_;
}

TEST_F(DataModelTest, AttributeFileCreatedWhenAbsentAndAppliedWhenPresent)
{
    std::string model = std::string(kRootOpen) + obj("Info", param("A", " noti=\"2\"") + param("B")) + "</obj>";
    ASSERT_EQ(load(wrap(model)), 0) << log_;
    std::string bytes = file_bytes(dir_ + "/attri.conf");
    EXPECT_EQ(bytes, std::string(4, '\0'));
    EXPECT_EQ(file_bytes(dir_ + "/torvo/item-00300031"), std::string(4, '\0'));
    EXPECT_EQ(param_search_param("InternetGatewayDevice.Info.A")->noti, 2);

    write_attri(2, {rec("InternetGatewayDevice.Info.B", 1, "Subscriber,ISP"), rec("InternetGatewayDevice.Info.A", 0)});
    ASSERT_EQ(load(wrap(model)), 0) << log_;
    tr_param *a = param_search_param("InternetGatewayDevice.Info.A");
    tr_param *b = param_search_param("InternetGatewayDevice.Info.B");
    EXPECT_EQ(a->noti, 0);
    EXPECT_EQ(b->noti, 1);
    EXPECT_STREQ(b->access_list, "Subscriber,ISP");
}

TEST_F(DataModelTest, BadAttributeFileFailsStartup)
{
    std::string model = std::string(kRootOpen) + obj("Info", param("A")) + "</obj>";
    struct {
        const char *label;
        int32_t count;
        std::vector<TR_param_attr> records;
        const char *message;
    } cases[] = {
        {"count beyond records", 3, {rec("InternetGatewayDevice.Info.A", 1)}, "Can not read the config file"},
        {"negative count", -1, {}, "Can not read the config file"},
    };
    for (const auto &c : cases) {
        write_attri(c.count, c.records);
        EXPECT_EQ(load(wrap(model)), -1) << c.label;
        EXPECT_NE(log_.find(c.message), std::string::npos) << c.label << ": " << log_;
    }
    // Bytes after the counted records are ignored.
    write_attri(1, {rec("InternetGatewayDevice.Info.A", 2)}, 100);
    EXPECT_EQ(load(wrap(model)), 0) << log_;
    EXPECT_EQ(param_search_param("InternetGatewayDevice.Info.A")->noti, 2);
}

// A record naming no parameter (a removed instance, a changed model) never
// stops start-up: it is skipped with a log line, kept until the next write of
// the file, and dropped by that write unless its name is back in the tree.
TEST_F(DataModelTest, StaleAttributeRecordsSkippedThenDroppedAtNextWrite)
{
    std::string model = std::string(kRootOpen) + obj("Info", param("A") + param("B")) + "</obj>";
    write_attri(4, {rec("InternetGatewayDevice.Info.Z", 1), rec("InternetGatewayDevice.Info.A", 2),
                    rec("InternetGatewayDevice.Info.", 1), rec("InternetGatewayDevice.Gone.1.X", 2)});
    ASSERT_EQ(load(wrap(model)), 0) << log_;
    EXPECT_EQ(param_search_param("InternetGatewayDevice.Info.A")->noti, 2) << "good records still apply";
    for (const char *name : {"InternetGatewayDevice.Info.Z", "InternetGatewayDevice.Info.", "InternetGatewayDevice.Gone.1.X"})
        EXPECT_NE(log_.find(std::string(name) + ", which the tree does not hold"), std::string::npos) << name << log_;
    std::vector<TR_param_attr> recs;
    ASSERT_EQ(read_attr_records(recs), 0);
    EXPECT_EQ(recs.size(), 4u) << "start-up itself does not rewrite the file";

    // The next write (here an added record) leaves the stale ones out.
    TR_param_attr b = rec("InternetGatewayDevice.Info.B", 1);
    ASSERT_EQ(edit_attri_conf(ATTR_OP_ADD, &b, 0), 0);
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].name, "InternetGatewayDevice.Info.A");
    EXPECT_STREQ(recs[1].name, "InternetGatewayDevice.Info.B");
    EXPECT_EQ(attr_stale_count(), 0);
    // And the next start-up reads it cleanly.
    ASSERT_EQ(load(wrap(model)), 0) << log_;
    EXPECT_EQ(log_.find("which the tree does not hold"), std::string::npos) << log_;
}

// An index from param_in_attri_conf stays valid for the edit that uses it:
// the stale records go only after the edit is applied.
TEST_F(DataModelTest, StaleRecordsDroppedAfterAnIndexedEdit)
{
    std::string model = std::string(kRootOpen) + obj("Info", param("A") + param("B")) + "</obj>";
    write_attri(3, {rec("InternetGatewayDevice.Info.Z", 1), rec("InternetGatewayDevice.Info.A", 2),
                    rec("InternetGatewayDevice.Info.B", 1)});
    ASSERT_EQ(load(wrap(model)), 0) << log_;
    int idx = param_in_attri_conf("InternetGatewayDevice.Info.B");
    ASSERT_EQ(idx, 2);
    TR_param_attr chg = rec("InternetGatewayDevice.Info.B", 2, "ISP");
    ASSERT_EQ(edit_attri_conf(ATTR_OP_CHG, &chg, idx), 0);
    std::vector<TR_param_attr> recs;
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[1].name, "InternetGatewayDevice.Info.B");
    EXPECT_EQ(recs[1].noti, 2);
    EXPECT_STREQ(recs[1].access_list, "ISP");
    EXPECT_EQ(recs[0].noti, 2) << "A untouched";
}

TEST_F(DataModelTest, WideLevelsLoadAndDeepNestingIsRefused)
{
    // 20,000 sibling objects with a multi-instance table at the end: no
    // recursion per sibling, in the build, the instance walk or the copy.
    std::string wide = std::string(kRootOpen);
    for (int i = 0; i < 20000; i++)
        wide += "<obj name=\"O" + std::to_string(i) + "\" rw=\"0\"/>";
    std::string tmpl_children;
    for (int i = 0; i < 5000; i++)
        tmpl_children += "<obj name=\"S" + std::to_string(i) + "\" rw=\"0\"/>";
    wide += obj("Table", obj("0", param("Name") + tmpl_children),
                "rw=\"2\" max=\"4\" obj_dev_func=\"f\" obj_instance_func=\"inst_gaps\"") +
            "</obj>";
    ASSERT_EQ(load(wrap(wide)), 0) << log_.substr(0, 2000);
    EXPECT_NE(param_search_obj("InternetGatewayDevice.O19999."), nullptr);
    EXPECT_NE(param_search_obj("InternetGatewayDevice.Table.3.S4999."), nullptr);

    std::string deep, close;
    for (int i = 0; i < 200; i++) {
        deep += "<obj name=\"D\" rw=\"0\">";
        close += "</obj>";
    }
    EXPECT_EQ(load(wrap(std::string(kRootOpen) + deep + close + "</obj>")), -1);
    EXPECT_NE(log_.find("nested deeper than 64 levels"), std::string::npos) << log_.substr(0, 2000);
}

// One path limit for the whole tree: a parameter whose full path is 256
// characters or longer (or an object whose partial path is) cannot be
// searched, so it is left out of the tree with a log line, at start-up and
// when an instance with a longer number is added. Paths of 255 stay.
TEST_F(DataModelTest, PathsTooLongToSearchAreLeftOut)
{
    // "InternetGatewayDevice." is 22 characters; each level name is 27 + '.'.
    auto level = [](char c) { return std::string(27, c); };
    std::string prefix = "InternetGatewayDevice.";
    std::string inner;
    // Seven levels: 22 + 7 * 28 = 218; parameters of 37 and 38 characters
    // give paths of 255 and 256; an eighth level of 27 ends at 246, a ninth
    // would end at 274.
    std::string p37(37, 'p'), p38(38, 'q');
    inner = param(p37) + param(p38) +
            obj(level('h'), param("Z") + obj(level('i'), param("Y"))) +
            // A table whose template fits: "T.0." ends at 222, its parameter
            // of 33 at 255; instance 12 would end at 256.
            obj("T", obj("0", param(std::string(33, 't'))), "rw=\"1\" max=\"20\"");
    std::string path = prefix;
    for (char c = 'a'; c <= 'g'; c++) {
        path += level(c) + ".";
    }
    std::string model = inner;
    for (char c = 'g'; c >= 'a'; c--)
        model = obj(level(c), model);
    model = std::string(kRootOpen) + model + "</obj>";
    ASSERT_EQ(load(wrap(model)), 0) << log_;
    ASSERT_EQ(path.size(), 218u);

    EXPECT_NE(param_search_param((path + p37).c_str()), nullptr) << "255 characters are searchable";
    tr_obj *deep = param_search_obj(path.c_str());
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(param_names(deep), p37) << "the 256-character path is not in the tree";
    EXPECT_NE(log_.find("Parameter " + p38), std::string::npos) << log_;
    tr_obj *h = param_search_obj((path + level('h') + ".").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(child_names(h), "") << "an object path of 274 is left out with its subtree";
    EXPECT_NE(log_.find("Object " + level('i')), std::string::npos) << log_;

    tr_obj *table = param_search_obj((path + "T.").c_str());
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(add_object_tree(3, table), 0);
    EXPECT_NE(param_search_param((path + "T.3." + std::string(33, 't')).c_str()), nullptr);
    ASSERT_EQ(add_object_tree(12, table), 0) << "the instance itself fits";
    tr_obj *twelve = param_search_obj((path + "T.12.").c_str());
    ASSERT_NE(twelve, nullptr);
    EXPECT_EQ(twelve->params, nullptr) << "its 256-character parameter is left out";

    // Every parameter left in the tree is found by its full path, so an
    // attribute record written for it reads back at the next start-up.
    TR_param_attr r = rec((path + p37).c_str(), 2);
    write_attri(1, {r});
    ASSERT_EQ(load(wrap(model)), 0) << log_;
    EXPECT_EQ(param_search_param((path + p37).c_str())->noti, 2);
}
