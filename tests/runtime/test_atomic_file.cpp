// Temporaries of the atomic state-file rewrite: which names count as one, and
// the start-up sweep that removes those a kill left behind, and only those.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/atomic_file.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "test_util.h"

namespace {

TEST(AtomicTemporaryName, MatchesOnlyTheExactPattern)
{
    const struct {
        const char *name;
        bool temporary;
    } cases[] = {
        {"attri.conf.tmpAb3XyZ", true},
        {"tasklist_conf.conf.tmp000000", true},
        {"a.tmpzzzzzz", true},               // shortest: one character of target name
        {"dl.conf.tmp.tmpABCDEF", true},     // the mark inside the target name is fine
        {".tmpABCDEF", false},               // no target name
        {"attri.conf", false},
        {"attri.conf.tmp", false},
        {"attri.conf.tmpABCDE", false},      // five random characters
        {"attri.conf.tmpABCDEFG", false},    // seven
        {"attri.conf.tmpAB-DEF", false},     // not mkstemp's alphabet
        {"attri.conf.tmpAB DEF", false},
        {"attri.conf.TMPABCDEF", false},
        {"attri.conf_tmpABCDEF", false},
        {"attri.conf.bakABCDEF", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_atomic_temporary_name(c.name), c.temporary) << c.name;
    EXPECT_FALSE(is_atomic_temporary_name(nullptr));
}

class StaleTemporaries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
        copy_text(g_paths.log_file, (logs + "/cpe.log").c_str());
        copy_text(g_paths.log_file_bak, (logs + "/cpe.log.bak").c_str());
        log_settings.out_mode = 1;
        log_settings.level = 4;
        log_settings.module = 0;
        ASSERT_EQ(init_logger(), 0);
    }
    TempDir dir;
    std::string conf = dir.file("conf");
    std::string logs = dir.file("logs");
};

TEST_F(StaleTemporaries, RemovesLeftoversAndKeepsEverythingElse)
{
    ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
    auto in = [&](const std::string &n) { return conf + "/" + n; };
    const char *const stale[] = {"attri.conf.tmpQ1w2E3", "dl.conf.tmpzzzzzz", "agent.conf.tmp9AbCdE"};
    const char *const kept[] = {"attri.conf",          "attri.conf.tmp",       "attri.conf.tmpABCDE",
                                "dl.conf.tmpABCDEFG",  "stun.conf.tmpAB-DEF",  ".tmpABCDEF",
                                "param.xml"};
    for (const char *n : stale)
        write_text(in(n), "half of a file");
    for (const char *n : kept)
        write_text(in(n), "keep me");
    // Names of the pattern that are not plain files belong to someone else.
    ASSERT_EQ(mkdir(in("sub.tmpABCDEF").c_str(), 0700), 0);
    write_text(in("sub.tmpABCDEF") + "/inner", "x");
    ASSERT_EQ(symlink("param.xml", in("link.tmpABCDEF").c_str()), 0);
    // A temporary of a state file is a file of this directory only: the
    // sweep does not descend.
    write_text(in("sub.tmpABCDEF") + "/deep.conf.tmpABCDEF", "x");

    EXPECT_EQ(remove_stale_temporaries(conf.c_str()), 3);

    for (const char *n : stale)
        EXPECT_FALSE(file_exists(in(n))) << n;
    for (const char *n : kept)
        EXPECT_EQ(read_text(in(n)), "keep me") << n;
    EXPECT_TRUE(file_exists(in("sub.tmpABCDEF") + "/inner"));
    EXPECT_TRUE(file_exists(in("sub.tmpABCDEF") + "/deep.conf.tmpABCDEF"));
    struct stat st;
    EXPECT_EQ(lstat(in("link.tmpABCDEF").c_str(), &st), 0);
    EXPECT_EQ(read_text(in("param.xml")), "keep me");

    // One line per removed file, naming the file and not the directory.
    std::string log = read_text(logs + "/cpe.log");
    for (const char *n : stale)
        EXPECT_NE(log.find(std::string("Removed stale temporary file ") + n + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(conf + "/"), std::string::npos) << log;

    // A second sweep finds nothing.
    EXPECT_EQ(remove_stale_temporaries(conf.c_str()), 0);
}

TEST_F(StaleTemporaries, AWriteLeavesNoTemporaryAndAMissingDirectoryFails)
{
    ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
    std::string target = conf + "/attri.conf";
    ASSERT_EQ(write_file_atomic(target.c_str(), "abc", 3, 0644), 0);
    EXPECT_EQ(remove_stale_temporaries(conf.c_str()), 0);
    EXPECT_EQ(read_text(target), "abc");

    EXPECT_EQ(remove_stale_temporaries((conf + "/absent").c_str()), -1);
    EXPECT_EQ(remove_stale_temporaries(""), -1);
    EXPECT_EQ(remove_stale_temporaries(nullptr), -1);
}

} // namespace
