/* cwmpd control queue: how the gateway's other processes tell the agent about
 * changes it cannot see (a value changed, an instance came or went, the
 * periodic-inform or logger settings changed). `cwmpctl` is the command-line
 * form; a C program can send the same text with cwmpd_mq_send() below.
 *
 * The queue is a System V message queue. Its key is ftok(path, 255), where
 * path is the environment variable CWMPD_MQ_PATH when set and not empty, else
 * the build-time default below. The agent creates the queue (and the key file
 * when it is missing) with no permission bits: only root's processes use it.
 * A sender never creates it; a missing queue means no agent has started.
 *
 * Anyone may create a queue on a key first. A queue is used (by the agent to
 * read, by cwmpd_mq_send() to send) only when cwmpd_mq_trusted() holds: its
 * owner and its creator are root or the user itself, and it grants nothing to
 * group or others. The agent removes any other queue on its key and makes its
 * own; a sender refuses it (a stranger would read what is sent).
 *
 * A message is a `long` type (any value, not examined) and the command text,
 * NUL-terminated, at most CWMPD_MQ_TEXT_SIZE bytes with the terminator. The
 * text is tokens separated by spaces; the first token is the command number,
 * numbers are unsigned decimal:
 *
 *   1                        bootstrap: report "0 BOOTSTRAP" at once
 *   2 NAME...                value change of each parameter (notification
 *                            attribute decides: 0 nothing, 1 next Inform,
 *                            2 a session at once)
 *   3 LEVEL MODE SIZE MODULE logger settings (SIZE 0 keeps the size)
 *   4 N                      session retry limit
 *   5 N                      periodic inform interval, N >= 1 seconds
 *   6 NAME N [NAME N...]     instance N of the multi-instance object NAME
 *                            ("...Object.") was added on the device
 *   7 NAME...                the instance NAME ("...Object.N.") was deleted
 *   8 0|1                    periodic inform enable
 *   9 N                      periodic inform reference time, seconds since 1970
 *
 * At most CWMPD_MQ_MAX_NAMES names (2, 7) or pairs (6) per message. The agent
 * refuses, with a log line and without acting on any part of it, a message
 * that is longer than the limit, lacks its terminator or a number, carries a
 * number that is not plain decimal, or too many names.
 *
 * This header is plain C and self-contained.
 */
#ifndef CWMPD_MQ_H
#define CWMPD_MQ_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>
#include <unistd.h>

#define CWMPD_MQ_PATH_ENV "CWMPD_MQ_PATH"
#ifndef CWMPD_MQ_DEFAULT_PATH
#define CWMPD_MQ_DEFAULT_PATH "/etc/Quillmore/conf/param.xml"
#endif
#define CWMPD_MQ_PROJECT_ID 255
#define CWMPD_MQ_TEXT_SIZE 256 /* bytes of text, terminator included */
#define CWMPD_MQ_MAX_NAMES 100
/* The agent that reads the queue holds an flock on "<path>.lock": a second
 * agent on the same path waits for it instead of sharing the queue. */
#define CWMPD_MQ_LOCK_SUFFIX ".lock"

enum cwmpd_mq_command {
    CWMPD_MQ_BOOTSTRAP = 1,
    CWMPD_MQ_VALUE_CHANGE = 2,
    CWMPD_MQ_LOG = 3,
    CWMPD_MQ_MAX_RETRY = 4,
    CWMPD_MQ_PERIODIC_INTERVAL = 5,
    CWMPD_MQ_ADD_INSTANCE = 6,
    CWMPD_MQ_DELETE_INSTANCE = 7,
    CWMPD_MQ_PERIODIC_ENABLE = 8,
    CWMPD_MQ_PERIODIC_TIME = 9
};

struct cwmpd_mq_msg {
    long mtype;
    char mtext[CWMPD_MQ_TEXT_SIZE];
};

/* The key file path in effect. */
static inline const char *cwmpd_mq_path(void)
{
    const char *p = getenv(CWMPD_MQ_PATH_ENV);
    return (p && *p) ? p : CWMPD_MQ_DEFAULT_PATH;
}

static inline key_t cwmpd_mq_key(const char *path)
{
    return ftok(path, CWMPD_MQ_PROJECT_ID);
}

/* 1 when a process of effective uid euid may use the queue described by ds:
 * its owner and its creator (who may still change or remove it) are root or
 * euid, and its mode grants nothing to group or others; else 0. */
static inline int cwmpd_mq_trusted(const struct msqid_ds *ds, uid_t euid)
{
    uid_t owner = ds->msg_perm.uid;
    uid_t creator = ds->msg_perm.cuid;
    return (owner == 0 || owner == euid) && (creator == 0 || creator == euid) && (ds->msg_perm.mode & 0077) == 0;
}

/* Sends text (without its terminator, at most CWMPD_MQ_TEXT_SIZE - 1 bytes)
 * to the queue of path. Never creates the queue and never blocks. 0, or -1
 * with errno: EMSGSIZE the text does not fit, ENOENT no queue (no agent has
 * started on this path), EACCES not root, EPERM the queue is not trusted
 * (cwmpd_mq_trusted(): another user made it or may read it; nothing is
 * sent), EAGAIN the queue is full (no agent is reading it). */
static inline int cwmpd_mq_send(const char *path, const char *text)
{
    struct cwmpd_mq_msg m;
    struct msqid_ds ds;
    size_t n = strlen(text);
    key_t key;
    int q;
    if (n >= CWMPD_MQ_TEXT_SIZE) {
        errno = EMSGSIZE;
        return -1;
    }
    key = cwmpd_mq_key(path);
    if (key == (key_t)-1)
        return -1;
    q = msgget(key, 0);
    if (q == -1)
        return -1;
    /* Checked on the id that is sent to: a trusted queue cannot be changed
     * or replaced by anyone else afterwards. */
    if (msgctl(q, IPC_STAT, &ds) != 0)
        return -1;
    if (!cwmpd_mq_trusted(&ds, geteuid())) {
        errno = EPERM;
        return -1;
    }
    m.mtype = 1;
    memcpy(m.mtext, text, n + 1);
    return msgsnd(q, &m, n + 1, IPC_NOWAIT);
}

#endif
