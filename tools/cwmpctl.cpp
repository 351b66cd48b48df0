// cwmpctl: sends one command to cwmpd's control queue, for the gateway's
// other processes and scripts. Checks the command as the agent will, and
// reports when no agent reads the queue instead of leaving the command in it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "control/mq_command.h"
#include "cwmpd/mq.h"

namespace {

enum { EXIT_SENT = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

const char USAGE[] =
    "usage: cwmpctl [--queue PATH] COMMAND [ARGS...]\n"
    "\n"
    "Sends one command to cwmpd's control queue.\n"
    "\n"
    "commands:\n"
    "  bootstrap                       report \"0 BOOTSTRAP\" to the ACS at once\n"
    "  value-change NAME...            the parameters' values changed\n"
    "  log LEVEL MODE SIZE MODULE      logger level (1-4), output (0 stderr, 1 file,\n"
    "                                  2 both, 3 syslog), rotation size in KB\n"
    "                                  (0 keeps it), module (0 all)\n"
    "  max-retry N                     session retry limit\n"
    "  periodic-interval N             periodic inform interval, seconds (>= 1)\n"
    "  add-instance NAME N [NAME N...] instance N of object NAME (\"...Object.\") was added\n"
    "  delete-instance NAME...         instance NAME (\"...Object.N.\") was deleted\n"
    "  periodic-enable 0|1             periodic inform off or on\n"
    "  periodic-time SECONDS           periodic inform reference time (seconds since 1970)\n"
    "\n"
    "options:\n"
    "  --queue PATH   key file of the queue (default: $" CWMPD_MQ_PATH_ENV " when set, else\n"
    "                 " CWMPD_MQ_DEFAULT_PATH ")\n"
    "  --help         this text\n"
    "\n"
    "A command must fit in 255 characters (at most 100 names). Exit status: 0 sent,\n"
    "1 not sent (no agent reads the queue, not root, queue full), 2 bad arguments.\n";

struct Command {
    const char *word;
    int code;
    int min_args; // -1: one or more names (pairs for add-instance)
};

const Command COMMANDS[] = {
    {"bootstrap", CWMPD_MQ_BOOTSTRAP, 0},
    {"value-change", CWMPD_MQ_VALUE_CHANGE, -1},
    {"log", CWMPD_MQ_LOG, 4},
    {"max-retry", CWMPD_MQ_MAX_RETRY, 1},
    {"periodic-interval", CWMPD_MQ_PERIODIC_INTERVAL, 1},
    {"add-instance", CWMPD_MQ_ADD_INSTANCE, -1},
    {"delete-instance", CWMPD_MQ_DELETE_INSTANCE, -1},
    {"periodic-enable", CWMPD_MQ_PERIODIC_ENABLE, 1},
    {"periodic-time", CWMPD_MQ_PERIODIC_TIME, 1},
};

int usage_error(const char *fmt, const char *what)
{
    fprintf(stderr, "cwmpctl: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\nTry 'cwmpctl --help'.\n");
    return EXIT_USAGE;
}

bool has_blank(const char *s)
{
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) <= ' ' || *s == 0x7f)
            return true;
    return false;
}

// 1: an agent holds the reader lock; 0: nobody does; -1: cannot tell.
int agent_reads(const std::string &path)
{
    std::string lock = path + CWMPD_MQ_LOCK_SUFFIX;
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    int held = -1;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        held = 0;
        flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        held = 1;
    }
    close(fd);
    return held;
}

// What a refused queue of path is like: " (owner uid U, creator uid C, mode
// 0M)", or "" when it cannot be seen.
std::string queue_owner(const std::string &path)
{
    key_t key = cwmpd_mq_key(path.c_str());
    int q = key == static_cast<key_t>(-1) ? -1 : msgget(key, 0);
    msqid_ds ds;
    if (q < 0 || msgctl(q, IPC_STAT, &ds) != 0)
        return "";
    char text[96];
    snprintf(text, sizeof text, " (owner uid %u, creator uid %u, mode %04o)", static_cast<unsigned>(ds.msg_perm.uid),
             static_cast<unsigned>(ds.msg_perm.cuid), static_cast<unsigned>(ds.msg_perm.mode & 07777));
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    std::string path = cwmpd_mq_path();
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return EXIT_SENT;
        }
        if (a == "--queue") {
            if (i + 1 >= argc)
                return usage_error("%s needs a path", "--queue");
            path = argv[++i];
        } else if (a.rfind("--queue=", 0) == 0) {
            path = a.substr(8);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option %s", argv[i]);
        } else {
            break;
        }
    }
    if (path.empty())
        return usage_error("%s", "the queue path is empty");
    if (i >= argc)
        return usage_error("%s", "no command given");

    const char *word = argv[i++];
    const Command *cmd = nullptr;
    for (const Command &c : COMMANDS)
        if (strcmp(c.word, word) == 0)
            cmd = &c;
    if (!cmd)
        return usage_error("unknown command '%s'", word);
    std::vector<const char *> args(argv + i, argv + argc);
    int n = static_cast<int>(args.size());
    if (cmd->min_args >= 0 && n != cmd->min_args)
        return usage_error("%s: wrong number of arguments", word);
    if (cmd->min_args < 0 && n == 0)
        return usage_error("%s: at least one name is needed", word);
    if (cmd->code == CWMPD_MQ_ADD_INSTANCE && n % 2 != 0)
        return usage_error("%s: each NAME needs its instance number", word);
    for (const char *a : args)
        if (!*a || has_blank(a))
            return usage_error("%s: an argument is empty or holds a blank or control character", word);

    std::string text = std::to_string(cmd->code);
    for (const char *a : args)
        text += std::string(" ") + a;
    if (text.size() >= CWMPD_MQ_TEXT_SIZE) {
        fprintf(stderr, "cwmpctl: the command is %zu characters; a message holds at most %d\n", text.size(),
                CWMPD_MQ_TEXT_SIZE - 1);
        return EXIT_USAGE;
    }
    // The agent's own parser: what it would refuse is not sent.
    mq_command parsed;
    const char *why = nullptr;
    if (mq_parse_command(text.c_str(), text.size() + 1, &parsed, &why) != MQ_PARSE_OK)
        return usage_error("%s", (std::string(word) + ": " + (why ? why : "refused")).c_str());

    if (access(path.c_str(), F_OK) != 0) {
        fprintf(stderr, "cwmpctl: no agent has created the control queue: %s: %s\n", path.c_str(),
                strerror(errno));
        return EXIT_FAILED;
    }
    if (agent_reads(path) == 0) {
        fprintf(stderr, "cwmpctl: no agent reads the control queue of %s (%s%s is not locked)\n", path.c_str(),
                path.c_str(), CWMPD_MQ_LOCK_SUFFIX);
        return EXIT_FAILED;
    }
    if (cwmpd_mq_send(path.c_str(), text.c_str()) != 0) {
        int err = errno;
        if (err == EPERM) {
            // Whoever made or may read this queue is not the agent: what is
            // sent would go to them.
            fprintf(stderr, "cwmpctl: refusing to send to the control queue of %s: it is another user's%s, not the "
                    "agent's\n", path.c_str(), queue_owner(path).c_str());
            return EXIT_FAILED;
        }
        const char *what = err == ENOENT   ? "no agent has created the control queue"
                           : err == EACCES ? "permission denied (the control queue is root's only)"
                           : err == EAGAIN ? "the control queue is full (the agent is not reading it)"
                                           : strerror(err);
        fprintf(stderr, "cwmpctl: cannot send to the control queue of %s: %s\n", path.c_str(), what);
        return EXIT_FAILED;
    }
    return EXIT_SENT;
}
