// Who owns the control queue: a queue that another user made first on the
// key (or can still change) is removed and made anew by the agent and
// refused by senders; root's own queue is kept with what waits in it. Needs
// root, for the queues of another user (a child process as uid 65534).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/cli.h"
#include "cwmpd/mq.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

constexpr uid_t STRANGER = 65534;

// Runs fn in a child process as uid and gid STRANGER, without groups; its
// result (0..255), or -1 when the child could not drop to that user.
int as_stranger(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(STRANGER) != 0 || setuid(STRANGER) != 0)
            _exit(255);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// Sets the owner and the mode of queue q; 0 or 1.
int give(int q, uid_t owner, mode_t mode)
{
    msqid_ds ds;
    if (msgctl(q, IPC_STAT, &ds) != 0)
        return 1;
    ds.msg_perm.uid = owner;
    ds.msg_perm.mode = static_cast<unsigned short>(mode);
    return msgctl(q, IPC_SET, &ds) == 0 ? 0 : 1;
}

class MqQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the queues of another user are made by a child as uid 65534";
        char tmpl[] = "/tmp/cwmpd-mq-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // ftok keeps 16 bits of the inode: a test running beside this one may
        // own a queue on the same key. Another file (another inode) is taken
        // until the key is free.
        for (int n = 0;; ++n) {
            ASSERT_LT(n, 20) << "no key file whose queue key is free";
            path_ = dir_ + "/mq-key" + std::to_string(n);
            int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
            key_ = cwmpd_mq_key(path_.c_str());
            ASSERT_NE(key_, static_cast<key_t>(-1));
            if (msgget(key_, 0) < 0)
                break;
        }
        // Errors on stderr, where the test reads them.
        log_settings.level = LVL_ERR;
        log_settings.out_mode = 0;
        copy_text(g_paths.log_file, (dir_ + "/cpe.log").c_str());
        ASSERT_EQ(init_logger(), 0);
    }

    void TearDown() override
    {
        if (dir_.empty())
            return;
        remove_queue();
        for (int n = 0; n < 20; ++n)
            unlink((dir_ + "/mq-key" + std::to_string(n)).c_str());
        unlink((dir_ + "/cpe.log").c_str());
        rmdir(dir_.c_str());
    }

    void remove_queue()
    {
        int q = msgget(key_, 0);
        if (q >= 0)
            msgctl(q, IPC_RMID, nullptr);
    }

    std::string dir_, path_;
    key_t key_ = -1;
};

TEST_F(MqQueue, OnlyRootsOwnQueueIsKeptAndSentTo)
{
    struct Case {
        const char *what;
        std::function<int(key_t)> make; // makes the queue on the key; 0 on success
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"root's, no permission bits (an earlier agent's)",
         [](key_t k) { return msgget(k, IPC_CREAT | IPC_EXCL | 0) >= 0 ? 0 : 1; }, true},
        {"root's, owner bits only", [](key_t k) { return msgget(k, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1; },
         true},
        {"root's, open to others", [](key_t k) { return msgget(k, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; },
         false},
        {"root's, open to its group", [](key_t k) { return msgget(k, IPC_CREAT | IPC_EXCL | 0620) >= 0 ? 0 : 1; },
         false},
        {"another user's, open to all",
         [](key_t k) {
             return as_stranger([k] { return msgget(k, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; });
         },
         false},
        {"another user's, no permission bits",
         [](key_t k) { return as_stranger([k] { return msgget(k, IPC_CREAT | IPC_EXCL | 0) >= 0 ? 0 : 1; }); },
         false},
        {"made by another user and given to root (the creator can still change it)",
         [](key_t k) {
             return as_stranger([k] {
                 int q = msgget(k, IPC_CREAT | IPC_EXCL | 0600);
                 return q >= 0 ? give(q, 0, 0) : 1;
             });
         },
         false},
        {"made by root and given to another user",
         [](key_t k) {
             int q = msgget(k, IPC_CREAT | IPC_EXCL | 0);
             return q >= 0 ? give(q, STRANGER, 0) : 1;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_queue();
        ASSERT_EQ(c.make(key_), 0);
        int before = msgget(key_, 0);
        ASSERT_GE(before, 0);

        // The sender: root's queue gets the message, any other nothing.
        errno = 0;
        EXPECT_EQ(cwmpd_mq_send(path_.c_str(), "1"), c.trusted ? 0 : -1);
        if (!c.trusted) {
            EXPECT_EQ(errno, EPERM);
        }
        msqid_ds ds;
        ASSERT_EQ(msgctl(before, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_qnum, c.trusted ? 1u : 0u);

        // The agent.
        testing::internal::CaptureStderr();
        int q = mq_open_queue(path_.c_str());
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_GE(q, 0) << log;
        ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_perm.uid, 0u);
        EXPECT_EQ(ds.msg_perm.cuid, 0u);
        if (c.trusted) {
            EXPECT_EQ(q, before);
            EXPECT_EQ(ds.msg_qnum, 1u); // what was sent while no agent read it stays
            EXPECT_EQ(log.find("belongs to"), std::string::npos) << log;
        } else {
            EXPECT_NE(q, before);
            EXPECT_NE(msgctl(before, IPC_STAT, &ds), 0); // the other queue is gone
            EXPECT_EQ(ds.msg_perm.mode & 0777, 0u);
            EXPECT_NE(log.find("belongs to uid "), std::string::npos) << log;
        }
    }
}

TEST_F(MqQueue, TheNewQueueIsClosedToOtherUsers)
{
    ASSERT_EQ(as_stranger([k = key_] { return msgget(k, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; }), 0);
    testing::internal::CaptureStderr();
    int q = mq_open_queue(path_.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_GE(q, 0);
    EXPECT_NE(log.find("belongs to uid 65534 (creator uid 65534, mode 0666), not to this agent: removing it"),
              std::string::npos)
        << log;
    msqid_ds ds;
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0u);

    // The other user can neither send, nor read, nor take the queue over.
    int r = as_stranger([q] {
        cwmpd_mq_msg m = {1, "1"};
        if (msgsnd(q, &m, 2, IPC_NOWAIT) == 0 || errno != EACCES)
            return 1;
        if (msgrcv(q, &m, sizeof m.mtext, 0, IPC_NOWAIT) >= 0 || errno != EACCES)
            return 2;
        msqid_ds d = {};
        if (msgctl(q, IPC_SET, &d) == 0 || errno != EPERM)
            return 3;
        if (msgctl(q, IPC_RMID, nullptr) == 0 || errno != EPERM)
            return 4;
        return 0;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(mq_open_queue(path_.c_str()), q); // and the agent keeps it on the next open
}

} // namespace
