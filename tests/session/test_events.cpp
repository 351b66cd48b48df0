// Event list rules, the changed-parameter list and the periodic grid.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "control/changed_param.h"
#include "runtime/global_res.h"
#include "session/event.h"
#include "tests/session/env.h"
#include "tests/session/quiet.h"
#include "transport/comm.h"

namespace {

class EventList : public ::testing::Test {
protected:
    QuietLog quiet;
    void SetUp() override
    {
        session_env_once();
        clear_event_list();
        retry_interval = 0;
        retry_backoff_clear();
    }
    void TearDown() override
    {
        clear_event_list();
        retry_backoff_clear();
    }

    static void mark_all_sent()
    {
        pthread_mutex_lock(&event_list_lock);
        for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
            n->status = 1;
        pthread_mutex_unlock(&event_list_lock);
    }
};

TEST_F(EventList, SameCodeTwiceKeepsOneNodeWithTheFirstCommandKey)
{
    ASSERT_EQ(add_event("M Reboot", "first"), 0);
    ASSERT_EQ(add_event("M Reboot", "second"), 0);
    event_list_node n;
    ASSERT_TRUE(find_event("M Reboot", &n));
    EXPECT_STREQ(n.command_key, "first");
    EXPECT_EQ(count_event_list(), 1);
}

// A transfer's method event names its RPC by the CommandKey: two transfers'
// events stay apart, the same one is queued once, and "M Download" and
// "M Upload" never merge, even with the same key.
TEST_F(EventList, TransferMethodEventsAreOnePerCodeAndCommandKey)
{
    const std::string long_key(40, 'd');
    ASSERT_EQ(add_event(EVENT_M_DOWNLOAD, "dl-1"), 0);
    ASSERT_EQ(add_event(EVENT_M_UPLOAD, "dl-1"), 0);
    ASSERT_EQ(add_event(EVENT_M_DOWNLOAD, "dl-2"), 0);
    ASSERT_EQ(add_event(EVENT_M_DOWNLOAD, "dl-1"), 0); // already pending
    ASSERT_EQ(add_event(EVENT_M_UPLOAD, ""), 0);
    ASSERT_EQ(add_event(EVENT_M_UPLOAD, nullptr), 0); // the empty key again
    ASSERT_EQ(add_event(EVENT_M_DOWNLOAD, long_key.c_str()), 0);
    ASSERT_EQ(add_event(EVENT_M_DOWNLOAD, (long_key + "x").c_str()), 0); // same once cut to 32
    std::vector<std::pair<std::string, std::string>> got;
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
        got.emplace_back(n->event_code, n->command_key);
    const std::vector<std::pair<std::string, std::string>> want = {{"M Download", "dl-1"},
                                                                   {"M Upload", "dl-1"},
                                                                   {"M Download", "dl-2"},
                                                                   {"M Upload", ""},
                                                                   {"M Download", std::string(32, 'd')}};
    EXPECT_EQ(got, want);
}

TEST_F(EventList, LongCommandKeyIsCutTo32Characters)
{
    std::string key(50, 'k');
    ASSERT_EQ(add_event("M ScheduleInform", key.c_str()), 0);
    event_list_node n;
    ASSERT_TRUE(find_event("M ScheduleInform", &n));
    EXPECT_EQ(std::string(n.command_key), std::string(32, 'k'));
}

TEST_F(EventList, EventAddedWhileInformInFlightSurvivesAcknowledgement)
{
    add_event("1 BOOT", "");
    mark_all_sent(); // the Inform carried "1 BOOT"
    add_event("4 VALUE CHANGE", "");
    EXPECT_EQ(check_event(), 0);
    modify_event_list(); // InformResponse
    EXPECT_FALSE(find_event("1 BOOT", nullptr));
    event_list_node n;
    ASSERT_TRUE(find_event("4 VALUE CHANGE", &n));
    EXPECT_EQ(n.status, 0);
    EXPECT_EQ(check_event(), 0);
}

TEST_F(EventList, OnlyReportedEventsOpenNoSessionUntilOneIsAddedAgain)
{
    add_event("1 BOOT", "");
    add_event("2 PERIODIC", "");
    mark_all_sent(); // the session died before its InformResponse
    EXPECT_EQ(check_event(), -1);
    add_event("2 PERIODIC", ""); // pending again
    event_list_node n;
    ASSERT_TRUE(find_event("2 PERIODIC", &n));
    EXPECT_EQ(n.status, 0);
    EXPECT_EQ(check_event(), 0);
    EXPECT_EQ(count_event_list(), 2);
}

TEST_F(EventList, RetryNodeAfterOthersIsFoundAndOpensASession)
{
    add_event("2 PERIODIC", "");
    mark_all_sent();
    add_event(EVENT_RETRY_CONNECT, "");
    mark_all_sent(); // even a reported retry node means: retry now
    retry_interval = 0;
    EXPECT_EQ(check_event(), 0);
}

// The retry back-off is a timer of the event thread: check_event arms it
// and says "not yet" until it has run out, without holding the event list
// lock, so the control channel and connection requests add their events
// meanwhile and the retry session carries them.
TEST_F(EventList, RetryBackOffIsATimerAndEventsCanBeAddedMeanwhile)
{
    add_event(EVENT_RETRY_CONNECT, "");
    retry_interval = 1;
    EXPECT_EQ(check_event(), -1); // armed
    int64_t due = retry_due_ms();
    EXPECT_NE(due, 0);
    EXPECT_EQ(pthread_mutex_trylock(&event_list_lock), 0) << "event list lock held during the back-off";
    pthread_mutex_unlock(&event_list_lock);
    EXPECT_EQ(add_event("4 VALUE CHANGE", ""), 0);
    EXPECT_EQ(check_event(), -1); // still running
    EXPECT_EQ(retry_due_ms(), due);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(check_event(), 0); // run out: the retry session is due
    EXPECT_EQ(retry_due_ms(), 0);
    EXPECT_TRUE(find_event("4 VALUE CHANGE", nullptr));
}

TEST_F(EventList, DelEventOfAbsentCodeFails)
{
    add_event("1 BOOT", "");
    EXPECT_EQ(del_event("0 BOOTSTRAP"), -1);
    EXPECT_EQ(del_event("1 BOOT"), 0);
    EXPECT_EQ(count_event_list(), 0);
    EXPECT_EQ(check_event(), -1);
}

TEST(ChangedList, PendingNameIsKeptOnceReportedOneGetsASecondNode)
{
    QuietLog quiet;
    session_env_once();
    const char *a = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";
    ASSERT_EQ(add_changed_param(a), 0);
    ASSERT_EQ(add_changed_param(a), 0);
    EXPECT_EQ(count_changed_param_list(), 1);
    changed_param_name_list.next->sent = 1; // put into an Inform
    ASSERT_EQ(add_changed_param(a), 0);
    EXPECT_EQ(count_changed_param_list(), 2);
    flush_changed_param_list();
    ASSERT_EQ(count_changed_param_list(), 1);
    EXPECT_EQ(changed_param_name_list.next->sent, 0);
    EXPECT_EQ(add_changed_param(std::string(256, 'x').c_str()), -1);
    changed_param_name_list.next->sent = 1;
    flush_changed_param_list();
    EXPECT_EQ(count_changed_param_list(), 0);
}

struct GridCase {
    long now, T, iv, first;
};

class PeriodicGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(PeriodicGrid, FirstExpiry)
{
    const GridCase &c = GetParam();
    EXPECT_EQ(periodic_first_expiry(c.now, c.T, c.iv), c.first);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeriodicGrid,
    ::testing::Values(GridCase{2000, 1000, 300, 2200},   // T in the past: k = 4
                      GridCase{2200, 1000, 300, 2200},   // now on a grid point
                      GridCase{4000, 5000, 300, 4100},   // d = 1000 > iv: m = 4
                      GridCase{4000, 4300, 300, 4000},   // d = iv
                      GridCase{4000, 4600, 300, 4300},   // d = 2 iv: now + iv
                      GridCase{4000, 4100, 300, 4100},   // d < iv
                      GridCase{4000, 4000, 300, 4000},   // T = now
                      GridCase{978307200 + 301, 978307200, 300, 978307200 + 600}, // default grid, UTC
                      GridCase{10, 5, 1, 10}));

TEST(PeriodicGrid, FirstExpiryIsNeverBeforeNowAndOnTheGrid)
{
    for (long now = 1000; now < 1400; now += 7)
        for (long T : {0L, 999L, 1200L, 5000L})
            for (long iv : {1L, 30L, 300L}) {
                long f = periodic_first_expiry(now, T, iv);
                EXPECT_GE(f, now) << now << " " << T << " " << iv;
                EXPECT_LE(f - now, iv) << now << " " << T << " " << iv;
                EXPECT_EQ(((f - T) % iv + iv) % iv, 0) << now << " " << T << " " << iv;
            }
}

} // namespace
