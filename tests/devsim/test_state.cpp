// The simulated gateway's key/value state and journal, used directly.
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

#include "devsim/state.h"
#include "test_util.h"

namespace {

// Exercises the state functions in the test process itself, without loading the library, and
// checks both what they return and the raw bytes they leave in the files. Each test gets its own
// temporary directory; the state directory inside it is named with a trailing slash and isn't
// created by the fixture.
class State : public ::testing::Test {
protected:
    void SetUp() override { setenv("DEVSIM_STATE_DIR", (dir.path() + "/s/").c_str(), 1); }
    void TearDown() override { unsetenv("DEVSIM_STATE_DIR"); }
    TempDir dir;
};

TEST_F(State, ValuesSurviveAndOddTextRoundTrips)
{
    // The trailing slash is dropped.
    EXPECT_EQ(std::string(devsim_state_dir()), dir.path() + "/s");
    char out[64];
    EXPECT_EQ(devsim_get("a", out, sizeof out), -1);
    // Holds the separator, a backslash followed by n, a real newline and a final backslash, so an
    // escape that confuses any of these changes the text.
    const char *odd = "x=y\\n\nz\\";
    ASSERT_EQ(devsim_set("a", odd), 0);
    ASSERT_EQ(devsim_set("b", ""), 0);
    ASSERT_EQ(devsim_get("a", out, sizeof out), 0);
    EXPECT_STREQ(out, odd);
    ASSERT_EQ(devsim_get("b", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // One line per key in the file, whatever the value held.
    std::string file = read_text(dir.file("s/state"));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);

    ASSERT_EQ(devsim_get_or("c", "dflt", out, sizeof out), 0);
    EXPECT_STREQ(out, "dflt");
    ASSERT_EQ(devsim_set("c", "new"), 0);
    ASSERT_EQ(devsim_get_or("c", "dflt", out, sizeof out), 0);
    EXPECT_STREQ(out, "new");

    // "new" fits exactly with its terminator. "longer" is cut to "lon" and still returns 0, so a
    // caller can't tell from the result that text was lost.
    char small[4];
    ASSERT_EQ(devsim_get("c", small, sizeof small), 0);
    EXPECT_STREQ(small, "new");
    ASSERT_EQ(devsim_set("c", "longer"), 0);
    ASSERT_EQ(devsim_get("c", small, sizeof small), 0);
    EXPECT_STREQ(small, "lon");

    EXPECT_EQ(devsim_del("c"), 0);
    // Deleting an absent key succeeds.
    EXPECT_EQ(devsim_del("c"), 0);
    EXPECT_EQ(devsim_get("c", out, sizeof out), -1);
    EXPECT_EQ(devsim_set("bad=key", "v"), -1);
    EXPECT_EQ(devsim_set("", "v"), -1);
    struct stat st;
    ASSERT_EQ(stat(dir.file("s/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(State, ConcurrentWritersLoseNothing)
{
    // Processes that load the library independently share only the files.
    const int procs = 4, keys = 25;
    for (int p = 0; p < procs; ++p) {
        // The child leaves through _exit so that it never runs the parent's cleanup, which
        // includes the shared temporary directory. Its exit status carries the result back.
        if (fork() == 0) {
            for (int k = 0; k < keys; ++k) {
                std::string key = "p" + std::to_string(p) + "k" + std::to_string(k);
                if (devsim_set(key.c_str(), "v") != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    for (int p = 0; p < procs; ++p) {
        int st = 0;
        wait(&st);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string file = read_text(dir.file("s/state"));
    // Keys p0k0 to p3k24 are all distinct, so 4 * 25 gives 100 lines; an update overwritten by
    // another process would leave fewer.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), procs * keys);
}

TEST_F(State, JournalKeepsOneActionPerLine)
{
    ASSERT_EQ(devsim_journal("reboot"), 0);
    ASSERT_EQ(devsim_journal("command %s", "a\nb\rc"), 0);
    ASSERT_EQ(devsim_journal("%s", std::string(5000, 'x').c_str()), 0);
    std::string j = read_text(dir.file("s/journal"));
    ASSERT_EQ(std::count(j.begin(), j.end(), '\n'), 3);
    // "reboot" and its newline fill indexes 0 to 6, so searching from 7 finds the end of the
    // second line. The line breaks inside the command have become spaces.
    EXPECT_EQ(j.substr(0, j.find('\n', 7) + 1), "reboot\ncommand a b c\n");
}

} // namespace
