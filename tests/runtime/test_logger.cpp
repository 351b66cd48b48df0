// The logger: rotation at the byte threshold, output modes, the module and
// level guard at the call site, set_logger, writes after a failed rotation,
// the private file mode and the reopen after logrotate.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "test_util.h"

namespace {

// Redirects standard error (or another stream) into a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string &path, FILE *stream = stderr) : path_(path), stream_(stream)
    {
        fflush(stream_);
        saved_ = dup(fileno(stream_));
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, fileno(stream_));
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text()
    {
        restore();
        return read_text(path_);
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            fflush(stream_);
            dup2(saved_, fileno(stream_));
            close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    FILE *stream_;
    int saved_ = -1;
};

class Logger : public ::testing::Test {
protected:
    void SetUp() override
    {
        copy_text(g_paths.log_file, dir.file("cpe.log").c_str());
        copy_text(g_paths.log_file_bak, dir.file("cpe.log.bak").c_str());
        log_settings.level = 4;
        log_settings.out_mode = 1;
        log_settings.size_kb = 30;
        log_settings.module = 0;
    }
    void TearDown() override { exit_logger(); }

    std::string log() { return read_text(dir.file("cpe.log")); }

    TempDir dir;
};

TEST_F(Logger, RotatesOnlyAboveThreshold)
{
    // 30 KB = 30720 bytes is still within the limit; one byte more rotates.
    write_text(dir.file("cpe.log"), std::string(30720, 'x'));
    ASSERT_EQ(init_logger(), 0);
    EXPECT_EQ(logger(4, "a.c", 1, "f", "first\n"), 0);
    EXPECT_FALSE(file_exists(dir.file("cpe.log.bak")));
    long size = file_size(dir.file("cpe.log"));
    EXPECT_GT(size, 30720);

    EXPECT_EQ(logger(4, "a.c", 2, "f", "second\n"), 0);
    EXPECT_EQ(file_size(dir.file("cpe.log.bak")), size);
    std::string now = log();
    EXPECT_EQ(now.find("first"), std::string::npos);
    EXPECT_NE(now.find(",a.c[2](f): second\n"), std::string::npos) << now;
    EXPECT_EQ(now.size(), 24 + std::string(",a.c[2](f): second\n").size());
}

TEST_F(Logger, ModeTwoWritesBothWithSamePrefix)
{
    log_settings.out_mode = 2;
    ASSERT_EQ(init_logger(), 0);
    StderrCapture cap(dir.file("stderr"));
    EXPECT_EQ(logger(1, "x.c", 42, "fn", "value %d\n", 7), 0);
    std::string err = cap.text();
    EXPECT_EQ(err, log());
    ASSERT_EQ(err.size(), 24 + std::string(",x.c[42](fn): value 7\n").size());
    EXPECT_EQ(err.substr(24), ",x.c[42](fn): value 7\n");
}

TEST_F(Logger, OtherModeWritesNothingButStillRotates)
{
    log_settings.out_mode = 5;
    write_text(dir.file("cpe.log"), std::string(30721, 'x'));
    ASSERT_EQ(init_logger(), 0);
    StderrCapture cap(dir.file("stderr"));
    EXPECT_EQ(logger(1, "x.c", 1, "fn", "hidden\n"), 0);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(log(), "");
    EXPECT_EQ(file_size(dir.file("cpe.log.bak")), 30721);
}

TEST_F(Logger, ModuleAndLevelFilterAtCallSite)
{
    ASSERT_EQ(init_logger(), 0);
    log_settings.module = LOG_M_EVENT;
    LOG(LVL_DEBUG, LOG_M_EVENT, "event debug\n");
    LOG(LVL_ERR, LOG_M_EVENT, "event error\n");
    LOG(LVL_ERR, LOG_M_SESSION, "session error\n");
    log_settings.module = 0;
    log_settings.level = 1;
    LOG(LVL_DEBUG, LOG_M_SESSION, "session debug\n");
    LOG(LVL_ERR, LOG_M_SESSION, "session error 2\n");
    std::string l = log();
    EXPECT_NE(l.find("event debug"), std::string::npos);
    EXPECT_NE(l.find("event error"), std::string::npos);
    EXPECT_EQ(l.find("session error\n"), std::string::npos);
    EXPECT_EQ(l.find("session debug"), std::string::npos);
    EXPECT_NE(l.find(",test_logger.cpp["), std::string::npos);
    EXPECT_NE(l.find("](TestBody): session error 2\n"), std::string::npos) << l;
}

TEST_F(Logger, DisabledMessageDoesNotEvaluateArguments)
{
    ASSERT_EQ(init_logger(), 0);
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    log_settings.level = 3;
    LOG(LVL_DEBUG, LOG_M_MAIN, "%d\n", arg());
    log_settings.module = LOG_M_COMM;
    LOG(LVL_ERR, LOG_M_MAIN, "%d\n", arg());
    EXPECT_EQ(evaluated, 0);
    LOG(LVL_ERR, LOG_M_COMM, "%d\n", arg());
    EXPECT_EQ(evaluated, 1);
}

TEST_F(Logger, SetLoggerSizeZeroKeepsSize)
{
    ASSERT_EQ(init_logger(), 0);
    EXPECT_EQ(set_logger(2, 1, 0, 12), 0);
    EXPECT_EQ(log_settings.size_kb.load(), 30);
    EXPECT_EQ(log_settings.level.load(), 2);
    EXPECT_EQ(log_settings.module.load(), 12);
    EXPECT_EQ(set_logger(4, 1, 64, 0), 0);
    EXPECT_EQ(log_settings.size_kb.load(), 64);
    // The first message is filtered with the old settings (level 2: dropped),
    // the second with the new ones.
    std::string l = log();
    EXPECT_EQ(l.find("received parameter value\nlevel=4"), std::string::npos);
    EXPECT_NE(l.find("after modified parameter value\nlevel=4 mode=1 log_size= 64 module=0\n"), std::string::npos)
        << l;
}

TEST_F(Logger, UnopenedLogSaysSoOnStdout)
{
    StderrCapture out(dir.file("stdout"), stdout);
    EXPECT_EQ(logger(1, "x.c", 1, "fn", "lost\n"), -1);
    std::string text = out.text();
    ASSERT_GT(text.size(), 24u);
    // The prefix names the real file and line.
    EXPECT_TRUE(std::regex_match(text.substr(24), std::regex(",logger\\.cpp\\[[0-9]+\\]\\(logger\\):log file has not been "
                                                              "open, must initial logger before use LOG\\(\\.\\.\\.\\)\n")))
        << text;
}

TEST_F(Logger, FailedRotationNeverWritesAClosedStream)
{
    // A directory in the place of the backup makes the rename fail.
    ASSERT_EQ(mkdir(dir.file("cpe.log.bak").c_str(), 0700), 0);
    write_text(dir.file("cpe.log.bak/keep"), "x");
    write_text(dir.file("cpe.log"), std::string(30721, 'x'));
    ASSERT_EQ(init_logger(), 0);
    EXPECT_EQ(logger(1, "x.c", 1, "fn", "lost\n"), -1);
    // The cause goes away: the next message is written again.
    log_settings.size_kb = 64;
    EXPECT_EQ(logger(1, "x.c", 2, "fn", "back\n"), 0);
    std::string l = log();
    EXPECT_EQ(l.find("lost"), std::string::npos);
    EXPECT_NE(l.find(",x.c[2](fn): back\n"), std::string::npos);
}

TEST_F(Logger, ExitLoggerLogsAndCloses)
{
    ASSERT_EQ(init_logger(), 0);
    exit_logger();
    EXPECT_NE(log().find("(exit_logger): Closed logger\n"), std::string::npos);
    EXPECT_EQ(logger(1, "x.c", 1, "fn", "after\n"), -1);
    EXPECT_EQ(log().find("after"), std::string::npos);
}

int file_mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The log holds cookies and nonces: never world-readable, neither the first
// file nor the one a rotation makes.
TEST_F(Logger, LogFilesAreCreatedOwnerAndGroupOnly)
{
    mode_t old = umask(0);
    ASSERT_EQ(init_logger(), 0);
    EXPECT_EQ(file_mode(dir.file("cpe.log")), 0640);
    log_settings.size_kb = 0; // every write after the first rotates
    LOG(LVL_ERR, LOG_M_MAIN, "first\n");
    LOG(LVL_ERR, LOG_M_MAIN, "second\n");
    umask(old);
    ASSERT_TRUE(file_exists(dir.file("cpe.log.bak")));
    EXPECT_NE(log().find("second"), std::string::npos);
    EXPECT_EQ(file_mode(dir.file("cpe.log")), 0640);
}

// logrotate moves the file away and sends SIGHUP: the reopen makes a new file
// by the path, and nothing more reaches the moved one.
TEST_F(Logger, ReopenStartsANewFileAfterTheOldWasMoved)
{
    EXPECT_EQ(reopen_logger(), -1) << "no log to reopen before init_logger";
    ASSERT_EQ(init_logger(), 0);
    LOG(LVL_ERR, LOG_M_MAIN, "before the move\n");
    ASSERT_EQ(rename(dir.file("cpe.log").c_str(), dir.file("cpe.log.1").c_str()), 0);
    ASSERT_EQ(reopen_logger(), 0);
    LOG(LVL_ERR, LOG_M_MAIN, "after the move\n");
    std::string moved = read_text(dir.file("cpe.log.1"));
    EXPECT_NE(moved.find("before the move"), std::string::npos);
    EXPECT_EQ(moved.find("after the move"), std::string::npos);
    EXPECT_NE(log().find("after the move"), std::string::npos);
    EXPECT_EQ(log().find("before the move"), std::string::npos);

    // A directory that is gone: the reopen fails, and the logger comes back
    // by itself once the file can be made again.
    ASSERT_EQ(rename(dir.file("cpe.log").c_str(), dir.file("cpe.log.2").c_str()), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    bool can_create = access(dir.path().c_str(), W_OK) == 0; // root ignores the mode
    EXPECT_EQ(reopen_logger(), can_create ? 0 : -1);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    LOG(LVL_ERR, LOG_M_MAIN, "back again\n");
    EXPECT_NE(log().find("back again"), std::string::npos);
}

// Mode 3 hands the message to syslog: neither the file nor standard error
// gets it.
TEST_F(Logger, SyslogModeWritesNeitherFileNorStderr)
{
    ASSERT_EQ(init_logger(), 0);
    log_settings.out_mode = 3;
    StderrCapture err(dir.file("stderr"));
    EXPECT_EQ(logger(LVL_NOTICE, "x.c", 1, "fn", "to syslog %d\n", 7), 0);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(log().find("to syslog"), std::string::npos);
}

} // namespace
