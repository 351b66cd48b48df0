// The changed-parameter list: value changes waiting to be reported by the
// next Inform, and removed when that Inform is acknowledged.
#include "control/changed_param.h"

#include <cstdlib>
#include <cstring>

#include "datamodel/TRF_param.h"
#include "events/event.h"
#include "runtime/log.h"
#include "runtime/text.h"

// Head of a circular doubly linked list. It is a sentinel that carries no parameter: an empty list
// is the head linked to itself, and each walk ends on coming back to it. Thanks to this, inserting
// and unlinking need no null or end cases.
param_list_node changed_param_name_list;
// Guards the links and the nodes. The functions below take it themselves, so a caller must not
// already hold it.
pthread_mutex_t changed_param_name_list_lock;

// Must run before any other function here. Until then the head's links are null instead of
// pointing at the head, and a walk would follow a null pointer.
int init_changed_param_name_list()
{
    changed_param_name_list.next = &changed_param_name_list;
    changed_param_name_list.prev = &changed_param_name_list;
    if (pthread_mutex_init(&changed_param_name_list_lock, nullptr) != 0) {
        LOG(LVL_ERR, LOG_M_CLI, "Mutex changed_param_name_list_lock initialization failed.\n");
        return -1;
    }
    return 0;
}

// Returns 0 both when the name is added and when it is already waiting, so callers need not check
// for duplicates. New names go to the tail, which keeps the order of the changes.
int add_changed_param(const char *name)
{
    if (!name || strlen(name) >= CHANGED_PARAM_NAME_SIZE) {
        LOG(LVL_ERR, LOG_M_CLI, "changed parameter name is missing or too long\n");
        return -1;
    }
    pthread_mutex_lock(&changed_param_name_list_lock);
    for (param_list_node *n = changed_param_name_list.next; n != &changed_param_name_list; n = n->next) {
        // Only unsent nodes count as duplicates. If a parameter changes again after its node was
        // marked sent, it gets a second node with sent 0, which survives the flush and carries the
        // new change into a later Inform.
        if (n->sent == 0 && strcmp(n->name, name) == 0) {
            pthread_mutex_unlock(&changed_param_name_list_lock);
            LOG(LVL_DEBUG, LOG_M_CLI, "node %s already exists in changed_param_name_list\n", name);
            return 0;
        }
    }
    // Search and insertion happen under one hold of the lock; otherwise two threads could both
    // miss the name and add it twice.
    auto *n = static_cast<param_list_node *>(calloc(1, sizeof(param_list_node)));
    if (!n) {
        pthread_mutex_unlock(&changed_param_name_list_lock);
        LOG(LVL_ERR, LOG_M_CLI, "malloc for param_list_node failed\n");
        return -1;
    }
    copy_text(n->name, name);
    n->sent = 0;
    n->next = &changed_param_name_list;
    n->prev = changed_param_name_list.prev;
    changed_param_name_list.prev->next = n;
    changed_param_name_list.prev = n;
    pthread_mutex_unlock(&changed_param_name_list_lock);
    LOG(LVL_DEBUG, LOG_M_CLI, "Add node %s into changed_param_name_list success\n", name);
    return 0;
}

// Removes the nodes marked sent and keeps the rest. A change recorded while an Inform was under
// way has sent 0 and so stays queued.
int flush_changed_param_list()
{
    pthread_mutex_lock(&changed_param_name_list_lock);
    param_list_node *n = changed_param_name_list.next;
    while (n != &changed_param_name_list) {
        // The successor is read before the node may be freed, since n->next is invalid afterwards.
        param_list_node *next = n->next;
        if (n->sent == 1) {
            n->prev->next = n->next;
            n->next->prev = n->prev;
            free(n);
        }
        n = next;
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
    return 0;
}

void display_changed_param_name_list()
{
    pthread_mutex_lock(&changed_param_name_list_lock);
    int i = 0;
    for (param_list_node *n = changed_param_name_list.next; n != &changed_param_name_list; n = n->next)
        LOG(LVL_DEBUG, LOG_M_CLI, "node %d is %s\n", i++, n->name);
    pthread_mutex_unlock(&changed_param_name_list_lock);
}

// Counts every node, sent or not, so the result can exceed the number of changes still to be
// reported. It describes the list only at the moment the lock was held.
int count_changed_param_list()
{
    int c = 0;
    pthread_mutex_lock(&changed_param_name_list_lock);
    for (param_list_node *n = changed_param_name_list.next; n != &changed_param_name_list; n = n->next)
        ++c;
    pthread_mutex_unlock(&changed_param_name_list_lock);
    return c;
}

// Removes matching nodes whatever their sent mark. The match is on leading characters alone:
// "A.B.1" also drops "A.B.10", while "A.B.1." with its final dot does not. An empty prefix matches
// every name and empties the list.
void drop_changed_params_under(const char *prefix)
{
    size_t n = strlen(prefix);
    pthread_mutex_lock(&changed_param_name_list_lock);
    param_list_node *p = changed_param_name_list.next;
    while (p != &changed_param_name_list) {
        param_list_node *next = p->next;
        if (strncmp(p->name, prefix, n) == 0) {
            LOG(LVL_DEBUG, LOG_M_CLI, "drop %s from changed_param_name_list\n", p->name);
            p->prev->next = p->next;
            p->next->prev = p->prev;
            free(p);
        }
        p = next;
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
}

// Queues each changed name according to its notification setting and returns the highest setting
// met, or -1. Settings 0, 2 and 1 give 2: the second and third names are queued and one event is
// added. The caller can tell from a 2 that the report should go out at once; nothing is woken
// here.
int val_changed(const char *const *names, int count)
{
    int level = 0;
    for (int i = 0; i < count; ++i) {
        const char *name = names[i];
        tr_param *p = param_search_param(name);
        if (!p) {
            LOG(LVL_ERR, LOG_M_CLI, "Not find %s.\n", name);
            return -1;
        }
        switch (p->noti) {
        case 0:
            LOG(LVL_DEBUG, LOG_M_CLI, "Parameter's notification is 0.Agent willnot notify acs.\n");
            break;
        case 1:
            if (add_changed_param(name) != 0) {
                LOG(LVL_ERR, LOG_M_CLI, "Invoke add_changed_param(%s) failed.\n", name);
                return -1;
            }
            LOG(LVL_DEBUG, LOG_M_CLI,
                "Parameter's notification is 1. Agent will send this parameter to acs in next inform.\n");
            break;
        case 2:
            if (add_changed_param(name) != 0) {
                LOG(LVL_ERR, LOG_M_CLI, "Invoke add_changed_param(%s) failed\n", name);
                return -1;
            }
            LOG(LVL_DEBUG, LOG_M_CLI, "Parameter's notification is 2.Agent will send this parameter to acs at once.\n");
            break;
        default:
            LOG(LVL_ERR, LOG_M_CLI, "Wrong notification value(%d) of %s\n", static_cast<int>(p->noti), name);
            // Continues the for loop, not the switch, so an invalid setting never reaches the
            // level update and the remaining names are still handled.
            continue;
        }
        if (p->noti > level)
            level = p->noti;
    }
    // One event covers the whole batch, added after the names are in the list. When every setting
    // is 0 there is no event and the result is 0.
    if (level >= 1) {
        if (add_event("4 VALUE CHANGE", "") != 0) {
            LOG(LVL_ERR, LOG_M_CLI, "Add VALUE CHANGED node in event_list failed\n");
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_CLI, "Add VALUE CHANGED node in event_list success\n");
    }
    return level;
}
