// The replay state of UDP connection requests in udp_cr.conf: the text and a
// round trip, the malformed files that must let no request through, and
// check_udp_request's order (the state saved before the event is queued,
// kept across a reload, a bad file refusing until it is removed).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "connreq/udp.h"
#include "events/event.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

const char SIG[] = "0123456789ABCDEF0123456789ABCDEF01234567";

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

class UdpCrStateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_settings.level = 0;
        char tmpl[] = "/tmp/udp-cr-state-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/udp_cr.conf";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

TEST_F(UdpCrStateFile, RoundTripWithMode0600)
{
    udp_cr_state st;
    udp_cr_state_init(&st);
    EXPECT_EQ(save_udp_cr_state(path.c_str(), &st), -1) << "the start state is not saved";
    copy_text(st.time_stamp, "0017000000000000009");
    st.last_id = 999999999999999LL;
    copy_text(st.last_sig, SIG);
    ASSERT_EQ(save_udp_cr_state(path.c_str(), &st), 0);
    EXPECT_EQ(read_file(path), std::string("0017000000000000009\n999999999999999\n") + SIG + "\n");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    udp_cr_state back;
    ASSERT_EQ(load_udp_cr_state(path.c_str(), &back), 0);
    EXPECT_STREQ(back.time_stamp, st.time_stamp);
    EXPECT_EQ(back.last_id, st.last_id);
    EXPECT_STREQ(back.last_sig, SIG);
    EXPECT_FALSE(back.unusable);

    unlink(path.c_str());
    EXPECT_EQ(load_udp_cr_state(path.c_str(), &back), 1) << "no file: the start state";
    EXPECT_STREQ(back.time_stamp, "");
    EXPECT_EQ(back.last_id, -1);
    EXPECT_FALSE(back.unusable);
}

TEST_F(UdpCrStateFile, MalformedTextLetsNothingThrough)
{
    const std::string sig = std::string(SIG) + "\n";
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"timestamp only", "1700000000\n"},
        {"no signature line", "1700000000\n5\n"},
        {"last newline missing", "1700000000\n5\n" + std::string(SIG)},
        {"a fourth line", "1700000000\n5\n" + sig + "\n"},
        {"carriage returns", "1700000000\r\n5\r\n" + std::string(SIG) + "\r\n"},
        {"empty timestamp", "\n5\n" + sig},
        {"timestamp with a letter", "17000000x0\n5\n" + sig},
        {"timestamp of 20 digits", std::string(20, '1') + "\n5\n" + sig},
        {"empty message ID", "1700000000\n\n" + sig},
        {"negative message ID", "1700000000\n-1\n" + sig},
        {"message ID of 16 digits", "1700000000\n" + std::string(16, '1') + "\n" + sig},
        {"signature of 39 characters", "1700000000\n5\n" + sig.substr(1)},
        {"signature of 41 characters", "1700000000\n5\nF" + sig},
        {"lowercase signature", "1700000000\n5\n0123456789abcdef0123456789abcdef01234567\n"},
        {"NUL in the timestamp", std::string("17000\0000000\n5\n", 14) + sig},
    };
    for (const auto &c : cases) {
        udp_cr_state st;
        EXPECT_EQ(parse_udp_cr_state(c.text.data(), c.text.size(), &st), -1) << c.name;
        EXPECT_TRUE(st.unusable) << c.name;
        EXPECT_STREQ(st.time_stamp, "") << c.name;

        write_file(path, c.text);
        udp_cr_state loaded;
        EXPECT_EQ(load_udp_cr_state(path.c_str(), &loaded), -1) << c.name;
        EXPECT_TRUE(loaded.unusable) << c.name;
        EXPECT_EQ(save_udp_cr_state(path.c_str(), &loaded), -1) << c.name << ": an unusable state is not saved";
    }
    // Not a regular file: refused without blocking on a FIFO.
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    udp_cr_state st;
    EXPECT_EQ(load_udp_cr_state(path.c_str(), &st), -1);
    EXPECT_TRUE(st.unusable);
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(load_udp_cr_state(path.c_str(), &st), -1);
    EXPECT_TRUE(st.unusable);
}

// check_udp_request with agent.conf, the event list and the state file of a
// temporary configuration directory.
class UdpCheck : public UdpCrStateFile {
protected:
    void SetUp() override
    {
        UdpCrStateFile::SetUp();
        copy_text(g_paths.agent_conf, (dir + "/agent.conf").c_str());
        copy_text(g_paths.udp_cr_conf, path.c_str());
        agent_conf ac;
        default_agent_conf(&ac);
        copy_text(ac.cr_username, "acs");
        copy_text(ac.cr_password, "acs-e2e-pw");
        ASSERT_EQ(set_agent_conf(&ac), 0);
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
        ASSERT_EQ(init_udp_cr_state(), 0);
    }
    void TearDown() override
    {
        clear_event_list();
        unlink(g_paths.agent_conf);
        UdpCrStateFile::TearDown();
    }
    static std::string request(const std::string &ts, const std::string &id)
    {
        std::string text = ts + id + "acs" + "nonce";
        unsigned char out[20];
        unsigned int n = 0;
        HMAC(EVP_sha1(), "acs-e2e-pw", 10, reinterpret_cast<const unsigned char *>(text.data()), text.size(), out,
             &n);
        char hex[41];
        for (unsigned i = 0; i < n; i++)
            snprintf(hex + 2 * i, 3, "%02X", out[i]);
        return "GET /?ts=" + ts + "&id=" + id + "&un=acs&cn=nonce&sig=" + hex + " HTTP/1.1\r\n";
    }
    static bool queued()
    {
        event_list_node node;
        return find_event("6 CONNECTION REQUEST", &node);
    }
};

TEST_F(UdpCheck, StateSavedBeforeTheEventAndKeptAcrossReload)
{
    const std::string first = request("1700000000", "1");
    // The state cannot be saved (its directory is missing): refused, and
    // nothing is spent, so the same request passes once it can be saved.
    copy_text(g_paths.udp_cr_conf, (dir + "/missing/udp_cr.conf").c_str());
    EXPECT_EQ(check_udp_request(first.c_str()), -1);
    EXPECT_FALSE(queued());
    copy_text(g_paths.udp_cr_conf, path.c_str());
    ASSERT_EQ(check_udp_request(first.c_str()), 0);
    EXPECT_TRUE(queued());
    EXPECT_EQ(read_file(path).substr(0, 13), "1700000000\n1\n");

    // As after a restart: the state comes from the file.
    clear_event_list();
    ASSERT_EQ(init_udp_cr_state(), 0);
    EXPECT_EQ(check_udp_request(first.c_str()), -1);
    EXPECT_EQ(check_udp_request(request("17000000001", "").c_str()), -1);
    EXPECT_FALSE(queued());
    EXPECT_EQ(check_udp_request(request("1700000001", "2").c_str()), 0);
    EXPECT_TRUE(queued());
}

TEST_F(UdpCheck, MalformedFileRefusesUntilRemoved)
{
    write_file(path, "garbage\n");
    EXPECT_EQ(init_udp_cr_state(), -1);
    EXPECT_EQ(check_udp_request(request("1700000000", "1").c_str()), -1);
    EXPECT_FALSE(queued());
    EXPECT_EQ(read_file(path), "garbage\n") << "a refused request leaves the file alone";
    // The file is read again at the next request: once removed, the start
    // state.
    unlink(path.c_str());
    EXPECT_EQ(check_udp_request(request("1700000000", "1").c_str()), 0);
    EXPECT_TRUE(queued());
}

} // namespace
