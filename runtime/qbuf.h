// The fixed pool of large message buffers: the session frames each message
// to the ACS into one, sends it and gives the buffer back.
#pragma once

#include <cstddef>
#include <pthread.h>

// Default size of one buffer's data area: a received read is at most 35839
// bytes + NUL, and a message up to that size needs no more.
constexpr int QBUF_DATA_SIZE = 35840;
// Buffers made at start-up into empty_qbuf_list; the pool never grows.
constexpr int QBUF_POOL_SIZE = 6;

// Largest message, each way, unless CWMPD_MAX_MESSAGE (bytes) says otherwise:
// a whole-tree answer of a real gateway model is several hundred kilobytes.
constexpr size_t QBUF_MESSAGE_CEILING_DEFAULT = 4u << 20;
// Bounds of a configured ceiling: never below what one buffer always held,
// never more digits than the Content-Length field has room for.
constexpr size_t QBUF_MESSAGE_CEILING_MIN = QBUF_DATA_SIZE - 1;
constexpr size_t QBUF_MESSAGE_CEILING_MAX = 256u << 20;

// List links shared by buffers and the queue's sentinel head.
struct qbuf_link {
    qbuf_link *next;
    qbuf_link *prev;
};

// One message buffer. The link is null/null while a thread holds the buffer.
// The data area is mapped only while the buffer carries a message and is
// given back to the system when the buffer returns to the free pool, so an
// idle agent holds none; it grows up to the message ceiling for a large
// outgoing message.
struct qbuf {
    char *data;  // NUL-terminated text, or null while the buffer holds no data area
    size_t cap;  // bytes mapped at data (0 without a data area)
    int len;     // bytes of data received by one read (a read may hold NUL bytes)
    qbuf_link link; // next, prev
    char *(*op_data)(qbuf *b);                                      // qbuf_get_data
    int (*op_copy_in)(qbuf *b, const char *text);                   // qbuf_copy_to_data
    int (*op_copy_out)(const qbuf *b, char *place, size_t cap);     // qbuf_copy_from_data
};

// A counted, locked, circular doubly-linked queue of buffers with the table
// of operations that callers use on it (never the links directly).
struct buf_queue {
    int count;           // GUARDED_BY(lock)
    qbuf_link head;      // sentinel; GUARDED_BY(lock)
    pthread_mutex_t lock;
    int (*op_create)(buf_queue *q, int n);        // buf_queue_create
    void (*op_destroy)(buf_queue *q);             // buf_queue_destroy
    int (*op_relock)(buf_queue *q);               // buf_queue_reset_lock
    qbuf *(*op_get)(buf_queue *q);                // get_buf
    void (*op_append)(buf_queue *q, qbuf *b);     // append_buf
    int (*op_count)(buf_queue *q);                // get_qbuf_node_num
    int (*op_move)(buf_queue *from, buf_queue *to); // qbuf_node_move
    void (*op_display)(buf_queue *q);             // buf_queue_display
};

// The free pool.
extern buf_queue empty_qbuf_list;

// Makes the lock, fills the operations, empties the list: 0 or -1.
// Must run before any other operation on the queue.
int init_list_member(buf_queue *q);

// The operations themselves (normally reached through the tables).
int buf_queue_create(buf_queue *q, int n);
void buf_queue_destroy(buf_queue *q);
int buf_queue_reset_lock(buf_queue *q);
qbuf *get_buf(buf_queue *q);
void append_buf(buf_queue *q, qbuf *b);
int get_qbuf_node_num(buf_queue *q);
int qbuf_node_move(buf_queue *from, buf_queue *to);
void buf_queue_display(buf_queue *q);

// The data area, mapped at the default size when the buffer has none yet;
// null when it cannot be mapped.
char *qbuf_get_data(qbuf *b);
// Copies text into the data area (default size); -1 (data cut to 35839
// characters) when it did not fit.
int qbuf_copy_to_data(qbuf *b, const char *text);
// Copies the data text into place[cap]; -1 (cut) when it did not fit.
int qbuf_copy_from_data(const qbuf *b, char *place, size_t cap);

// Makes the data area at least n bytes, keeping its text: 0, or -1 (logged)
// when n exceeds the message ceiling plus room for the HTTP head, or the
// system refuses the memory (the old area is then intact).
int qbuf_reserve(qbuf *b, size_t n);
// Gives the data area back to the system.
void qbuf_release_data(qbuf *b);
// Returns a buffer to empty_qbuf_list without its data area.
void qbuf_recycle(qbuf *b);
// Recycles every buffer of q into empty_qbuf_list.
void qbuf_recycle_all(buf_queue *q);

// The message ceiling in bytes: CWMPD_MAX_MESSAGE when set to a number within
// the bounds above (a bad value is logged once and the default used), else
// the default.
size_t qbuf_message_ceiling();
// Overrides it (clamped to the bounds); for tests.
void qbuf_set_message_ceiling(size_t bytes);
// Room for the HTTP head that a message's data area has beyond the ceiling.
constexpr size_t QBUF_HEAD_ROOM = 16384;
