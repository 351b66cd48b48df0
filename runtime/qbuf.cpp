// Buffer queues: counted, locked, circular doubly-linked lists of message
// buffers, each queue carrying the table of operations that callers use.
#include "runtime/qbuf.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/text.h"

buf_queue empty_qbuf_list;

namespace {

qbuf *link_to_buf(qbuf_link *l)
{
    // The link lives inside the buffer record; step back to the record.
    return reinterpret_cast<qbuf *>(reinterpret_cast<char *>(l) - offsetof(qbuf, link));
}

// REQUIRES: q->lock held.
void link_tail(buf_queue *q, qbuf *b)
{
    b->link.prev = q->head.prev;
    b->link.next = &q->head;
    q->head.prev->next = &b->link;
    q->head.prev = &b->link;
    q->count++;
}

// REQUIRES: q->lock held.
qbuf *unlink_first(buf_queue *q)
{
    if (q->count <= 0 || q->head.next == &q->head)
        return nullptr;
    qbuf_link *l = q->head.next;
    l->next->prev = &q->head;
    q->head.next = l->next;
    l->next = nullptr;
    l->prev = nullptr;
    q->count--;
    return link_to_buf(l);
}

} // namespace

namespace {

std::atomic<size_t> ceiling_bytes{0};
std::once_flag ceiling_once;

size_t clamp_ceiling(size_t n)
{
    if (n < QBUF_MESSAGE_CEILING_MIN)
        return QBUF_MESSAGE_CEILING_MIN;
    return n > QBUF_MESSAGE_CEILING_MAX ? QBUF_MESSAGE_CEILING_MAX : n;
}

void read_ceiling_setting()
{
    size_t n = QBUF_MESSAGE_CEILING_DEFAULT;
    const char *env = getenv("CWMPD_MAX_MESSAGE");
    if (env && *env) {
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(env, &end, 10);
        if (errno == 0 && *end == '\0' && env[0] != '-' && v >= QBUF_MESSAGE_CEILING_MIN &&
            v <= QBUF_MESSAGE_CEILING_MAX)
            n = static_cast<size_t>(v);
        else
            LOG(LVL_ERR, LOG_M_RES, "CWMPD_MAX_MESSAGE=%.24s is not a byte count from %zu to %zu, using %zu\n", env,
                QBUF_MESSAGE_CEILING_MIN, QBUF_MESSAGE_CEILING_MAX, n);
    }
    size_t unset = 0;
    ceiling_bytes.compare_exchange_strong(unset, n); // a test's override stays
}

size_t page_round(size_t n)
{
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return (n + page - 1) / page * page;
}

} // namespace

size_t qbuf_message_ceiling()
{
    std::call_once(ceiling_once, read_ceiling_setting);
    return ceiling_bytes.load();
}

void qbuf_set_message_ceiling(size_t bytes)
{
    ceiling_bytes.store(clamp_ceiling(bytes));
}

int qbuf_reserve(qbuf *b, size_t n)
{
    if (!b)
        return -1;
    if (n <= b->cap)
        return 0;
    if (n > qbuf_message_ceiling() + QBUF_HEAD_ROOM) {
        LOG(LVL_ERR, LOG_M_RES, "qbuf: %zu bytes asked, more than the message ceiling allows\n", n);
        return -1;
    }
    // Mapped rather than taken from the heap: the pages go back to the system
    // the moment the message is done, whatever the allocator would keep, and
    // only the pages a message really fills become resident.
    size_t size = page_round(n);
    void *area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        LOG(LVL_ERR, LOG_M_RES, "qbuf: no memory for %zu bytes: %s\n", size, strerror(errno));
        return -1;
    }
    char *d = static_cast<char *>(area);
    if (b->data) {
        memcpy(d, b->data, strnlen(b->data, b->cap - 1) + 1);
        munmap(b->data, b->cap);
    } else {
        d[0] = '\0';
    }
    b->data = d;
    b->cap = size;
    return 0;
}

void qbuf_release_data(qbuf *b)
{
    if (!b || !b->data)
        return;
    munmap(b->data, b->cap);
    b->data = nullptr;
    b->cap = 0;
    b->len = 0;
}

void qbuf_recycle(qbuf *b)
{
    if (!b)
        return;
    qbuf_release_data(b);
    empty_qbuf_list.op_append(&empty_qbuf_list, b);
}

void qbuf_recycle_all(buf_queue *q)
{
    if (!q)
        return;
    qbuf *b;
    while ((b = q->op_get(q)) != nullptr)
        qbuf_recycle(b);
}

char *qbuf_get_data(qbuf *b)
{
    if (!b || qbuf_reserve(b, QBUF_DATA_SIZE) != 0)
        return nullptr;
    return b->data;
}

int qbuf_copy_to_data(qbuf *b, const char *text)
{
    char *d = qbuf_get_data(b);
    if (!d)
        return -1;
    if (!copy_text(d, QBUF_DATA_SIZE, text)) {
        LOG(LVL_ERR, LOG_M_RES, "qbuf: text longer than the buffer, cut\n");
        return -1;
    }
    return 0;
}

int qbuf_copy_from_data(const qbuf *b, char *place, size_t cap)
{
    if (!b || !place)
        return -1;
    return copy_text(place, cap, b->data ? b->data : "") ? 0 : -1;
}

int init_list_member(buf_queue *q)
{
    if (!q)
        return -1;
    if (pthread_mutex_init(&q->lock, nullptr) != 0)
        return -1;
    q->op_create = buf_queue_create;
    q->op_destroy = buf_queue_destroy;
    q->op_relock = buf_queue_reset_lock;
    q->op_get = get_buf;
    q->op_append = append_buf;
    q->op_count = get_qbuf_node_num;
    q->op_move = qbuf_node_move;
    q->op_display = buf_queue_display;
    q->head.next = &q->head;
    q->head.prev = &q->head;
    q->count = 0;
    return 0;
}

int buf_queue_create(buf_queue *q, int n)
{
    if (!q || n < 0)
        return -1;
    for (int i = 0; i < n; i++) {
        // Buffers are C records owned by the queue and released by
        // buf_queue_destroy; the data area comes when a message needs it.
        qbuf *b = static_cast<qbuf *>(calloc(1, sizeof(qbuf)));
        if (!b) {
            LOG(LVL_ERR, LOG_M_RES, "qbuf allocation failed: %s\n", strerror(errno));
            return -1;
        }
        b->op_data = qbuf_get_data;
        b->op_copy_in = qbuf_copy_to_data;
        b->op_copy_out = qbuf_copy_from_data;
        append_buf(q, b);
    }
    return 0;
}

void buf_queue_destroy(buf_queue *q)
{
    if (!q)
        return;
    pthread_mutex_lock(&q->lock);
    qbuf *b;
    while ((b = unlink_first(q)) != nullptr) {
        qbuf_release_data(b);
        free(b);
    }
    q->count = 0;
    pthread_mutex_unlock(&q->lock);
    pthread_mutex_destroy(&q->lock);
}

int buf_queue_reset_lock(buf_queue *q)
{
    if (!q)
        return -1;
    // Called before each connection, when the previous connection's threads
    // are gone. Unlocking a mutex that nobody holds is undefined, so the lock
    // is simply destroyed and made anew; the list is left untouched.
    pthread_mutex_destroy(&q->lock);
    if (pthread_mutex_init(&q->lock, nullptr) != 0)
        return -1;
    return 0;
}

qbuf *get_buf(buf_queue *q)
{
    if (!q)
        return nullptr;
    pthread_mutex_lock(&q->lock);
    qbuf *b = unlink_first(q);
    pthread_mutex_unlock(&q->lock);
    return b;
}

void append_buf(buf_queue *q, qbuf *b)
{
    if (!q || !b)
        return;
    pthread_mutex_lock(&q->lock);
    link_tail(q, b);
    pthread_mutex_unlock(&q->lock);
}

int get_qbuf_node_num(buf_queue *q)
{
    if (!q)
        return 0;
    pthread_mutex_lock(&q->lock);
    int n = q->count;
    pthread_mutex_unlock(&q->lock);
    return n;
}

int qbuf_node_move(buf_queue *from, buf_queue *to)
{
    if (!from || !to)
        return -1;
    // One lock at a time: take from one queue, then append to the other.
    qbuf *b = from->op_get(from);
    if (!b)
        return -1;
    to->op_append(to, b);
    return 0;
}

void buf_queue_display(buf_queue *q)
{
    if (!q)
        return;
    // Diagnostics only: walks the links without the lock.
    int n = 0;
    for (qbuf_link *l = q->head.next; l && l != &q->head; l = l->next)
        n++;
    LOG(LVL_DEBUG, LOG_M_RES, "\n******Nodes in list begin******\n");
    LOG(LVL_DEBUG, LOG_M_RES, "node count : %d\n", n);
    LOG(LVL_DEBUG, LOG_M_RES, "****** Nodes in list end ******\n");
}
