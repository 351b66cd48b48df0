// The deferred task list: work that must wait until the ACS session has ended
// (reboot, factory reset, diagnostic, transfers), its file and its executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

constexpr size_t TASK_KIND_SIZE = 256;
// One record of tasklist_conf.conf: the kind text and 12 zero bytes.
constexpr size_t TASK_RECORD_SIZE = 268;

// Argument record of a task (a download or upload description). The task owns
// it; removing the task frees it. A deferred download keeps its arguments in
// the transfer state file as well: save_deferred() writes them there and
// returns 0, or -1 when they could not be saved.
struct TaskArgs {
    virtual ~TaskArgs() = default;
    virtual int save_deferred() { return -1; }
};

struct cpe_task_node {
    char kind[TASK_KIND_SIZE] = {};
    std::unique_ptr<TaskArgs> args;
};

// The list itself. Touched only by the session handler thread and by start-up
// before other threads run, so it has no lock.
using cpe_task_list_t = std::list<cpe_task_node>;
extern cpe_task_list_t cpe_task_list;

// 1 when the last Download ran during its session, 0 when it was deferred.
extern int download_at_once_flag;

// Known kinds.
inline constexpr char TASK_DIAGNOSTIC[] = "dev_diagnostic";
inline constexpr char TASK_DOWNLOAD[] = "trf_download";
inline constexpr char TASK_REBOOT[] = "dev_reboot";
inline constexpr char TASK_UPLOAD[] = "trf_upload";
inline constexpr char TASK_FACTORY[] = "factory_reset";

bool is_task_kind(const char *kind);

int init_task_list();
// Queues a task of kind; takes args on 0 (also when that kind is already
// queued: the new args are then dropped). -1: not queued, args untouched.
int add_task_list(const char *kind, std::unique_ptr<TaskArgs> &args);
int add_task_list(const char *kind); // a task without arguments
int count_task_list(const cpe_task_list_t &head);
int destroy_task_list();
// Removes the given node (and frees its args); a no-op when it is not queued.
void remove_task(cpe_task_node *task);

// Runs every queued task at the end of a session, front to back (the order
// add_task_list keeps: upload, at-once download, diagnostic, deferred
// download and factory reset as they came, reboot last): 1 when none was
// queued, else 0. A factory reset or a download that restarts the device
// saves what is still queued to the task file first.
int exec_task();

// tasklist_conf.conf (path g_paths.task_conf).
// Writes the list and empties it (before the device restarts).
int write_task_to_file();
// Writes the list as it is and keeps it: start-up records each restored
// task it has dealt with, so that none runs again at the next start. An
// empty list gives an empty file. 0 or -1.
int save_task_file();
int read_task_from_file();
// Pure encoders of the file image, shared by the file functions and tests.
std::string encode_task_file(const cpe_task_list_t &list);
// Returns 0 with out filled, 2 when the image holds no count, -1 when bad.
int decode_task_file(const std::string &image, cpe_task_list_t &out);

// Device actions behind the tasks. Each removes and frees its own task before
// it returns (or before the device restarts).
int handle_reboot(cpe_task_node *task);
int handle_factoryreset(cpe_task_node *task);
int handle_diagnostic(cpe_task_node *task);

// Start-up: resumes the tasks left in tasklist_conf.conf. 0 done, 2 the file
// held no count, 1 it held a count but no task, else the loader's failure.
int init_unfinished_task();
