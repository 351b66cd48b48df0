// Listing a table of thousands of instances must fit the 128 KiB thread
// stack of musl-based gateways: the walk's depth may not grow with the
// number of siblings. The handlers run on a thread created with exactly that
// stack; an overflow kills the test binary.
#include <pthread.h>

#include "rpc/get_param_name.h"
#include "rpc/get_param_val.h"
#include "rpc/param_attri.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

constexpr size_t kSmallStack = 128 * 1024;
constexpr int kInstances = 2000;
const std::string R = "InternetGatewayDevice.";

struct SmallStackCall {
    int (*handler)(Session &, mxml_node_t *);
    Session *session;
    mxml_node_t *request;
    int rc;
};

// The handler chosen for the next run(), called on its own small thread.
int (*g_handler)(Session &, mxml_node_t *) = nullptr;

void *call_handler(void *arg)
{
    auto *c = static_cast<SmallStackCall *>(arg);
    c->rc = c->handler(*c->session, c->request);
    return nullptr;
}

int on_small_stack(Session &s, mxml_node_t *request)
{
    SmallStackCall call{g_handler, &s, request, -100};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -101;
    pthread_t t;
    int rc = pthread_attr_setstacksize(&attr, kSmallStack);
    if (rc == 0)
        rc = pthread_create(&t, &attr, call_handler, &call);
    pthread_attr_destroy(&attr);
    if (rc != 0 || pthread_join(t, nullptr) != 0)
        return -102;
    return call.rc;
}

class WalkStack : public RpcTest {
protected:
    void SetUp() override
    {
        RpcTest::SetUp();
        tr_obj *host = param_search_obj("InternetGatewayDevice.Host.");
        ASSERT_NE(host, nullptr);
        for (int i = 1; i <= kInstances; i++)
            ASSERT_EQ(add_object_tree(i, host), 0) << i;
    }

    int run_small(int (*handler)(Session &, mxml_node_t *), const std::string &method, const std::string &body)
    {
        g_handler = handler;
        return run(on_small_stack, method, body);
    }
};

TEST_F(WalkStack, GetParameterNamesOfTwoThousandInstances)
{
    ASSERT_EQ(run_small(process_getparamname, "GetParameterNames",
                        "<ParameterPath>" + R + "Host.</ParameterPath><NextLevel>false</NextLevel>"),
              0);
    ASSERT_EQ(fault_code(), 0);
    // Host., then every instance with its parameter (siblings first), then
    // the instances' Port tables, last instance first.
    auto names = texts("Name");
    const size_t n = kInstances;
    ASSERT_EQ(names.size(), 1 + 3 * n);
    EXPECT_EQ(names[0], R + "Host.");
    for (size_t i = 1; i <= n; i++) {
        std::string inst = R + "Host." + std::to_string(i) + ".";
        ASSERT_EQ(names[1 + 2 * (i - 1)], inst);
        ASSERT_EQ(names[2 + 2 * (i - 1)], inst + "Name");
        ASSERT_EQ(names[1 + 2 * n + (n - i)], inst + "Port.");
    }
    EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterInfoStruct[6001]");
}

TEST_F(WalkStack, GetParameterValuesOfTheTableObject)
{
    ASSERT_EQ(run_small(process_get_param_val, "GetParameterValues", names_body({R + "Host."})), 0);
    ASSERT_EQ(fault_code(), 0);
    auto names = texts("Name");
    auto values = texts("Value");
    ASSERT_EQ(names.size(), static_cast<size_t>(kInstances));
    ASSERT_EQ(values.size(), names.size());
    for (int i = 1; i <= kInstances; i++) {
        ASSERT_EQ(names[static_cast<size_t>(i - 1)], R + "Host." + std::to_string(i) + ".Name");
        ASSERT_EQ(values[static_cast<size_t>(i - 1)], "host" + std::to_string(i));
    }
    EXPECT_EQ(attr("ParameterList", "SOAP-ENC:arrayType"), "cwmp:ParameterValueStruct[2000]");
}

TEST_F(WalkStack, GetParameterAttributesOfTheTableObject)
{
    ASSERT_EQ(run_small(process_get_para_attr, "GetParameterAttributes", names_body({R + "Host."})), 0);
    ASSERT_EQ(fault_code(), 0);
    auto names = texts("Name");
    ASSERT_EQ(names.size(), static_cast<size_t>(kInstances));
    for (int i = 1; i <= kInstances; i++)
        ASSERT_EQ(names[static_cast<size_t>(i - 1)], R + "Host." + std::to_string(i) + ".Name");
}

} // namespace
