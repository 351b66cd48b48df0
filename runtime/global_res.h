// Process-wide resources shared by every thread: the configuration paths, the
// retry counters, the process-wide semaphores and the clock.
#pragma once

#include <atomic>
#include <pthread.h>
#include <semaphore.h>

// Capacity of every path of AgentPaths (bytes, terminator included).
constexpr int PATH_FIELD_SIZE = 100;

// Where the agent keeps its state files and its log. The two directories
// come from the command line ("/dir/", a slash at both ends), the file paths
// from init_conf_path. Written once by the main thread at start-up before the
// threads start and only read from then on, so they take no lock (tests set
// them in their fixtures, with no agent thread running).
struct AgentPaths {
    char conf_dir[PATH_FIELD_SIZE];     // the configuration directory
    char log_dir[PATH_FIELD_SIZE];      // the log directory
    char agent_conf[PATH_FIELD_SIZE];   // conf_dir + agent.conf
    char attri_conf[PATH_FIELD_SIZE];   // conf_dir + attri.conf
    char dl_conf[PATH_FIELD_SIZE];      // conf_dir + dl.conf
    char fr_conf[PATH_FIELD_SIZE];      // conf_dir + fr.conf
    char param_conf[PATH_FIELD_SIZE];   // conf_dir + param.xml
    char stun_conf[PATH_FIELD_SIZE];    // conf_dir + stun.conf
    char task_conf[PATH_FIELD_SIZE];    // conf_dir + tasklist_conf.conf
    char udp_cr_conf[PATH_FIELD_SIZE];  // conf_dir + udp_cr.conf
    char log_file[PATH_FIELD_SIZE];     // log_dir + cpe.log
    char log_file_bak[PATH_FIELD_SIZE]; // log_dir + cpe.log.bak
};
extern AgentPaths g_paths;

// Consecutive failed session attempts (sent as the Inform's RetryCount).
// Lock-free: the session thread counts, the Inform reads.
extern std::atomic<int> inform_retry;

// Each post asks the event thread to consider a session (a semaphore: any
// thread posts, the event thread waits).
extern sem_t SEM_INFORM;

// Builds the file paths of g_paths from its two directories; 0, or -1 when
// a directory is malformed, cannot be opened or a path would not fit.
int init_conf_path();
// Clears inform_retry at start-up. 0.
int init_try_time();
// The most session attempts in a row (agent.conf's max_try_time, or the
// control channel's), under a lock of its own.
int get_max_try_time();
void set_max_try_time(int n);
long dev_get_cur_time();
