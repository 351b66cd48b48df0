// cwmpd's command line, run as the real binary: required -F, the slash rule,
// a missing option argument, unknown options, help and version, relative
// directories, the log directory default.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "runtime/build_config.h"
#include "test_util.h"
#include "transport/tls.h"

namespace {

struct Outcome {
    int status = -1; // exit status, or -1 when still running when stopped
    std::string out;
    std::string err;
};

class Agent {
public:
    // cwd: the directory the agent starts in (empty: the test's own).
    Agent(const std::vector<std::string> &args, const TempDir &io, const std::string &cwd = "") : io_(io)
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            int o = open(io.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(io.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(CWMPD_PATH));
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(CWMPD_PATH, argv.data());
            _exit(127);
        }
    }
    ~Agent() { stop(); }

    // Waits (bounded) for the process to end by itself.
    bool wait_exit(Outcome &r)
    {
        for (int i = 0; i < 1000; ++i) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                collect(r);
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    // Waits (bounded) until file holds text.
    bool wait_for(const std::string &file, const std::string &text)
    {
        for (int i = 0; i < 1000; ++i) {
            if (read_text(file).find(text) != std::string::npos)
                return true;
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return read_text(file).find(text) != std::string::npos;
            }
            usleep(10000);
        }
        return false;
    }

    bool running()
    {
        int st;
        return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

    void collect(Outcome &r)
    {
        r.out = read_text(io_.file("stdout"));
        r.err = read_text(io_.file("stderr"));
    }

private:
    const TempDir &io_;
    pid_t pid_ = -1;
};

Outcome run_to_end(const std::vector<std::string> &args)
{
    TempDir io;
    Agent a(args, io);
    Outcome r;
    EXPECT_TRUE(a.wait_exit(r)) << "cwmpd did not end";
    return r;
}

const char *CONF_DIR_MSG = "the path of configure file directory should be /dir/.\nInvoke init_conf_path() failed\n";

std::string joined(const std::vector<std::string> &args)
{
    std::string j = "cwmpd";
    for (const auto &a : args)
        j += " " + a;
    return j;
}

TEST(CommandLine, StartupFailuresPrintTheirLinesAndExit255)
{
    // out: exact standard output; err: the start of standard error; usage:
    // whether the usage text follows on standard error.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        bool usage;
    };
    TempDir d;
    const std::string missing = "no-such-dir-" + d.path().substr(d.path().rfind('.') + 1) + "/";
    const Case cases[] = {
        {{}, CONF_DIR_MSG, "", false}, // bare cwmpd: its two lines on standard output
        {{"-F", d.path()}, CONF_DIR_MSG, "", false}, // no trailing slash
        {{"-F", d.slashed(), "-L"}, "", "Option requires a argument\n", false},
        {{"-F"}, "", "Option requires a argument\n", false},
        {{"-F", d.slashed() + "missing/"}, "can not open directory: " + d.slashed() + "missing/\nInvoke init_conf_path() failed\n", "", false},
        {{"-F", d.slashed(), "-P", d.path()},
         "the path of log file directory should be /dir/.\nInvoke init_conf_path() failed\n", "", false},
        // A relative directory that does not exist is named with the reason.
        {{"-F", missing}, "", "cwmpd: option -F: " + missing + ": No such file or directory\n", false},
        {{"-F", d.slashed(), "-P", missing}, "", "cwmpd: option -P: " + missing + ": No such file or directory\n", false},
        {{"-x", "-F", d.slashed()}, "", "cwmpd: unknown option -x\nUsage: cwmpd -F dir/", true},
        {{"-F", d.slashed(), "--bogus"}, "", "cwmpd: unknown option --bogus\nUsage: cwmpd -F dir/", true},
        {{"-F", d.slashed(), "stray"}, "", "cwmpd: unexpected argument stray\nUsage: cwmpd -F dir/", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        Outcome r = run_to_end(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        if (c.usage)
            EXPECT_NE(r.err.find("-V, --version"), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
    }
    // Nothing is made in the directory by a refused start.
    EXPECT_FALSE(file_exists(d.file("agent.conf")));
    EXPECT_FALSE(file_exists(d.file("cpe.log")));
}

TEST(CommandLine, HelpAndVersionOnStandardOutputExit0)
{
    const std::string version = std::string("cwmpd ") + CWMP_VERSION + " (TLS: " +
                                (*tls_library() ? tls_library() : "none") + ")\n";
    struct Case {
        std::vector<std::string> args;
        bool help;
    };
    TempDir d;
    const Case cases[] = {
        {{"-h"}, true},
        {{"--help"}, true},
        {{"-F", d.slashed(), "-h"}, true}, // no start-up before the usage
        {{"-V"}, false},
        {{"--version"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        Outcome r = run_to_end(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (c.help) {
            EXPECT_EQ(r.out.find("Usage: cwmpd -F dir/"), 0u) << r.out;
            EXPECT_NE(r.out.find("3 syslog"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, version);
        }
    }
    EXPECT_FALSE(file_exists(d.file("cpe.log")));
    EXPECT_STRNE(CWMP_VERSION, "");
}

TEST(CommandLine, OverlongDirectoryIsRefusedNotCut)
{
    std::string dir = "/" + std::string(120, 'a') + "/";
    Outcome r = run_to_end({"-F", dir});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
}

// A configuration directory with the sample model and the simulated gateway,
// whose state and store copies stay inside the test's directory.
void make_conf(const TempDir &conf)
{
    std::string cmd = std::string("sh ") + MAKE_CONFDIR + " " + conf.path() + " " + DEVSIM_PATH + " >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    setenv("DEVSIM_STATE_DIR", conf.file("devsim").c_str(), 1);
    setenv("TORVO_DIR", conf.file("torvo").c_str(), 1);
}

TEST(CommandLine, StartsWithDefaultsLogInConfDir)
{
    TempDir conf, io;
    make_conf(conf);
    Agent a({"-F", conf.slashed(), "-M", "1"}, io);
    ASSERT_TRUE(a.wait_for(conf.file("cpe.log"), "Initialize global variables success\n"))
        << read_text(conf.file("cpe.log"));
    a.stop();
    std::string log = read_text(conf.file("cpe.log"));
    for (const char *line : {",init.cpp[", "(init_cpe): Init tree_lock success.\n", "Get into init_agent_conf().\n",
                             "Initialize agent_conf success.\n", "Invoke init_try_time() success\n",
                             ",cpe_agent.cpp[", "(main): Initialize global variables success\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Each line carries the 24-character time and the prefix.
    EXPECT_EQ(log[24], ',');
    Outcome r;
    a.collect(r);
    EXPECT_EQ(r.out.find("File " + conf.file("agent.conf") + " is not exist\n"), 0u) << r.out;
    EXPECT_EQ(r.err.find("init.cpp["), std::string::npos) << "mode 1 writes only the file";
    EXPECT_TRUE(file_exists(conf.file("agent.conf")));
}

TEST(CommandLine, SeparateLogDirectoryAndNumberWithTrailingText)
{
    TempDir conf, logs, io;
    make_conf(conf);
    Agent a({"-F", conf.slashed(), "-P", logs.slashed(), "-L", "4x", "-M", "1"}, io);
    ASSERT_TRUE(a.wait_for(logs.file("cpe.log"), "Initialize global variables success\n"));
    a.stop();
    EXPECT_FALSE(file_exists(conf.file("cpe.log")));
}

// Relative directories are made absolute from the directory cwmpd starts in,
// so the paths it builds (and prints) are absolute and keep the slash rule.
TEST(CommandLine, RelativeDirectoriesAreMadeAbsolute)
{
    TempDir conf, io;
    make_conf(conf);
    ASSERT_EQ(mkdir(conf.file("logs").c_str(), 0700), 0);
    Agent a({"-F", "./", "-P", "logs/", "-M", "1"}, io, conf.path());
    ASSERT_TRUE(a.wait_for(conf.file("logs/cpe.log"), "Initialize global variables success\n"))
        << read_text(conf.file("logs/cpe.log"));
    a.stop();
    Outcome r;
    a.collect(r);
    EXPECT_EQ(r.out.find("File " + conf.file("agent.conf") + " is not exist\n"), 0u) << r.out;
    EXPECT_FALSE(file_exists(conf.file("cpe.log")));

    // Without the trailing slash the resolved name is still refused.
    TempDir io2;
    Agent b({"-F", "."}, io2, conf.path());
    ASSERT_TRUE(b.wait_exit(r));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, CONF_DIR_MSG);
}

} // namespace
