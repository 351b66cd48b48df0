// Starting one agent process and ending it.
#pragma once

#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

struct AgentLaunch {
    std::string cwmpd;
    std::string conf_dir, devsim_dir, torvo_dir, mq_key, cr_host;
    int log_level = 3;
    // The descriptor limit the agent gets (the tool's own before it raised
    // it); restore false keeps the tool's.
    bool restore_nofile = false;
    struct rlimit nofile {};
};

// Forks and execs the agent with its environment, stdout and stderr to
// CONFDIR/stdout.txt, killed by the kernel if the tool dies. The pid, or -1
// with *why.
pid_t spawn_agent(const AgentLaunch &a, std::string *why);

// Reads /proc/PID/smaps_rollup: private (clean + dirty) and pss in kB.
bool sample_memory(pid_t pid, long *private_kb, long *pss_kb);

// Removes the control queue of key file path when this user owns it.
bool remove_queue(const std::string &path);
