// The CPE request list: at most one request per kind, queued until the
// session may send it, removed when acknowledged or given up.
#include "events/cpe_req_list.h"

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/text.h"

// Keeps a circular doubly linked list around a static head that carries no request, so linking and
// unlinking need no special case at either end. init_request must close the ring before add_req
// walks it, because the zeroed head starts with null links. add_req appends at the tail,
// search_req_node returns a node still in the list, and del_req unlinks and frees it.
cpe_req_node cpe_req_list_head;

int init_request()
{
    cpe_req_list_head.next = &cpe_req_list_head;
    cpe_req_list_head.prev = &cpe_req_list_head;
    return 0;
}

int add_req(const char *name, void *data)
{
    if (!name) {
        free(data);
        return -1;
    }
    for (cpe_req_node *n = cpe_req_list_head.next; n != &cpe_req_list_head; n = n->next) {
        if (strcmp(n->name, name) == 0) {
            // One request per kind: the queued one stays, this record goes.
            free(data);
            return 0;
        }
    }
    auto *n = static_cast<cpe_req_node *>(calloc(1, sizeof(cpe_req_node)));
    if (!n) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't allocate enough memory for cpe_req_list\n");
        free(data);
        return -1;
    }
    copy_text(n->name, name);
    n->data = data;
    n->retry = 0;
    n->next = &cpe_req_list_head;
    n->prev = cpe_req_list_head.prev;
    // The old tail must be linked before head.prev moves; in the other order n->next would point
    // to n itself.
    cpe_req_list_head.prev->next = n;
    cpe_req_list_head.prev = n;
    LOG(LVL_DEBUG, LOG_M_SESSION, "Add %s to request list success\n", name);
    return 0;
}

int count_req_list(cpe_req_node *head)
{
    int c = 0;
    // A null next means the ring was never closed, which counts as 0.
    if (!head || !head->next)
        return 0;
    for (cpe_req_node *n = head->next; n != head; n = n->next)
        ++c;
    return c;
}

cpe_req_node *search_req_node(const char *name)
{
    if (cpe_req_list_head.next == &cpe_req_list_head || !cpe_req_list_head.next) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "requset list have no request node\n");
        return nullptr;
    }
    for (cpe_req_node *n = cpe_req_list_head.next; n != &cpe_req_list_head; n = n->next) {
        if (strcmp(n->name, name) == 0) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Get %s node in request list sucessfullly\n", name);
            return n;
        }
    }
    return nullptr;
}

int del_req(cpe_req_node *node)
{
    // The head has static storage and must never reach free().
    if (!node || node == &cpe_req_list_head)
        return -1;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    free(node->data);
    free(node);
    return 0;
}

void clear_request_list()
{
    // With a null next, the loop below would spin forever, since del_req(nullptr) changes nothing.
    if (!cpe_req_list_head.next)
        init_request();
    while (cpe_req_list_head.next != &cpe_req_list_head)
        del_req(cpe_req_list_head.next);
}
