// Buffer queues: FIFO order, empty-queue behaviour, moves, relock, the
// start-up pool, and concurrent use by several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/qbuf.h"
#include "wire_test_util.h"

namespace {

// Gives each test two queues, initialised before the body and destroyed after it. Operations are
// called through function pointers stored in the queue or buffer, with the object itself as first
// argument, so init_list_member has to run before anything else touches a queue. A buffer taken
// with op_get belongs to no queue until it is appended again; the tests put theirs back so that
// the final op_destroy can reach them. The free pool, empty_qbuf_list, is a global outside the
// fixture, and the tests that need it set it up and destroy it themselves.
class Queues : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(init_list_member(&a), 0);
        ASSERT_EQ(init_list_member(&b), 0);
    }
    void TearDown() override
    {
        a.op_destroy(&a);
        b.op_destroy(&b);
    }
    buf_queue a{}, b{};
    QuietLog quiet;
};

TEST_F(Queues, EmptyQueueGivesNullAndMoveFails)
{
    EXPECT_EQ(a.op_get(&a), nullptr);
    EXPECT_EQ(a.op_count(&a), 0);
    ASSERT_EQ(b.op_create(&b, 1), 0);
    // The source is empty, so nothing may change: b was given one buffer beforehand to show that a
    // failed move leaves the destination's count alone.
    EXPECT_EQ(a.op_move(&a, &b), -1);
    EXPECT_EQ(a.op_count(&a), 0);
    EXPECT_EQ(b.op_count(&b), 1);
}

TEST_F(Queues, FirstInFirstOutWithLinksClearedWhileHeld)
{
    ASSERT_EQ(a.op_create(&a, 2), 0);
    qbuf *x = a.op_get(&a);
    qbuf *y = a.op_get(&a);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(x->link.next, nullptr);
    EXPECT_EQ(x->link.prev, nullptr);
    // op_data has to yield readable empty text even for a buffer fresh from the pool, whose data
    // field is still null.
    EXPECT_EQ(x->op_data(x)[0], '\0');
    b.op_append(&b, x);
    b.op_append(&b, y);
    EXPECT_EQ(b.op_count(&b), 2);
    EXPECT_EQ(b.op_get(&b), x);
    EXPECT_EQ(b.op_get(&b), y);
    EXPECT_EQ(b.op_get(&b), nullptr);
    a.op_append(&a, x);
    a.op_append(&a, y);
    // A move takes one buffer from the head of the first queue to the second: a holds x then y, so
    // x goes to b and y stays, which leaves a count of 1.
    EXPECT_EQ(a.op_move(&a, &b), 0);
    EXPECT_EQ(b.op_get(&b), x);
    EXPECT_EQ(a.op_count(&a), 1);
    b.op_append(&b, x);
}

TEST_F(Queues, CopyInAndOutAreBounded)
{
    ASSERT_EQ(a.op_create(&a, 1), 0);
    qbuf *q = a.op_get(&a);
    ASSERT_EQ(q->op_copy_in(q, "hello"), 0);
    EXPECT_STREQ(q->op_data(q), "hello");
    char small[4];
    // "hello" needs 6 bytes with its NUL. The copy keeps 3 characters and the terminator, and -1
    // reports the cut, so the text is usable even on failure.
    EXPECT_EQ(q->op_copy_out(q, small, sizeof small), -1);
    EXPECT_STREQ(small, "hel");
    // One character too many, because the terminator takes the last byte of the area.
    std::string big(QBUF_DATA_SIZE, 'x');
    EXPECT_EQ(q->op_copy_in(q, big.c_str()), -1);
    EXPECT_EQ(strlen(q->op_data(q)), static_cast<size_t>(QBUF_DATA_SIZE - 1));
    a.op_append(&a, q);
}

TEST_F(Queues, RelockKeepsTheList)
{
    ASSERT_EQ(a.op_create(&a, 3), 0);
    EXPECT_EQ(a.op_relock(&a), 0);
    EXPECT_EQ(a.op_count(&a), 3);
    a.op_display(&a);
    qbuf *q = a.op_get(&a);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(a.op_count(&a), 2);
    a.op_append(&a, q);
}

TEST_F(Queues, BuffersAreNeverLostUnderConcurrentUse)
{
    ASSERT_EQ(a.op_create(&a, QBUF_POOL_SIZE), 0);
    auto shuttle = [this](buf_queue *from, buf_queue *to) {
        for (int i = 0; i < 20000; i++) {
            // Null is normal here: the other threads may have emptied the queue. The turn is then
            // spent without waiting, so the loop ends whatever the timing.
            qbuf *q = from->op_get(from);
            if (q)
                to->op_append(to, q);
        }
    };
    std::thread t1(shuttle, &a, &b), t2(shuttle, &b, &a), t3(shuttle, &a, &b);
    t1.join();
    t2.join();
    t3.join();
    // A buffer between op_get and op_append is counted in neither queue, so the sum is exact only
    // after the joins.
    EXPECT_EQ(a.op_count(&a) + b.op_count(&b), QBUF_POOL_SIZE);
    int walked = 0;
    // The list is a ring through head, and this walk takes no lock, so it too must follow the
    // joins. It catches a lost link that the counter alone would hide.
    for (qbuf_link *l = a.head.next; l != &a.head; l = l->next)
        walked++;
    EXPECT_EQ(walked, a.op_count(&a));
}

// A buffer maps its data area only while it carries a message: none in the
// pool, the default size for a read, larger for a large message (keeping its
// text), nothing again once recycled; nothing beyond the ceiling.
TEST_F(Queues, DataAreaLivesOnlyWhileInUse)
{
    ASSERT_EQ(init_list_member(&empty_qbuf_list), 0);
    ASSERT_EQ(a.op_create(&a, 1), 0);
    qbuf *q = a.op_get(&a);
    EXPECT_EQ(q->data, nullptr);
    ASSERT_EQ(qbuf_reserve(q, QBUF_DATA_SIZE), 0);
    EXPECT_GE(q->cap, static_cast<size_t>(QBUF_DATA_SIZE));
    ASSERT_EQ(q->op_copy_in(q, "kept"), 0);
    ASSERT_EQ(qbuf_reserve(q, 1u << 20), 0);
    EXPECT_GE(q->cap, size_t{1u << 20});
    EXPECT_STREQ(q->data, "kept");
    q->data[(1u << 20) - 1] = 'z'; // the whole area is writable
    EXPECT_EQ(qbuf_reserve(q, qbuf_message_ceiling() + QBUF_HEAD_ROOM + 1), -1);
    EXPECT_STREQ(q->data, "kept") << "a refused growth leaves the area";
    qbuf_recycle(q);
    EXPECT_EQ(q->data, nullptr);
    EXPECT_EQ(q->cap, 0u);
    EXPECT_EQ(empty_qbuf_list.op_get(&empty_qbuf_list), q);
    // Back to the queue it came from, so the pool is empty when destroyed and TearDown releases
    // the buffer with a.
    a.op_append(&a, q);
    empty_qbuf_list.op_destroy(&empty_qbuf_list);
}

TEST(QueuePool, CeilingIsClampedToItsBounds)
{
    QuietLog quiet;
    qbuf_set_message_ceiling(10);
    EXPECT_EQ(qbuf_message_ceiling(), QBUF_MESSAGE_CEILING_MIN);
    qbuf_set_message_ceiling(SIZE_MAX);
    EXPECT_EQ(qbuf_message_ceiling(), QBUF_MESSAGE_CEILING_MAX);
    // The ceiling outlives this test, so the default is put back for whatever runs next in the
    // process; it is 4 x 1048576 = 4194304 bytes.
    qbuf_set_message_ceiling(QBUF_MESSAGE_CEILING_DEFAULT);
    EXPECT_EQ(qbuf_message_ceiling(), size_t{4u << 20});
}

TEST(QueuePool, StartUpShape)
{
    // As start-up makes it: six buffers in the free pool.
    ASSERT_EQ(init_list_member(&empty_qbuf_list), 0);
    ASSERT_EQ(empty_qbuf_list.op_create(&empty_qbuf_list, QBUF_POOL_SIZE), 0);
    EXPECT_EQ(empty_qbuf_list.op_count(&empty_qbuf_list), 6);
    empty_qbuf_list.op_destroy(&empty_qbuf_list);
}

} // namespace
