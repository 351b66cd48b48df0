// agent.conf: reading short, long, odd and broken files; writing defaults;
// the atomic, private rewrite.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>

#include "runtime/agent_conf.h"
#include "runtime/build_config.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "test_util.h"

namespace {

class AgentConf : public ::testing::Test {
protected:
    void SetUp() override { copy_text(g_paths.agent_conf, path.c_str()); }
    TempDir dir;
    std::string path = dir.file("agent.conf");
};

const std::string FULL =
    "http://acs.example:7547/acs\nuser\npass\n1\n600\n2024-01-02T03:04:05\nres\n7547\ncru\ncrp\n5\nkey\n1\n";

TEST_F(AgentConf, ReadsEdgeCases)
{
    struct Case {
        const char *name;
        std::string text;
        void (*check)(const agent_conf &);
    };
    const Case cases[] = {
        {"all thirteen lines", FULL,
         [](const agent_conf &r) {
             EXPECT_STREQ(r.acs_url, "http://acs.example:7547/acs");
             EXPECT_STREQ(r.acs_username, "user");
             EXPECT_STREQ(r.acs_password, "pass");
             EXPECT_EQ(r.period_enable, 1);
             EXPECT_EQ(r.period_interval, 600);
             EXPECT_STREQ(r.period_time, "2024-01-02T03:04:05");
             EXPECT_STREQ(r.reserved, "res");
             EXPECT_EQ(r.cr_port, 7547);
             EXPECT_STREQ(r.cr_username, "cru");
             EXPECT_STREQ(r.cr_password, "crp");
             EXPECT_EQ(r.max_try_time, 5);
             EXPECT_STREQ(r.reboot_cmd_key, "key");
             EXPECT_EQ(r.flag_reboot, 1);
         }},
        {"five lines", "u\nn\np\n1\n300\n",
         [](const agent_conf &r) {
             EXPECT_EQ(r.period_interval, 300);
             EXPECT_STREQ(r.period_time, "");
             EXPECT_EQ(r.cr_port, 0);
             EXPECT_EQ(r.max_try_time, 0);
             EXPECT_EQ(r.flag_reboot, 0);
         }},
        {"fourteenth line ignored", FULL + "extra\n",
         [](const agent_conf &r) { EXPECT_EQ(r.flag_reboot, 1); }},
        {"last line without newline", FULL.substr(0, FULL.size() - 1),
         [](const agent_conf &r) {
             EXPECT_EQ(r.flag_reboot, 0);
             EXPECT_STREQ(r.reboot_cmd_key, "key");
         }},
        {"16-bit enable", "u\nn\np\n65537\n",
         [](const agent_conf &r) { EXPECT_EQ(r.period_enable, 1); }},
        {"over-long url cut to 255", std::string(300, 'h') + "\nuser\n",
         [](const agent_conf &r) {
             EXPECT_EQ(std::string(r.acs_url), std::string(255, 'h'));
             EXPECT_STREQ(r.acs_username, "user");
         }},
        {"over-long command key cut to 35", FULL.substr(0, FULL.rfind("key\n")) + std::string(50, 'k') + "\n1\n",
         [](const agent_conf &r) {
             EXPECT_EQ(std::string(r.reboot_cmd_key), std::string(35, 'k'));
             EXPECT_EQ(r.flag_reboot, 1);
         }},
        {"carriage return kept", "http://a/b\r\nu\r\np\n1\r\n",
         [](const agent_conf &r) {
             EXPECT_STREQ(r.acs_url, "http://a/b\r");
             EXPECT_STREQ(r.acs_username, "u\r");
             EXPECT_EQ(r.period_enable, 1);
         }},
        // Not a number: the default, so a typo cannot turn periodic informs off.
        {"numbers: garbage, trailing text, sign, huge", "u\nn\np\nabc\n12abc\nt\nr\n-5\nx\ny\n99999999999999999999\n\n 3\n",
         [](const agent_conf &r) {
             EXPECT_EQ(r.period_enable, 1);
             EXPECT_EQ(r.period_interval, 300);
             EXPECT_EQ(r.cr_port, -5);
             EXPECT_EQ(r.max_try_time, 2147483647);
             EXPECT_EQ(r.flag_reboot, 3);
         }},
        {"numbers: words, empty, blanks and CR around digits", "u\nn\np\n\nfive minutes\nt\nr\n+8099 \r\nx\ny\n\t4\t\nk\nyes\n",
         [](const agent_conf &r) {
             EXPECT_EQ(r.period_enable, 1);
             EXPECT_EQ(r.period_interval, 300);
             EXPECT_EQ(r.cr_port, 8099);
             EXPECT_EQ(r.max_try_time, 4);
             EXPECT_EQ(r.flag_reboot, 0);
         }},
        {"number line longer than 31 characters", "u\nn\np\n1\n" + std::string(31, '0') + "77\n",
         [](const agent_conf &r) { EXPECT_EQ(r.period_interval, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, c.text);
        agent_conf r;
        memset(&r, 0x55, sizeof r);
        ASSERT_EQ(get_agent_conf(&r), 0);
        c.check(r);
    }
}

// The refused value is named with its line in the log, and what is used instead.
TEST_F(AgentConf, NumberLineThatIsNotANumberIsLogged)
{
    copy_text(g_paths.log_file, dir.file("cpe.log").c_str());
    copy_text(g_paths.log_file_bak, dir.file("cpe.log.bak").c_str());
    log_settings.out_mode = 1;
    log_settings.level = 4;
    log_settings.module = 0;
    ASSERT_EQ(init_logger(), 0);
    write_text(path, "u\nn\np\n1\nfive minutes\nt\nr\n7547\nx\ny\n3\nk\n0\n");
    agent_conf r;
    ASSERT_EQ(get_agent_conf(&r), 0);
    exit_logger();
    std::string log = read_text(dir.file("cpe.log"));
    EXPECT_NE(log.find("agent.conf line 5: \"five minutes\" is not a number, using 300\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("line 8"), std::string::npos) << "a good number is not reported";
    EXPECT_EQ(r.period_interval, 300);
}

TEST_F(AgentConf, OnlyTheFirst4096BytesAreRead)
{
    // A line that runs past the read limit has no newline within it: ignored.
    write_text(path, "u\n" + std::string(5000, 'n') + "\np\n");
    agent_conf r;
    ASSERT_EQ(get_agent_conf(&r), 0);
    EXPECT_STREQ(r.acs_url, "u");
    EXPECT_STREQ(r.acs_username, "");
}

TEST_F(AgentConf, MissingEmptyOrUnreadableFileFails)
{
    agent_conf r;
    EXPECT_EQ(get_agent_conf(&r), -1);
    write_text(path, "");
    EXPECT_EQ(get_agent_conf(&r), -1);
    remove(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(get_agent_conf(&r), -1);
}

TEST_F(AgentConf, InitCreatesDefaultsPrivatelyAndKeepsExisting)
{
    ASSERT_EQ(init_agent_conf(), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string expect = std::string(CWMP_DEFAULT_ACS_URL) + "\n" + CWMP_DEFAULT_ACS_USERNAME + "\n" +
                         CWMP_DEFAULT_ACS_PASSWORD + "\n1\n300\n0000-00-00T00:00:00\n\n8099\n" +
                         CWMP_DEFAULT_CR_USERNAME + "\n" + CWMP_DEFAULT_CR_PASSWORD + "\n3\n\n0\n";
    EXPECT_EQ(read_text(path), expect);
    agent_conf r;
    ASSERT_EQ(get_agent_conf(&r), 0);
    EXPECT_EQ(r.period_interval, 300);
    EXPECT_EQ(r.max_try_time, 3);

    write_text(path, FULL);
    ASSERT_EQ(init_agent_conf(), 0);
    EXPECT_EQ(read_text(path), FULL);
}

// A gateway's first start: no two devices of a build may share a
// connection-request password, and a password that is set stays.
TEST_F(AgentConf, FirstStartMakesAPrivateConnectionRequestPassword)
{
    EXPECT_STREQ(CWMP_DEFAULT_CR_PASSWORD, "");
    EXPECT_STREQ(CWMP_DEFAULT_ACS_PASSWORD, "");
    ASSERT_EQ(init_agent_conf(), 0);
    ASSERT_EQ(ensure_cr_password(), 1);
    agent_conf first;
    ASSERT_EQ(get_agent_conf(&first), 0);
    std::string pw = first.cr_password;
    ASSERT_EQ(pw.size(), static_cast<size_t>(AGENT_CR_PASSWORD_LEN));
    EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The other lines are the defaults, as they were.
    EXPECT_EQ(first.cr_port, 8099);
    EXPECT_STREQ(first.cr_username, CWMP_DEFAULT_CR_USERNAME);

    // Started again: kept.
    EXPECT_EQ(ensure_cr_password(), 0);
    agent_conf again;
    ASSERT_EQ(get_agent_conf(&again), 0);
    EXPECT_EQ(pw, again.cr_password);

    // Another device (a new directory) gets another password.
    TempDir other;
    copy_text(g_paths.agent_conf, other.file("agent.conf").c_str());
    ASSERT_EQ(init_agent_conf(), 0);
    ASSERT_EQ(ensure_cr_password(), 1);
    agent_conf second;
    ASSERT_EQ(get_agent_conf(&second), 0);
    EXPECT_NE(pw, second.cr_password);

    // A provisioned password is never replaced; a missing file is a failure.
    copy_text(g_paths.agent_conf, path.c_str());
    write_text(path, FULL);
    EXPECT_EQ(ensure_cr_password(), 0);
    EXPECT_EQ(read_text(path), FULL);
    copy_text(g_paths.agent_conf, other.file("missing.conf").c_str());
    EXPECT_EQ(ensure_cr_password(), -1);
}

TEST_F(AgentConf, DefaultUrlIsHttpPort8080Receiver)
{
    std::string url = CWMP_DEFAULT_ACS_URL;
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_NE(url.find(":8080/ACS/receiver"), std::string::npos);
}

TEST_F(AgentConf, SetRoundTripsAndRefusesNewlines)
{
    write_text(path, FULL);
    agent_conf r;
    ASSERT_EQ(get_agent_conf(&r), 0);
    r.flag_reboot = 0;
    copy_text(r.reboot_cmd_key, "reboot-42");
    ASSERT_EQ(set_agent_conf(&r), 0);
    std::string expect = FULL.substr(0, FULL.rfind("key\n")) + "reboot-42\n0\n";
    EXPECT_EQ(read_text(path), expect);

    copy_text(r.acs_password, "a\nb");
    EXPECT_EQ(set_agent_conf(&r), -1);
    EXPECT_EQ(read_text(path), expect);
}

TEST_F(AgentConf, FailedWriteLeavesOldFile)
{
    write_text(path, FULL);
    agent_conf r;
    default_agent_conf(&r);
    copy_text(r.acs_url, std::string(250, 'u').c_str());
    // Writes beyond 64 bytes fail (EFBIG) while the limit is in force.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = set_agent_conf(&r);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_text(path), FULL);
    // No temporary file is left behind.
    EXPECT_EQ(count_entries(dir.path()), 1);
}

} // namespace
