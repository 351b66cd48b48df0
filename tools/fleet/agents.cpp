/*
 * Prepares, starts and cleans up after one agent process. spawn_agent builds every string and
 * pointer array before it forks, because the child may then do little more than system calls. A
 * failure before or at the fork comes back as -1 with a reason, while a failed exec shows only as
 * exit status 127 once the child is reaped. Memory sampling and queue removal work on an agent by
 * pid or key path and keep no state between calls.
 */
#include "agents.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cwmpd/mq.h>

#include "fd.h"

extern char **environ;

namespace {

// The environment of the agent: the tool's, with its own four variables.
std::vector<std::string> agent_env(const AgentLaunch &a)
{
    static const char *const ours[] = {"DEVSIM_STATE_DIR=", "TORVO_DIR=", "CWMPD_MQ_PATH=", "DEVSIM_CR_HOST="};
    std::vector<std::string> env;
    // Each prefix ends in '=', so DEVSIM_STATE_DIR=/x is dropped but DEVSIM_STATE_DIR2=/x passes
    // through. An inherited value left in would stand beside the agent's own one.
    for (char **e = environ; e && *e; ++e) {
        bool skip = false;
        for (const char *o : ours)
            if (strncmp(*e, o, strlen(o)) == 0)
                skip = true;
        if (!skip)
            env.emplace_back(*e);
    }
    env.push_back(std::string(ours[0]) + a.devsim_dir);
    env.push_back(std::string(ours[1]) + a.torvo_dir);
    env.push_back(std::string(ours[2]) + a.mq_key);
    env.push_back(std::string(ours[3]) + a.cr_host);
    return env;
}

} // namespace

pid_t spawn_agent(const AgentLaunch &a, std::string *why)
{
    std::string conf = a.conf_dir + "/";
    std::string level = std::to_string(a.log_level);
    std::vector<std::string> args = {a.cwmpd, "-F", conf, "-P", conf, "-M", "1", "-L", level, "-S", "1024"};
    std::vector<std::string> env = agent_env(a);
    // These pointers lead into the strings of args and env, so neither vector may change between
    // here and execve.
    std::vector<char *> argv, envp;
    for (std::string &s : args)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    for (std::string &s : env)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string out_path = a.conf_dir + "/stdout.txt";
    Fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!out.valid()) {
        *why = out_path + ": " + strerror(errno);
        return -1;
    }
    // Taken before the fork so that the child can notice a tool that died before prctl took
    // effect; the death signal would then never come.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // The child: only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // The blocked mask and the ignored SIGPIPE set by Fleet::init_signals would survive
        // execve, and the agent would then not see the SIGTERM meant to stop it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (a.restore_nofile)
            setrlimit(RLIMIT_NOFILE, &a.nofile);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0 && in != 0) {
            dup2(in, 0);
            close(in);
        }
        dup2(out.get(), 1);
        dup2(out.get(), 2);
        execve(argv[0], argv.data(), envp.data());
        static const char msg[] = "cwmpd-fleet: exec of the agent failed\n";
        ssize_t ignored = write(2, msg, sizeof msg - 1);
        (void)ignored;
        _exit(127);
    }
    return pid;
}

bool sample_memory(pid_t pid, long *private_kb, long *pss_kb)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
    UniqueFile f(fopen(path, "re"));
    if (!f)
        return false;
    long priv = 0, pss = 0;
    char line[256];
    // Private_Clean 120 and Private_Dirty 900 give 1020. The colon in the Pss pattern keeps longer
    // names such as Pss_Anon from matching.
    while (fgets(line, sizeof line, f.get())) {
        long v = 0;
        if (sscanf(line, "Private_Clean: %ld", &v) == 1 || sscanf(line, "Private_Dirty: %ld", &v) == 1)
            priv += v;
        else if (sscanf(line, "Pss: %ld", &v) == 1)
            pss = v;
    }
    *private_kb = priv;
    *pss_kb = pss;
    return true;
}

bool remove_queue(const std::string &path)
{
    // ftok looks the file up, so the key file must still exist here. Flags of 0 make msgget find a
    // queue without ever creating one.
    key_t key = ftok(path.c_str(), CWMPD_MQ_PROJECT_ID);
    if (key == -1)
        return false;
    int id = msgget(key, 0);
    if (id < 0)
        return false;
    // The agent makes its queue with no permission bits, so a user other
    // than root cannot read its state; the removal itself is allowed only to
    // the queue's owner or creator (or root, who reads the state).
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) == 0) {
        if (ds.msg_perm.uid != getuid() && ds.msg_perm.cuid != getuid())
            return false;
    } else if (errno != EACCES) {
        return false;
    }
    return msgctl(id, IPC_RMID, nullptr) == 0;
}
