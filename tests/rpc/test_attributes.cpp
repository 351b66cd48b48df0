// Get/SetParameterAttributes: records in attri.conf, restart, noti_rw, bad structs.
#include <csignal>
#include <sys/resource.h>

#include "datamodel/attri_conf.h"
#include "rpc/param_attri.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

// Ends in a dot, so parameter names are appended directly. A name that itself ends in a dot, such
// as R + "Net.A.", is a partial path covering the subtree.
const std::string R = "InternetGatewayDevice.";

// Writes all five children in a fixed order, whatever the values. acl is raw XML: either empty or
// a run of string elements.
std::string attr_struct(const std::string &name, const std::string &nc, const std::string &n, const std::string &ac,
                        const std::string &acl)
{
    return "<SetParameterAttributesStruct><Name>" + name + "</Name><NotificationChange>" + nc +
           "</NotificationChange><Notification>" + n + "</Notification><AccessListChange>" + ac +
           "</AccessListChange><AccessList>" + acl + "</AccessList></SetParameterAttributesStruct>";
}

// The announced array size always equals the number of structs passed in.
std::string set_attr_body(const std::vector<std::string> &structs)
{
    std::string b = "<ParameterList soapenc:arrayType=\"cwmp:SetParameterAttributesStruct[" +
                    std::to_string(structs.size()) + "]\">";
    for (const auto &s : structs)
        b += s;
    return b + "</ParameterList>";
}

// While alive, no file of this process may grow (RLIMIT_FSIZE 0, SIGXFSZ
// ignored): every write fails with EFBIG, which holds for root as well.
class NoFileGrowth {
public:
    NoFileGrowth()
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process, so the signal has to be ignored before
        // the limit drops; the write then returns an error instead.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit becomes 0. The hard limit keeps its value, because an unprivileged
        // process could not raise it again and the destructor would fail to restore it.
        rlimit none = {0, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &none);
    }
    // The limit is restored before the signal handler, so the default action never applies while
    // growth is still forbidden.
    ~NoFileGrowth()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    // A copy's destructor would lift the limit while the first object is still in scope.
    NoFileGrowth(const NoFileGrowth &) = delete;
    NoFileGrowth &operator=(const NoFileGrowth &) = delete;

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// Offers two views of the same attributes: records() reads what is stored in attri.conf, get()
// asks the handler. Tests compare both, since a change could reach one and not the other.
class Attributes : public RpcTest {
protected:
    // Pairs of name and notification in the order the records are read; the access list is left
    // out and has to be checked through get().
    std::vector<std::pair<std::string, int>> records()
    {
        std::vector<TR_param_attr> recs;
        EXPECT_EQ(read_attr_records(recs), 0);
        std::vector<std::pair<std::string, int>> v;
        for (const auto &r : recs)
            v.emplace_back(r.name, r.noti);
        return v;
    }

    // The result is 0 even when the request is answered with a fault, so a test needs fault_code()
    // to tell success from refusal.
    int set(const std::vector<std::string> &structs)
    {
        return run(process_set_para_attr, "SetParameterAttributes", set_attr_body(structs));
    }

    int get(const std::vector<std::string> &names) { return run(process_get_para_attr, "GetParameterAttributes", names_body(names)); }
};

TEST_F(Attributes, NotificationRecordIsAddedRemovedAndSurvivesRestart)
{
    // The access list is empty, but AccessListChange is 0, so it is not applied.
    ASSERT_EQ(set({attr_struct(R + "Str", "1", "2", "0", "")}), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    EXPECT_EQ(all("cwmp:SetParameterAttributesResponse").size(), 1u);
    EXPECT_EQ(records(), (std::vector<std::pair<std::string, int>>{{R + "Str", 2}}));

    load_tree(); // a restart applies the file again
    ASSERT_EQ(get({R + "Str"}), 0);
    EXPECT_EQ(text("Notification"), "2");
    // No access list was ever set, so this is the default entry.
    EXPECT_EQ(text("string"), "Subscriber");
    EXPECT_EQ(attr("AccessList", "SOAP-ENC:arrayType"), "xsd:string[1]");

    // With notification 0 and the default access list nothing differs from the defaults, so the
    // record is dropped rather than stored with a 0. The flags are also accepted as "true" and
    // "false".
    ASSERT_EQ(set({attr_struct(R + "Str", "true", "0", "false", "")}), 0);
    EXPECT_TRUE(records().empty());
    ASSERT_EQ(set({attr_struct(R + "Str", "true", "0", "false", "")}), 0); // again: nothing to do
    EXPECT_TRUE(records().empty());
    ASSERT_EQ(get({R + "Str"}), 0);
    EXPECT_EQ(text("Notification"), "0");
}

TEST_F(Attributes, AccessListOnlyKeepsNotificationAndPartialPathCoversSubtree)
{
    // An empty Notification is accepted here because NotificationChange is 0; with 1 the same
    // value is a 9003. The record is stored with notification 0, since its access list differs
    // from the default.
    ASSERT_EQ(set({attr_struct(R + "Int", "0", "", "1", "<string>Subscriber2</string>")}), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    EXPECT_EQ(records(), (std::vector<std::pair<std::string, int>>{{R + "Int", 0}}));

    // One struct yields two records: the path covers P directly below A and Q in the nested AX.
    ASSERT_EQ(set({attr_struct(R + "Net.A.", "1", "1", "0", "")}), 0);
    EXPECT_EQ(records(), (std::vector<std::pair<std::string, int>>{
                             {R + "Int", 0}, {R + "Net.A.P", 1}, {R + "Net.A.AX.Q", 1}}));

    // The answer follows the order of the request, with a partial path expanded in place: two
    // parameters for Net.A. and one for Int make the announced 3.
    ASSERT_EQ(get({R + "Net.A.", R + "Int"}), 0);
    EXPECT_EQ(texts("Name"), (std::vector<std::string>{R + "Net.A.P", R + "Net.A.AX.Q", R + "Int"}));
    EXPECT_EQ(texts("Notification"), (std::vector<std::string>{"1", "1", "0"}));
    EXPECT_EQ(texts("string"), (std::vector<std::string>{"Subscriber", "Subscriber", "Subscriber2"}));
    EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterAttributeStruct[3]");
}

// The first case opens with a valid struct for Str and fails on the second, yet leaves no record:
// one bad struct refuses the whole request.
TEST_F(Attributes, SetFaultsApplyNothing)
{
    // code is the fault expected for the request as a whole.
    struct Case {
        std::vector<std::string> structs;
        int code;
    } cases[] = {
        // noti_rw 0 inside the partial path, even for an AccessList change only
        {{attr_struct(R + "Str", "1", "2", "0", ""), attr_struct(R + "Net.C.", "0", "", "1", "<string>x</string>")}, 9009},
        {{attr_struct(R + "Net.C.CX.Q", "1", "1", "0", "")}, 9009},
        {{attr_struct(R + "Str", "1", "3", "0", "")}, 9003},
        {{attr_struct(R + "Str", "1", "-1", "0", "")}, 9003},
        {{attr_struct(R + "Str", "1", "1x", "0", "")}, 9003},
        {{attr_struct(R + "Str", "1", "", "0", "")}, 9003},
        {{attr_struct(R + "Str", "yes", "1", "0", "")}, 9003},
        {{attr_struct(R + "Str", "", "1", "0", "")}, 9003},
        {{attr_struct(R + "Str", "0", "1", "maybe", "")}, 9003},
        {{attr_struct(R + "Str", "0", "", "1", "<string>" + std::string(70, 'a') + "</string>")}, 9003},
        {{"<SetParameterAttributesStruct><Name>" + R + "Str</Name><NotificationChange>1</NotificationChange>"
          "<Notification>1</Notification><AccessListChange>0</AccessListChange></SetParameterAttributesStruct>"},
         9003}, // four children
        {{attr_struct(R + "Nope", "1", "1", "0", "")}, 9005},
        {{attr_struct(R + "Nope.", "1", "1", "0", "")}, 9005},
        {{attr_struct("", "1", "1", "0", "")}, 9005},
        {{attr_struct(R + std::string(300, 'z'), "1", "1", "0", "")}, 9005},
    };
    // Each case must leave no record behind, so the cases don't depend on one another. The last
    // struct is the faulty one, which is why it labels a failure.
    for (const Case &c : cases) {
        ASSERT_EQ(set(c.structs), 0);
        EXPECT_EQ(fault_code(), c.code) << c.structs.back();
        EXPECT_TRUE(records().empty()) << c.structs.back();
    }
    // Also checks the value in memory: the first case asked for 2 on Str, and it still reads 0.
    ASSERT_EQ(get({R + "Str"}), 0);
    EXPECT_EQ(text("Notification"), "0");
}

// attri.conf cannot be written: the request is answered 9002 and none of it
// stays, in memory or on disk, not even the structs applied before the write.
TEST_F(Attributes, FailedWriteUndoesTheWholeRequest)
{
    // Starts from a value other than the default, so a proper undo can be told apart from a plain
    // reset to 0.
    ASSERT_EQ(set({attr_struct(R + "Str", "1", "2", "0", "")}), 0);
    ASSERT_EQ(fault_code(), 0) << response_text_;
    {
        // The inner block confines the limit to this one request; later requests can write files
        // again.
        NoFileGrowth full_disk;
        // Mixes the three kinds of change to undo: a new record with its own access list, a
        // subtree of two parameters, and the removal of the existing Str record.
        ASSERT_EQ(set({attr_struct(R + "Int", "1", "1", "1", "<string>Subscriber2</string>"),
                       attr_struct(R + "Net.A.", "1", "2", "0", ""), attr_struct(R + "Str", "1", "0", "0", "")}),
                  0);
        EXPECT_EQ(fault_code(), 9002) << response_text_;
    }
    EXPECT_EQ(records(), (std::vector<std::pair<std::string, int>>{{R + "Str", 2}}));
    // Memory must agree with the file: Str is back at 2, and Int has its default access list
    // again.
    ASSERT_EQ(get({R + "Str", R + "Int", R + "Net.A."}), 0);
    EXPECT_EQ(texts("Name"), (std::vector<std::string>{R + "Str", R + "Int", R + "Net.A.P", R + "Net.A.AX.Q"}));
    EXPECT_EQ(texts("Notification"), (std::vector<std::string>{"2", "0", "0", "0"}));
    EXPECT_EQ(texts("string"), (std::vector<std::string>{"Subscriber", "Subscriber", "Subscriber", "Subscriber"}));

    // The same request once the disk takes it again.
    ASSERT_EQ(set({attr_struct(R + "Int", "1", "1", "1", "<string>Subscriber2</string>"),
                   attr_struct(R + "Str", "1", "0", "0", "")}),
              0);
    EXPECT_EQ(fault_code(), 0) << response_text_;
    // Int gains its record and Str loses its own, so the failed attempt left nothing that blocks a
    // later one.
    EXPECT_EQ(records(), (std::vector<std::pair<std::string, int>>{{R + "Int", 1}}));
}

TEST_F(Attributes, EmptyRequestsAndUnknownNames)
{
    // Neither a missing ParameterList nor an empty one is a fault; both get the normal response.
    ASSERT_EQ(run(process_set_para_attr, "SetParameterAttributes", ""), 0);
    EXPECT_EQ(all("cwmp:SetParameterAttributesResponse").size(), 1u);
    ASSERT_EQ(run(process_set_para_attr, "SetParameterAttributes", "<ParameterList></ParameterList>"), 0);
    EXPECT_EQ(all("cwmp:SetParameterAttributesResponse").size(), 1u);

    ASSERT_EQ(get({}), 0);
    EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterAttributeStruct[0]");
    // Host. is a known object without instances, so it adds nothing and raises no fault; the count
    // of 1 comes from Str.
    ASSERT_EQ(get({R + "Host.", R + "Str"}), 0); // no instances yet
    EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterAttributeStruct[1]");
    // The valid Str in front doesn't help: one unknown or empty name turns the whole answer into a
    // fault, with no partial list.
    for (const std::string &bad : {R + "Nope", R + "Nope.", std::string()}) {
        ASSERT_EQ(get({R + "Str", bad}), 0);
        EXPECT_EQ(fault_code(), 9005) << bad;
        EXPECT_TRUE(all("cwmp:GetParameterAttributesResponse").empty());
    }
}

} // namespace
