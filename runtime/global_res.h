// Process-wide resources shared by every thread: the configuration paths, the
// retry counters, the process-wide semaphores and the clock.
#pragma once

#include <atomic>
#include <pthread.h>
#include <semaphore.h>

constexpr int PATH_FIELD_SIZE = 100;

extern char conf_dir[PATH_FIELD_SIZE];
extern char log_dir[PATH_FIELD_SIZE];
extern char dl_conf_path[PATH_FIELD_SIZE];
extern char attri_conf_path[PATH_FIELD_SIZE];
extern char log_file_path[PATH_FIELD_SIZE];
extern char log_file_bak[PATH_FIELD_SIZE];
extern char param_conf_path[PATH_FIELD_SIZE];
extern char agent_conf_path[PATH_FIELD_SIZE];
extern char fr_conf_path[PATH_FIELD_SIZE];
extern char task_conf_path[PATH_FIELD_SIZE];
extern char stun_conf_path[PATH_FIELD_SIZE];

// Consecutive failed session attempts (sent as the Inform's RetryCount).
extern std::atomic<int> inform_retry;
extern int max_try_time; // GUARDED_BY(try_time_lock)
extern pthread_mutex_t try_time_lock;

// Each post asks the event thread to consider a session.
extern sem_t SEM_INFORM;

int init_conf_path();
int init_try_time();
int get_max_try_time();
void set_max_try_time(int n);
long dev_get_cur_time();
