// The configuration store and the agent's mirroring: chunking, the clearing
// call after the last chunk, the single-item special cases, bad handles.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "runtime/torvo_mirror.h"
#include "test_util.h"
#include "torvo.h"

namespace {

class Store : public ::testing::Test {
protected:
    // The variable is process-wide, so TearDown unsets it again. Nothing here creates the store
    // directory: the tests that use it rely on the library calls to make it.
    void SetUp() override { setenv("TORVO_DIR", (dir.path() + "/store").c_str(), 1); }
    void TearDown() override { unsetenv("TORVO_DIR"); }

    // The file name is the id as eight lower-case hex digits, zero-padded: id 5 is item-00000005.
    std::string item_path(unsigned id)
    {
        char name[32];
        snprintf(name, sizeof name, "/store/item-%08x", id);
        return dir.path() + name;
    }
    // The item's bytes, or "<absent>".
    std::string item(unsigned id)
    {
        // The marker keeps a missing item apart from one that exists but holds no bytes.
        return file_exists(item_path(id)) ? read_text(item_path(id)) : std::string("<absent>");
    }

    TempDir dir;
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each block by one. Bytes 0, 1024
    // and 2048 are thus 0, 4 and 8, so swapped or repeated chunks compare unequal.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + i / 256);
    return s;
}

TEST_F(Store, MirrorSplitsInto1024ByteChunksAndClearsTheNext)
{
    const unsigned base = TORVO_ID_DL_BASE;
    // A stale item where the end mark goes must disappear.
    torvo_write_item(base + 3, "old", 3);
    ASSERT_EQ(item(base + 3), "old");

    std::string data = pattern(2500);
    // 2500 bytes split into 1024 + 1024 + 452, filling base to base + 2, so the clearing call
    // lands on base + 3.
    torvo_mirror_bytes(base, data.data(), data.size());
    EXPECT_EQ(item(base), data.substr(0, 1024));
    EXPECT_EQ(item(base + 1), data.substr(1024, 1024));
    EXPECT_EQ(item(base + 2), data.substr(2048));
    EXPECT_EQ(item(base + 2).size(), 452u);
    EXPECT_EQ(item(base + 3), "<absent>");
}

TEST_F(Store, MirrorOfExactMultipleAndEmptyFile)
{
    const unsigned base = TORVO_ID_ATTRI_BASE;
    // Exactly two full chunks: no short third one is written, and the item to clear is base + 2.
    std::string data = pattern(2048);
    write_text(dir.file("attri.conf"), data);
    torvo_write_item(base + 2, "stale", 5);
    ASSERT_EQ(torvo_mirror_file(dir.file("attri.conf").c_str(), base), 0);
    EXPECT_EQ(item(base + 1), data.substr(1024));
    EXPECT_EQ(item(base + 2), "<absent>");

    write_text(dir.file("attri.conf"), "");
    // No bytes means no chunks, so the clearing call falls on base itself and base + 1 keeps its
    // old data.
    ASSERT_EQ(torvo_mirror_file(dir.file("attri.conf").c_str(), base), 0);
    EXPECT_EQ(item(base), "<absent>");
    EXPECT_EQ(item(base + 1), data.substr(1024)) << "only the item after the last chunk is cleared";

    EXPECT_EQ(torvo_mirror_file(dir.file("missing").c_str(), base + 10), -1);
    EXPECT_EQ(item(base + 10), "<absent>");
}

TEST_F(Store, SingleItemSpecialCases)
{
    int32_t zero = 0;
    torvo_write_item(TORVO_ID_ATTRI_BASE, &zero, sizeof zero);
    EXPECT_EQ(item(TORVO_ID_ATTRI_BASE), std::string(4, '\0'));

    torvo_write_fr_flag(1);
    std::string fr = item(TORVO_ID_FR_FLAG);
    // Must stop the test on a wrong size, since the memcpy below reads four bytes.
    ASSERT_EQ(fr.size(), 4u);
    int32_t v;
    memcpy(&v, fr.data(), 4);
    EXPECT_EQ(v, 1);

    // 1500 bytes take two items (1024 + 476), so the clear has to remove more than the first.
    torvo_mirror_bytes(TORVO_ID_DL_BASE, pattern(1500).data(), 1500);
    torvo_clear_dl();
    EXPECT_EQ(item(TORVO_ID_DL_BASE), "<absent>");
    EXPECT_EQ(item(TORVO_ID_DL_BASE + 1), "<absent>");
}

TEST_F(Store, LibraryRejectsBadHandlesAndArgumentsAndKeepsItemsPrivate)
{
    int h = open_torvo(0, 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(write_torvo(h, 5, "abc", 3, 0), 0);
    EXPECT_EQ(write_torvo(h + 1000, 5, "x", 1, 0), -1);
    EXPECT_EQ(write_torvo(h, 5, nullptr, 3, 0), -1);
    EXPECT_EQ(write_torvo(h, 5, "x", -1, 0), -1);
    EXPECT_EQ(write_torvo(h, 5, "x", 1, TORVO_CLEAR), -1) << "clearing takes no data";
    EXPECT_EQ(write_torvo(h, 6, nullptr, 0, TORVO_CLEAR), 0) << "clearing an absent item is fine";
    // The zero fill ends the string, as the read delivers just the three stored bytes.
    char buf[8] = {};
    EXPECT_EQ(read_torvo(h, 5, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(read_torvo(h, 6, buf, sizeof buf), -1);
    struct stat st;
    ASSERT_EQ(stat(item_path(5).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(close_torvo(h), 0);
    EXPECT_EQ(close_torvo(h), -1);
    EXPECT_EQ(write_torvo(h, 5, "x", 1, 0), -1);
    // Only item files remain: no temporary left by the atomic writes.
    EXPECT_EQ(count_entries(dir.path() + "/store"), 1);
}

TEST_F(Store, UnusableStoreDirectoryFailsOpen)
{
    // A regular file as a path component blocks directory creation even for root, which a
    // permission bit would not.
    write_text(dir.file("file"), "x");
    setenv("TORVO_DIR", (dir.path() + "/file/sub").c_str(), 1);
    EXPECT_EQ(open_torvo(0, 0), -1);
    // The mirroring helper still returns normally: store failures are ignored.
    torvo_mirror_bytes(TORVO_ID_DL_BASE, "abc", 3);
}

} // namespace
