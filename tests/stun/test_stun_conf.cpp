// stun.conf: the defaults of a new file (mode 0600, it holds the password),
// a round trip of every field, and the reading rules for short, long and
// hand-edited files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "connreq/stun_conf.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

// Gives each test its own temporary directory and points g_paths.stun_conf into it, so the
// functions under test, which take no path, never touch a real configuration.
class StunConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_settings.level = 0;
        char tmpl[] = "/tmp/stun-conf-XXXXXX";
        // mkdtemp writes the final name over the X's, so tmpl has to be a writable array and not a
        // pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        copy_text(g_paths.stun_conf, (dir + "/stun.conf").c_str());
    }
    void TearDown() override
    {
        // The file goes first because rmdir only removes an empty directory. The result is
        // ignored: ReadingRules has already deleted the file by then.
        unlink(g_paths.stun_conf);
        rmdir(dir.c_str());
    }
    std::string read_back()
    {
        std::ifstream f(g_paths.stun_conf);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void write(const std::string &text)
    {
        // Opening truncates the old content, and the stream is flushed and closed on return,
        // before the code under test reads the file.
        std::ofstream f(g_paths.stun_conf);
        f << text;
    }
    std::string dir;
};

TEST_F(StunConf, NewFileHoldsTheDefaultsWithMode0600)
{
    ASSERT_EQ(init_stun_conf(), 0);
    EXPECT_EQ(read_back(), "\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n");
    struct stat st;
    ASSERT_EQ(stat(g_paths.stun_conf, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing file is left as it is.
    write("1.2.3.4:5\n");
    ASSERT_EQ(init_stun_conf(), 0);
    EXPECT_EQ(read_back(), "1.2.3.4:5\n");
}

TEST_F(StunConf, RoundTripOfEveryField)
{
    stun_conf in;
    default_stun_conf(&in);
    copy_text(in.udp_cr_address, "198.51.100.7:50001");
    in.stun_enable = 1;
    copy_text(in.server, "stun.example.net");
    in.server_port = 3479;
    copy_text(in.username, "user0001");
    // The space shows that a value runs to the end of its line and not to the next blank.
    copy_text(in.password, "pass word");
    in.keepalive = 20;
    in.nat_detected = 1;
    in.max_repeat = 5;
    in.wait_time = 1;
    in.backoff = 4;
    in.local_port = 0;
    ASSERT_EQ(set_stun_conf(&in), 0);
    stun_conf out;
    ASSERT_EQ(get_stun_conf(&out), 0);
    // memcmp covers the whole struct, so the bytes behind each string's end must match too, not
    // just the visible text.
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0) << read_back();
}

TEST_F(StunConf, ReadingRules)
{
    const struct {
        const char *name;
        std::string text;
        int rc;
        uint16_t enable;
        int local_port;
        const char *password;
    } cases[] = {
        {"three lines: the rest zero", "a\n10\n1\n", 0, 1, 0, ""},
        {"last line without newline", "\n10\n1\n\n3478\n\nsecret\n10\n10\n0\n3\n2\n30\n40000", 0, 1, 40000, "secret"},
        {"fifteen lines", "\n10\n1\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\nextra\n", -1, 0, 0, ""},
        {"enable kept modulo 65536", "\n10\n65537\n", 0, 1, 0, ""},
        {"garbage number reads 0", "\n10\nyes\n", 0, 0, 0, ""},
        {"empty file", "", -1, 0, 0, ""},
    };
    for (const auto &c : cases) {
        write(c.text);
        // Left uninitialised on purpose of the checks below: the rows with rc -1 also expect zeros
        // and an empty password, so get_stun_conf has to fill r even when it refuses the file.
        stun_conf r;
        EXPECT_EQ(get_stun_conf(&r), c.rc) << c.name;
        EXPECT_EQ(r.stun_enable, c.enable) << c.name;
        EXPECT_EQ(r.local_port, c.local_port) << c.name;
        EXPECT_STREQ(r.password, c.password) << c.name;
    }
    unlink(g_paths.stun_conf);
    stun_conf r;
    EXPECT_EQ(get_stun_conf(&r), -1);
}

TEST_F(StunConf, NewlineInAValueRefused)
{
    ASSERT_EQ(init_stun_conf(), 0);
    stun_conf in;
    default_stun_conf(&in);
    // Written out, this would take two lines and move each later value down by one.
    copy_text(in.password, "a\n1");
    EXPECT_EQ(set_stun_conf(&in), -1);
    // The refusal must leave the earlier file whole, neither truncated nor partly rewritten.
    EXPECT_EQ(read_back(), "\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n");
}

} // namespace
