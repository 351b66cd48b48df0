// Reboot, FactoryReset and ScheduleInform: argument handling, what each
// leaves behind for the restart or the timer, the per-key ScheduleInform
// events, and the factory-reset flag's store copy.
#include <chrono>
#include <thread>

#include "rpc_fixture.h"
#include "runtime/agent_conf.h"
#include "runtime/atomic_file.h"
#include "runtime/torvo_mirror.h"
#include "torvo/torvo.h"
#include "transfer/device_rpc.h"
#include "transfer/fr_conf.h"
#include "transfer/schedule_inform.h"

using namespace rpctest;

namespace {

// Adds an agent.conf with known contents and an empty set of ScheduleInform timers, which live
// outside the fixture and would otherwise carry over between tests.
class DeviceActions : public RpcTest {
protected:
    void SetUp() override
    {
        // Has to run first, because the path below is built from dir_.
        RpcTest::SetUp();
        copy_text(g_paths.agent_conf, (dir_ + "/agent.conf").c_str());
        agent_conf c;
        // Fills every field before two of them get recognisable values; later checks use those to
        // see whether a handler rewrote or kept them.
        default_agent_conf(&c);
        copy_text(c.acs_url, "http://acs.example:7547/cwmp");
        copy_text(c.reboot_cmd_key, "old-key");
        ASSERT_EQ(set_agent_conf(&c), 0);
        schedule_inform_clear();
    }
    // Clears the timers before the base class takes down the event list and the directory.
    void TearDown() override
    {
        schedule_inform_clear();
        RpcTest::TearDown();
    }

    // Reads the file again on each call, so tests see what was stored and not a cached copy. It
    // returns a value, so it uses EXPECT rather than ASSERT.
    static agent_conf conf()
    {
        agent_conf c;
        EXPECT_EQ(get_agent_conf(&c), 0);
        return c;
    }

    // Copies of the event list's nodes, front to back.
    static std::vector<event_list_node> events()
    {
        // The list is circular with event_list_head as its sentinel: the walk starts behind the
        // head and ends on reaching it again, so an empty list gives an empty vector. Copying
        // under the lock lets callers inspect the nodes afterwards; their next pointers must not
        // be followed.
        std::vector<event_list_node> v;
        pthread_mutex_lock(&event_list_lock);
        for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
            v.push_back(*n);
        pthread_mutex_unlock(&event_list_lock);
        return v;
    }

    // Keeps the list order, so the result also shows which event was queued first.
    static std::vector<std::string> schedule_keys()
    {
        std::vector<std::string> keys;
        for (const event_list_node &n : events())
            if (std::string(n.event_code) == EVENT_SCHEDULE_INFORM)
                keys.push_back(n.command_key);
        return keys;
    }

    // Reads the semaphore's count without taking a post. SetUp starts it at 0, so the value is the
    // number of posts that nobody has consumed.
    static int inform_posts()
    {
        int v = 0;
        sem_getvalue(&SEM_INFORM, &v);
        return v;
    }
};

TEST_F(DeviceActions, RebootArguments)
{
    struct Case {
        const char *what;
        std::string body;
        int fault;              // 0: RebootResponse
        const char *stored_key; // agent.conf line 12 afterwards
    };
    // Must outlive the table, because one case keeps a pointer to its characters. Thirty-two
    // characters is the longest key accepted; one more is refused with 9003.
    const std::string k32(32, 'r');
    const Case cases[] = {
        {"plain key", "<CommandKey>rk-1</CommandKey>", 0, "rk-1"},
        {"empty key element", "<CommandKey></CommandKey>", 0, ""},
        {"self-closed key", "<CommandKey/>", 0, ""},
        {"32 characters", "<CommandKey>" + k32 + "</CommandKey>", 0, k32.c_str()},
        {"key after another argument", "<X_Vendor>1</X_Vendor><CommandKey>k2</CommandKey>", 0, "k2"},
        {"33 characters", "<CommandKey>" + k32 + "x</CommandKey>", 9003, "old-key"},
        {"no CommandKey", "<X_Vendor>1</X_Vendor>", 9002, "old-key"},
        {"no arguments", "", 9002, "old-key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with an empty queue, flag 0 and the old key, so finding "old-key"
        // afterwards shows that a refused request changed nothing.
        init_task_list();
        agent_conf reset = conf();
        copy_text(reset.reboot_cmd_key, "old-key");
        reset.flag_reboot = 0;
        ASSERT_EQ(set_agent_conf(&reset), 0);

        ASSERT_EQ(run(process_reboot, "Reboot", c.body), 0);
        // A key that is present but too long gives 9003, while a missing key gives 9002. An empty
        // element counts as present and stores an empty key.
        EXPECT_EQ(fault_code(), c.fault) << response_text_;
        agent_conf after = conf();
        EXPECT_STREQ(after.reboot_cmd_key, c.stored_key);
        EXPECT_STREQ(after.acs_url,
                     "http://acs.example:7547/cwmp"); // the rest kept
        // Success leaves three traces: the response, the flag with the key in agent.conf, and one
        // queued task. A fault must leave neither flag nor task.
        if (c.fault == 0) {
            EXPECT_EQ(all("cwmp:RebootResponse").size(), 1u) << response_text_;
            EXPECT_EQ(after.flag_reboot, 1);
            EXPECT_EQ(task_kinds(), std::vector<std::string>{"dev_reboot"});
        } else {
            EXPECT_EQ(after.flag_reboot, 0);
            EXPECT_TRUE(task_kinds().empty());
        }
    }
}

TEST_F(DeviceActions, RebootWithoutReadableAgentConfIsInternalErrorAndQueuesNothing)
{
    // Without the file the key and flag can't be recorded, so the request is refused before a task
    // is queued.
    ASSERT_EQ(unlink(g_paths.agent_conf), 0);
    ASSERT_EQ(run(process_reboot, "Reboot", "<CommandKey>k</CommandKey>"), 0);
    EXPECT_EQ(fault_code(), 9002);
    EXPECT_TRUE(task_kinds().empty());
}

TEST_F(DeviceActions, RebootRunsAfterTheSessionThroughTheDevice)
{
    ASSERT_EQ(run(process_reboot, "Reboot", "<CommandKey>rk</CommandKey>"), 0);
    EXPECT_EQ(journal(), ""); // nothing happens while the session is open
    // exec_task runs what the handler queued; only now does the device library write its line to
    // the journal.
    ASSERT_EQ(exec_task(), 0);
    EXPECT_EQ(journal(), "reboot\n");
    EXPECT_EQ(conf().flag_reboot, 1); // left for the next start-up to report
}

TEST_F(DeviceActions, FactoryResetQueuesItsTaskBeforeAQueuedReboot)
{
    ASSERT_EQ(run(process_reboot, "Reboot", "<CommandKey>rk</CommandKey>"), 0);
    ASSERT_EQ(run(process_factoryreset, "FactoryReset", ""), 0);
    EXPECT_EQ(fault_code(), 0);
    EXPECT_EQ(all("cwmp:FactoryResetResponse").size(), 1u) << response_text_;
    // The reset was requested second but stands first in the queue.
    EXPECT_EQ(task_kinds(), (std::vector<std::string>{"factory_reset", "dev_reboot"}));
    // Asked twice in one session: one reset.
    ASSERT_EQ(run(process_factoryreset, "FactoryReset", ""), 0);
    EXPECT_EQ(all("cwmp:FactoryResetResponse").size(), 1u);
    EXPECT_EQ(task_kinds().size(), 2u);
}

TEST_F(DeviceActions, ScheduleInformArguments)
{
    // delay and key are compared only when rc is 0; the refused cases fill them with placeholders.
    struct Case {
        const char *what;
        std::string body;
        int rc;
        int delay;
        const char *key;
    };
    // Declared before the table, which stores a pointer into it for the largest-delay case.
    const std::string k32(32, 's');
    // The delay must consist of digits alone, so "+1", " 1" and "1a" are refused while "007" is
    // read as 7. The upper bound is 2147483647, and 2147483648 is already refused. Unlike Reboot,
    // a missing CommandKey counts as a bad argument here.
    const Case cases[] = {
        {"plain", "<DelaySeconds>5</DelaySeconds><CommandKey>a</CommandKey>", 0, 5, "a"},
        {"key first, prefixed names",
         "<cwmp:CommandKey>b</cwmp:CommandKey><cwmp:DelaySeconds>0</"
         "cwmp:DelaySeconds>",
         0, 0, "b"},
        {"leading zeros", "<DelaySeconds>007</DelaySeconds><CommandKey/>", 0, 7, ""},
        {"largest delay", "<DelaySeconds>2147483647</DelaySeconds><CommandKey>" + k32 + "</CommandKey>", 0, 2147483647,
         k32.c_str()},
        {"delay beyond 2^31-1", "<DelaySeconds>2147483648</DelaySeconds><CommandKey>a</CommandKey>", -1, 0, ""},
        {"delay of 30 digits", "<DelaySeconds>" + std::string(30, '9') + "</DelaySeconds><CommandKey>a</CommandKey>",
         -1, 0, ""},
        {"negative", "<DelaySeconds>-1</DelaySeconds><CommandKey>a</CommandKey>", -1, 0, ""},
        {"plus sign", "<DelaySeconds>+1</DelaySeconds><CommandKey>a</CommandKey>", -1, 0, ""},
        {"letters", "<DelaySeconds>1a</DelaySeconds><CommandKey>a</CommandKey>", -1, 0, ""},
        {"blank around", "<DelaySeconds> 1</DelaySeconds><CommandKey>a</CommandKey>", -1, 0, ""},
        {"empty delay", "<DelaySeconds></DelaySeconds><CommandKey>a</CommandKey>", -1, 0, ""},
        {"key of 33 characters", "<DelaySeconds>1</DelaySeconds><CommandKey>" + k32 + "s</CommandKey>", -1, 0, ""},
        {"no CommandKey", "<DelaySeconds>1</DelaySeconds>", -1, 0, ""},
        {"no DelaySeconds", "<CommandKey>a</CommandKey>", -1, 0, ""},
        {"no arguments", "", -1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        new_document();
        // Calls the parser directly on a small document of its own, because the handler's response
        // would not show the parsed delay and key.
        std::string text = "<Body xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><cwmp:ScheduleInform>" + c.body +
                           "</cwmp:ScheduleInform></Body>";
        XmlTree req = xml_parse_opaque(text.c_str());
        ASSERT_TRUE(req);
        // m points into req, which lives until the end of this iteration.
        mxml_node_t *m = xml_find_element(req.get(), req.get(), "cwmp:ScheduleInform", MXML_DESCEND);
        ASSERT_NE(m, nullptr);
        sch_inform rec;
        EXPECT_EQ(parse_schedule_inform(m, &rec), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(rec.delay_seconds, c.delay);
            EXPECT_STREQ(rec.command_key, c.key);
        } else {
            // The handler answers every refused request with 9003 and sets no timer.
            ASSERT_EQ(run(process_schedule_inform, "ScheduleInform", c.body), 0);
            EXPECT_EQ(fault_code(), 9003) << response_text_;
            EXPECT_EQ(schedule_inform_pending(), 0);
        }
    }
}

TEST_F(DeviceActions, PendingScheduleInformsFireInTheirOwnTimeWithTheirOwnKeys)
{
    // The longer delay is requested first, so firing in request order would put "late" ahead of
    // "soon" and fail the check below.
    ASSERT_EQ(
        run(process_schedule_inform, "ScheduleInform", "<DelaySeconds>2</DelaySeconds><CommandKey>late</CommandKey>"),
        0);
    EXPECT_EQ(all("cwmp:ScheduleInformResponse").size(), 1u) << response_text_;
    ASSERT_EQ(
        run(process_schedule_inform, "ScheduleInform", "<DelaySeconds>0</DelaySeconds><CommandKey>soon</CommandKey>"),
        0);
    EXPECT_EQ(fault_code(), 0);

    // Each request woke the event thread, which keeps the timers.
    EXPECT_EQ(inform_posts(), 2);
    EXPECT_EQ(schedule_inform_pending(), 2);
    // A non-zero value means a timer is pending; with none left the function returns 0, as the end
    // of this test checks.
    int64_t first_due = schedule_inform_next_due();
    EXPECT_NE(first_due, 0);
    EXPECT_EQ(schedule_inform_fire_due(), 1);
    EXPECT_EQ(schedule_keys(), std::vector<std::string>{"soon"}); // the later request fired first
    EXPECT_EQ(schedule_inform_pending(), 1);
    EXPECT_EQ(schedule_inform_fire_due(), 0); // "late" is not due yet
    int64_t late_due = schedule_inform_next_due();
    // Due times are in milliseconds. "late" was set slightly before "soon", so the gap is 2000
    // less the time between the two requests: 50 ms between them gives 1950. The lower bound
    // allows 100 ms for that.
    EXPECT_GE(late_due - first_due, 1900); // two seconds after the first
    EXPECT_LE(late_due - first_due, 2100 + 1000);

    // Polls every 50 ms for up to four seconds, twice the requested delay. If the timer never
    // fires, the loop still ends and the key check below reports it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (schedule_inform_fire_due() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(schedule_keys(), (std::vector<std::string>{"soon", "late"}));
    EXPECT_EQ(schedule_inform_pending(), 0);
    EXPECT_EQ(schedule_inform_next_due(), 0);
}

TEST_F(DeviceActions, FullTimerRefusesWithResourcesExceeded)
{
    // Fills every slot directly, without building requests. A delay of 3600 seconds keeps these
    // timers from falling due while the test runs.
    for (int i = 0; i < SCHEDULE_INFORM_MAX; i++) {
        sch_inform r{3600, ""};
        ASSERT_EQ(process_delay_time(&r), 0) << i;
    }
    ASSERT_EQ(
        run(process_schedule_inform, "ScheduleInform", "<DelaySeconds>1</DelaySeconds><CommandKey>x</CommandKey>"), 0);
    // A full timer is a fault of its own, 9004, not the 9003 of a bad argument, and the pending
    // ones are left as they were.
    EXPECT_EQ(fault_code(), 9004);
    EXPECT_EQ(schedule_inform_pending(), SCHEDULE_INFORM_MAX);
}

TEST_F(DeviceActions, ScheduleInformEventsAreOnePerCommandKey)
{
    // Keys are cut to 32 characters before they are compared, so this key of 40 and the variant of
    // 41 become the same 32 and share one event.
    const std::string long_key(40, 'q');
    ASSERT_EQ(add_event(EVENT_SCHEDULE_INFORM, "a"), 0);
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    ASSERT_EQ(add_event(EVENT_SCHEDULE_INFORM, "b"), 0);
    ASSERT_EQ(add_event(EVENT_SCHEDULE_INFORM, "a"), 0); // already pending
    ASSERT_EQ(add_event(EVENT_SCHEDULE_INFORM, long_key.c_str()), 0);
    ASSERT_EQ(add_event(EVENT_SCHEDULE_INFORM, (long_key + "z").c_str()),
              0); // same key once cut to 32
    // Five ScheduleInform additions leave three events; the boot event between them is filtered
    // out by schedule_keys().
    EXPECT_EQ(schedule_keys(), (std::vector<std::string>{"a", "b", std::string(32, 'q')}));

    // An Inform carried them all; "a" comes due again before the answer.
    pthread_mutex_lock(&event_list_lock);
    // Sets by hand the mark of an event that has gone out in an Inform, on every node in the list.
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        n->status = 1;
    pthread_mutex_unlock(&event_list_lock);
    // "a" is on the list already but marked as sent, so adding it again has to make it pending
    // once more; otherwise the answer to the earlier Inform would remove it.
    ASSERT_EQ(add_event(EVENT_SCHEDULE_INFORM, "a"), 0);
    ASSERT_EQ(add_event(EVENT_SCHEDULE_INFORM, "c"), 0);
    // Removes the nodes still marked as sent: the boot event, "b" and the long key. "a" and "c"
    // were added after the marking and stay.
    modify_event_list(); // InformResponse
    std::vector<event_list_node> left = events();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_STREQ(left[0].command_key, "a");
    EXPECT_STREQ(left[1].command_key, "c");
    EXPECT_EQ(left[0].status + left[1].status, 0);

    // Other codes still hold one node each, with the first key.
    ASSERT_EQ(add_event("M Reboot", "r1"), 0);
    ASSERT_EQ(add_event("M Reboot", "r2"), 0);
    // The two ScheduleInform events plus a single "M Reboot" make three; the second reboot key
    // adds no node.
    EXPECT_EQ(count_event_list(), 3);
}

TEST_F(DeviceActions, FactoryResetFlagIsMirroredIntoTheStore)
{
    // Opens the store anew for each reading. The result is -99 unless exactly four bytes come
    // back, so a missing or short entry can't look like a flag of 0 or 1.
    auto store_flag = [] {
        int h = open_torvo(0, 0);
        int32_t v = -7;
        int n = read_torvo(h, TORVO_ID_FR_FLAG, &v, sizeof v);
        close_torvo(h);
        return n == 4 ? v : -99;
    };
    ASSERT_EQ(write_fr_conf(g_paths.fr_conf, 1), 0);
    // Storing the character instead of the number would give 49 here.
    EXPECT_EQ(store_flag(), 1); // the flag itself, not its digit
    ASSERT_EQ(write_fr_conf(g_paths.fr_conf, 0), 0);
    EXPECT_EQ(store_flag(), 0);
    // Readers look at the first byte only.
    write(g_paths.fr_conf, "1garbage");
    // write() went past write_fr_conf, so the store still holds 0; the 1 returned here comes from
    // the file.
    EXPECT_EQ(read_fr_conf(g_paths.fr_conf), 1);
}

} // namespace
