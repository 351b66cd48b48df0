// The CPE request list: requests of the agent itself (TransferComplete) that
// wait until the session may send them, and their responses and faults.
#pragma once

#include <cstdint>
#include <mxml.h>

constexpr int CPE_REQ_NAME_SIZE = 256;

// Outcome of a finished transfer, the record of a TransferComplete request
// (also the flag-1 record of dl.conf): 308 bytes, layout fixed by that file.
struct TR_fault {
    int32_t fault_code; // 0 = success
    char fault_string[260];
};
struct TR_transfer {
    char command_key[33];
    TR_fault fault_struct; // at offset 36
    int32_t start_time;    // seconds since the epoch
    int32_t complete_time;
};
static_assert(sizeof(TR_transfer) == 308, "TR_transfer is stored as 308 bytes");

struct cpe_req_node {
    int retry;                      // 8005 faults received for this request
    char name[CPE_REQ_NAME_SIZE];   // "TransferComplete"
    void *data;                     // malloc'ed record, freed with the node
    cpe_req_node *next;
    cpe_req_node *prev;
};

// The event thread's, which runs the sessions (start-up fills it before the
// thread starts): no lock.
extern cpe_req_node cpe_req_list_head;

int init_request();
// Queues a request. Takes ownership of `data` (malloc'ed) in every outcome:
// it is freed when the request is a duplicate or cannot be queued. 0 / -1.
int add_req(const char *name, void *data);
int count_req_list(cpe_req_node *head);
cpe_req_node *search_req_node(const char *name);
int del_req(cpe_req_node *node);
// Frees every request (tests).
void clear_request_list();

