// The control channel: the thread p_CLI that reads the control queue (see
// include/cwmpd/mq.h for the message format) and runs each command on the
// parameter tree, the changed-parameter list and the event list.
#pragma once

#include <cstddef>

// Starts p_CLI, detached. It takes the queue's reader lock (waiting while
// another agent holds it), creates the key file and the queue when they are
// missing, then reads messages for ever. 0, or -1 when the thread could not
// be started. A failure inside the thread ends the control channel only.
int init_CLI();

// Runs one message as p_CLI does (len: the bytes received): parse, then the
// command under tree_lock. 0, or -1 when refused or failed (logged).
int process_mq(const char *data, size_t len);

// Instance `instance` of the multi-instance object `name` (partial path) was
// added on the device: add it to the tree. 0 or -1.
// REQUIRES: tree_lock held.
int add_multi_obj(const char *name, int instance);

// The instance `name` ("...Object.N.") was deleted on the device: drop its
// attribute records and changed-list entries and remove it from the tree.
// 0 or -1. REQUIRES: tree_lock held.
int del_multi_obj(const char *name);

// The queue's reader lock for key file path: an open descriptor holding an
// exclusive flock on "<path>.lock" (created when missing), -1 with errno
// EWOULDBLOCK when another process holds it, or -1 on another failure
// (logged).
int mq_take_reader_lock(const char *path);

// Creates the key file when missing and opens the queue of path: a new one
// with no permission bits, or the one that exists when cwmpd_mq_trusted holds
// for it (owner and creator root or this process, nothing for group or
// others). Any other queue on the key is removed (logged with its owner,
// creator and mode) and made anew, a few rounds at most. The queue id, or -1
// (logged) with errno EEXIST when another user's queue kept coming back,
// another errno on any other failure.
int mq_open_queue(const char *path);
