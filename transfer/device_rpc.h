// The Reboot and FactoryReset RPCs: both answer at once and leave a task that
// runs when the session has ended (see cpe_task_list.h). What the restart
// must report is written down first: the Reboot's CommandKey and flag in
// agent.conf, the factory reset in fr.conf (by the task).
#pragma once

struct Session;

#include <mxml.h>

// Longest CommandKey kept for the "M Reboot" event.
constexpr int REBOOT_KEY_MAX = 32;

// Reboot: stores the CommandKey with the reboot flag 1 in agent.conf and
// queues the reboot task. Answers an empty RebootResponse, or fault 9002
// (no CommandKey, agent.conf or the task list failed; agent.conf is then
// left as it was) or 9003 (CommandKey longer than REBOOT_KEY_MAX; nothing
// stored). 0 when the answer was built, -1 when it could not be.
int process_reboot(Session &s, mxml_node_t *method);

// FactoryReset (takes no arguments): queues the factory-reset task and
// answers an empty FactoryResetResponse, or fault 9002 when the task could
// not be queued. 0, or -1 when the answer could not be built.
int process_factoryreset(Session &s, mxml_node_t *method);
