// SetParameterValues: type checks, per-parameter faults, device results,
// ParameterKey, malformed lists.
#include "rpc/set_param_val.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

// Covers SetParameterValues from the plain parsing helpers up to whole requests with device
// writes. set_body() builds a typed list, run() hands it to process_set_param_val, and state()
// shows what reached the device. The tests separate three outcomes: a list refused as a whole with
// 9003 and no parameter faults, checks that fail before anything is written, and writes that fail
// one by one while others stay. Tests seed "untouched" first, so that a missing write can be told
// from a written value.
class SetValues : public RpcTest {
protected:
    // Per-parameter faults of a 9003 answer: name -> code, in order.
    std::vector<std::pair<std::string, int>> param_faults() const
    {
        std::vector<std::pair<std::string, int>> v;
        for (mxml_node_t *f : all("SetParameterValuesFault")) {
            // A fault without a readable name is reported as "", which MalformedLists relies on
            // for the struct that has no Name.
            const char *n = xml_element_text(xml_find_below(f, "ParameterName"));
            v.emplace_back(n ? n : "", atoi(xml_element_text(xml_find_below(f, "FaultCode"))));
        }
        return v;
    }
};

TEST(SetValueChecks, TextOfEachType)
{
    // The value column holds the 32 bits that are stored, so the int -2147483648 appears as
    // 0x80000000. Rows come in pairs around the limits: 2147483647 passes and 2147483648 gives
    // 9007. A sign "+", leading blanks and trailing letters are refused as well.
    struct Case {
        char type;
        const char *text;
        int code;
        uint32_t value;
    } cases[] = {
        {'i', "-2147483648", 0, 0x80000000u}, {'i', "2147483647", 0, 0x7fffffffu},
        {'i', "2147483648", 9007, 0},         {'i', "-2147483649", 9007, 0},
        {'i', "+1", 9007, 0},                 {'i', " 1", 9007, 0},
        {'i', "-", 9007, 0},                  {'i', "1a", 9007, 0},
        {'i', "", 9007, 0},                   {'u', "4294967295", 0, 0xffffffffu},
        {'u', "4294967296", 9007, 0},         {'u', "-1", 9007, 0},
        {'u', "99999999999999999999999", 9007, 0},
        {'b', "true", 0, 1},                  {'b', "1", 0, 1},
        {'b', "false", 0, 0},                 {'b', "0", 0, 0},
        {'b', "TRUE", 9007, 0},               {'b', "yes", 9007, 0},
        {'d', "2010-05-01T10:00:00Z", 0, 0},  {'d', "yesterday", 9007, 0},
        {'s', "", 0, 0},                      {'B', "aGk=", 0, 0},
    };
    for (const Case &c : cases) {
        // Starts at a number that no row expects, so a "false" that left the variable alone would
        // be noticed instead of passing as 0.
        uint32_t v = 12345;
        EXPECT_EQ(parse_set_value(c.type, c.text, &v), c.code) << c.type << " '" << c.text << "'";
        // Only these three types yield a number. For text, base64 and time the 0 in the table is a
        // filler and is not compared.
        if (c.code == 0 && (c.type == 'i' || c.type == 'u' || c.type == 'b')) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(SetValueChecks, TypeNamesAndArrayCounts)
{
    EXPECT_EQ(soap_type_letter("xsd:string"), 's');
    EXPECT_EQ(soap_type_letter("xsd:unsignedInt"), 'u');
    // The prefix does not count: "foo:int", "xsd:int" and a bare "int" are the same type. The name
    // behind it must match in case, so "String" gives 0, the result for an unknown type.
    EXPECT_EQ(soap_type_letter("foo:int"), 'i');
    EXPECT_EQ(soap_type_letter("xsd:boolean"), 'b');
    EXPECT_EQ(soap_type_letter("xsd:dateTime"), 'd');
    EXPECT_EQ(soap_type_letter("xsd:base64"), 'B');
    EXPECT_EQ(soap_type_letter("int"), 'i');
    EXPECT_EQ(soap_type_letter("xsd:long"), 0);
    EXPECT_EQ(soap_type_letter("xsd:String"), 0);
    EXPECT_EQ(parse_array_count("cwmp:ParameterValueStruct[3]"), 3);
    EXPECT_EQ(parse_array_count("cwmp:ParameterValueStruct[0]"), 0);
    // -1 means there is no bracketed part to read, which includes a null attribute; -2 means the
    // brackets are there but hold no usable number, such as letters or 99999999999, which does not
    // fit a 32-bit int.
    EXPECT_EQ(parse_array_count("cwmp:ParameterValueStruct"), -1);
    EXPECT_EQ(parse_array_count("cwmp:ParameterValueStruct[3"), -1);
    EXPECT_EQ(parse_array_count(nullptr), -1);
    EXPECT_EQ(parse_array_count("x[abc]"), -2);
    EXPECT_EQ(parse_array_count("x[99999999999]"), -2);
}

TEST_F(SetValues, EachTypeIsCheckedAgainstTheParameter)
{
    // param is relative to the root, key names the device state to look at, and stored is null for
    // refused rows. "Nope" and "DeviceInfo." have no state of their own, so "str" serves there to
    // show that nothing else was written.
    struct Case {
        const char *param, *type, *value;
        int code; // 0: written
        const char *key, *stored;
    } cases[] = {
        {"Str", "xsd:string", "new text", 0, "str", "new text"},
        {"Str", "xsd:string", "", 0, "str", ""},
        {"B64", "xsd:base64", "Zm9v", 0, "b64", "Zm9v"},
        {"Int", "xsd:int", "-42", 0, "int", "-42"},
        {"UInt", "xsd:unsignedInt", "4294967295", 0, "uint", "4294967295"},
        {"Bool", "xsd:boolean", "false", 0, "bool", "0"},
        {"Time", "xsd:dateTime", "2012-02-29T12:00:00", 0, "time", "2012-02-29T12:00:00"},
        {"DeviceInfo.Secret", "xsd:string", "n3w", 0, "secret", "n3w"}, // write-only
        {"Int", "xsd:unsignedInt", "4", 9006, "int", nullptr},
        {"Str", "xsd:int", "4", 9006, "str", nullptr},
        {"Str", "xsd:long", "4", 9006, "str", nullptr},
        {"Str", "", "4", 9006, "str", nullptr},                     // no type attribute
        {"Int", "xsd:int", "", 9007, "int", nullptr},                // empty non-text value
        {"Int", "xsd:int", "12x", 9007, "int", nullptr},
        {"Int", "xsd:int", "4294967296", 9007, "int", nullptr},     // outside 32 bits
        {"UInt", "xsd:unsignedInt", "-1", 9007, "uint", nullptr},
        {"Bool", "xsd:boolean", "TRUE", 9007, "bool", nullptr},
        {"Time", "xsd:dateTime", "not a time", 9007, "time", nullptr},
        {"DeviceInfo.HardwareVersion", "xsd:string", "x", 9008, "ro", nullptr},
        {"Nope", "xsd:string", "x", 9005, "str", nullptr},
        {"DeviceInfo.", "xsd:string", "x", 9005, "str", nullptr},
    };
    for (const Case &c : cases) {
        // Reset for each row, so that rows do not depend on each other and the empty string
        // written to Str differs from no write.
        set_state(c.key, "untouched");
        std::string name = std::string("InternetGatewayDevice.") + c.param;
        ASSERT_EQ(run(process_set_param_val, "SetParameterValues", set_body({{name, c.type, c.value}})), 0);
        if (c.code == 0) {
            EXPECT_EQ(fault_code(), 0) << name << " " << c.value << "\n" << response_text_;
            EXPECT_EQ(text("Status"), "0");
            // The stored text may differ from the one sent: the boolean "false" reaches the device
            // as "0".
            EXPECT_EQ(state(c.key), c.stored) << name;
        } else {
            // The request as a whole answers 9003; the precise reason, such as 9006 for a wrong
            // type, stands in the fault of the single parameter.
            EXPECT_EQ(fault_code(), 9003) << name << " " << c.value;
            EXPECT_EQ(param_faults(), (std::vector<std::pair<std::string, int>>{{name, c.code}})) << c.value;
            EXPECT_EQ(state(c.key), "untouched") << name;
        }
    }
}

TEST_F(SetValues, CheckFaultsAreAllListedAndNothingIsWritten)
{
    set_state("str", "untouched");
    // The valid Str stands between two bad entries. The checks must go on after the first fault to
    // report Int too, and must finish before any write, or Str would already be changed.
    ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                  set_body({{"InternetGatewayDevice.DeviceInfo.HardwareVersion", "xsd:string", "x"},
                            {"InternetGatewayDevice.Str", "xsd:string", "ok"},
                            {"InternetGatewayDevice.Int", "xsd:string", "1"}})),
              0);
    EXPECT_EQ(fault_code(), 9003);
    EXPECT_EQ(param_faults(), (std::vector<std::pair<std::string, int>>{
                                  {"InternetGatewayDevice.DeviceInfo.HardwareVersion", 9008},
                                  {"InternetGatewayDevice.Int", 9006}}));
    EXPECT_EQ(state("str"), "untouched");
    // The refused request must not store its ParameterKey either, since the ACS would take a new
    // key as a sign of success.
    EXPECT_EQ(state("paramkey"), "<absent>");
}

// The same parameter twice in one request is refused as a whole with 9003,
// nothing written and the key not stored, whether the values agree or not.
TEST_F(SetValues, DuplicateNameRefusedWithNothingWritten)
{
    // In the second request the two Str entries agree and have another parameter between them, so
    // comparing neighbours or looking for conflicting values would not be enough.
    const std::vector<std::vector<SetValue>> requests = {
        {{"InternetGatewayDevice.Str", "xsd:string", "a"}, {"InternetGatewayDevice.Str", "xsd:string", "b"}},
        {{"InternetGatewayDevice.Str", "xsd:string", "a"},
         {"InternetGatewayDevice.Int", "xsd:int", "7"},
         {"InternetGatewayDevice.Str", "xsd:string", "a"}},
    };
    for (const auto &values : requests) {
        set_state("str", "untouched");
        set_state("int", "1");
        ASSERT_EQ(run(process_set_param_val, "SetParameterValues", set_body(values)), 0);
        EXPECT_EQ(fault_code(), 9003) << response_text_;
        // The fault belongs to the request, not to a single parameter, so no
        // SetParameterValuesFault is expected beside the 9003.
        EXPECT_TRUE(param_faults().empty()) << response_text_;
        EXPECT_EQ(state("str"), "untouched");
        EXPECT_EQ(state("int"), "1");
        EXPECT_EQ(state("paramkey"), "<absent>");
    }
    // Distinct names go through.
    ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                  set_body({{"InternetGatewayDevice.Str", "xsd:string", "a"},
                            {"InternetGatewayDevice.Int", "xsd:int", "7"}})),
              0);
    EXPECT_EQ(fault_code(), 0) << response_text_;
    EXPECT_EQ(state("str"), "a");
}

TEST_F(SetValues, WriteFailureKeepsTheOtherWrites)
{
    // Broken.Fail passes the checks and fails only when written. Str before it is not rolled back,
    // and Int after it is still written.
    ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                  set_body({{"InternetGatewayDevice.Str", "xsd:string", "one"},
                            {"InternetGatewayDevice.Broken.Fail", "xsd:string", "two"},
                            {"InternetGatewayDevice.Int", "xsd:int", "3"}})),
              0);
    EXPECT_EQ(fault_code(), 9003);
    EXPECT_EQ(param_faults(),
              (std::vector<std::pair<std::string, int>>{{"InternetGatewayDevice.Broken.Fail", 9002}}));
    EXPECT_EQ(state("str"), "one");
    EXPECT_EQ(state("int"), "3");
    EXPECT_EQ(state("paramkey"), "<absent>"); // the key is stored only with a success
}

TEST_F(SetValues, DeviceResultsQueueTasksAndEvents)
{
    // 1: reboot needed (asked twice, queued once), Status 1.
    set_state("special.rc", "1");
    // The second identical result must not add another reboot to the queue.
    for (const char *v : {"a", "b"}) {
        ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                      set_body({{"InternetGatewayDevice.Special", "xsd:string", v}}, "key-1")),
                  0);
        EXPECT_EQ(text("Status"), "1");
    }
    EXPECT_EQ(task_kinds(), std::vector<std::string>{"dev_reboot"});
    EXPECT_EQ(state("paramkey"), "key-1");

    // 2: a diagnostic is queued in front of the reboot; Status stays 0.
    set_state("special.rc", "2");
    ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                  set_body({{"InternetGatewayDevice.Special", "xsd:string", "c"}})),
              0);
    EXPECT_EQ(text("Status"), "0");
    // The reboot is left over from the step before, which is what makes the order of the two tasks
    // visible.
    EXPECT_EQ(task_kinds(), (std::vector<std::string>{"dev_diagnostic", "dev_reboot"}));

    // 3: BOOTSTRAP event and a session asked for.
    set_state("special.rc", "3");
    ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                  set_body({{"InternetGatewayDevice.Special", "xsd:string", "d"}})),
              0);
    EXPECT_EQ(text("Status"), "0");
    event_list_node ev;
    EXPECT_TRUE(find_event("0 BOOTSTRAP", &ev));
    // sem_trywait does not block: it returns 0 only if the semaphore had been posted, and it takes
    // that post away.
    EXPECT_EQ(sem_trywait(&SEM_INFORM), 0);

    // -2: invalid value.
    set_state("special.rc", "-2");
    ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                  set_body({{"InternetGatewayDevice.Special", "xsd:string", "e"}})),
              0);
    // The text "e" is a valid string and passes the type check, so this 9007 comes from the device
    // during the write.
    EXPECT_EQ(param_faults(), (std::vector<std::pair<std::string, int>>{{"InternetGatewayDevice.Special", 9007}}));
}

TEST_F(SetValues, MalformedLists)
{
    // arrayType count above or below the structs present: refused as a whole.
    for (int announce : {0, 1, 3, 1000000}) {
        set_state("str", "untouched");
        ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                      set_body({{"InternetGatewayDevice.Str", "xsd:string", "a"},
                                {"InternetGatewayDevice.Int", "xsd:int", "1"}}, "k", announce)),
                  0);
        EXPECT_EQ(fault_code(), 9003) << announce;
        // With a wrong count the entries are not judged one by one, though both would be valid
        // alone.
        EXPECT_TRUE(param_faults().empty());
        EXPECT_EQ(state("str"), "untouched");
    }
    // A list that cannot be read (no arrayType, no '[' or ']', or no list at
    // all) is answered with 9003 without parameter faults: nothing written,
    // the key not stored, and a reply for the ACS, so the session goes on.
    const std::string one_struct = "<ParameterValueStruct><Name>InternetGatewayDevice.Str</Name>"
                                   "<Value xsi:type=\"xsd:string\">a</Value></ParameterValueStruct>";
    // The last two bodies are wrapped in std::string because the elements of such a braced list
    // must all have one type; a bare literal would not fit with the concatenated strings.
    for (const std::string &body :
         {"<ParameterList>" + one_struct + "</ParameterList><ParameterKey>bad</ParameterKey>",
          "<ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct\">" + one_struct +
              "</ParameterList><ParameterKey>bad</ParameterKey>",
          "<ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[1\">" + one_struct +
              "</ParameterList><ParameterKey>bad</ParameterKey>",
          std::string("<ParameterKey>bad</ParameterKey>"), std::string()}) {
        set_state("str", "untouched");
        // The handler must return 0 even here: the fault is an ordinary reply.
        ASSERT_EQ(run(process_set_param_val, "SetParameterValues", body), 0) << body;
        EXPECT_EQ(fault_code(), 9003) << body << "\n" << response_text_;
        EXPECT_TRUE(param_faults().empty()) << body;
        EXPECT_TRUE(all("cwmp:SetParameterValuesResponse").empty()) << body;
        EXPECT_EQ(state("str"), "untouched") << body;
        EXPECT_EQ(state("paramkey"), "<absent>") << body;
    }
    // An empty list is a success that stores the key.
    ASSERT_EQ(run(process_set_param_val, "SetParameterValues", set_body({}, "empty-key")), 0);
    EXPECT_EQ(text("Status"), "0");
    // The requests before this one left the key absent, so the stored text can only come from the
    // empty list.
    EXPECT_EQ(state("paramkey"), "empty-key");
    // A struct without Name, and a name of 256 characters or more.
    std::string long_name = "InternetGatewayDevice." + std::string(300, 'n');
    // The announced count of 2 is right, so the list is accepted as a whole and each struct is
    // judged by itself.
    ASSERT_EQ(run(process_set_param_val, "SetParameterValues",
                  "<ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[2]\">"
                  "<ParameterValueStruct><Value xsi:type=\"xsd:string\">a</Value></ParameterValueStruct>"
                  "<ParameterValueStruct><Name>" + long_name + "</Name><Value xsi:type=\"xsd:string\">a</Value>"
                  "</ParameterValueStruct></ParameterList>"),
              0);
    // The fault repeats the over-long name uncut, all 322 characters: 22 for the root with its dot
    // and 300 for the rest.
    EXPECT_EQ(param_faults(), (std::vector<std::pair<std::string, int>>{{"", 9005}, {long_name, 9005}}));
}

} // namespace
