// The attri.conf file layer: record layout, edits, lookups, damaged files
// and the copy in the configuration store.
#include "dm_fixture.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "runtime/global_res.h"
#include "runtime/torvo_mirror.h"

// Exercises the attribute file functions without loading a model, judging them by the raw bytes on
// disk as well as by what they read back. A test seeds attri.conf through init_attr, write_attri
// or plain stdio, edits it, then compares the file, the records and the store copy. The file is a
// 4-byte count followed by 332-byte records. The store copy is cut into items of 1024 bytes, one
// file each under torvo in the fixture's directory, numbered from 0x300031.
class AttriConfTest : public DataModelTest {
protected:
    std::string store_item(unsigned id) const
    {
        char name[32];
        snprintf(name, sizeof name, "/torvo/item-%08x", id);
        return file_bytes(dir_ + name);
    }
    // Uses stat rather than the contents, so an item that was cleared is told apart from one that
    // exists but holds no bytes.
    bool store_has(unsigned id) const
    {
        char name[32];
        snprintf(name, sizeof name, "/torvo/item-%08x", id);
        struct stat st;
        return stat((dir_ + name).c_str(), &st) == 0;
    }
};

TEST_F(AttriConfTest, RecordLayoutAndEdits)
{
    ASSERT_EQ(init_attr(), 0);
    EXPECT_EQ(file_bytes(dir_ + "/attri.conf"), std::string(4, '\0'));
    // -2 means the file was read but holds no such name; a file that cannot be read gives -1, as
    // DamagedFiles checks.
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.A"), -2);

    TR_param_attr a = rec("InternetGatewayDevice.A", 2);
    TR_param_attr b = rec("InternetGatewayDevice.B", 1, "Subscriber,ISP");
    ASSERT_EQ(edit_attri_conf(ATTR_OP_ADD, &a, 0), 0);
    ASSERT_EQ(edit_attri_conf(ATTR_OP_ADD, &b, 0), 0);
    std::string bytes = file_bytes(dir_ + "/attri.conf");
    ASSERT_EQ(bytes.size(), 4u + 2 * 332);
    int32_t count;
    memcpy(&count, bytes.data(), 4);
    EXPECT_EQ(count, 2);
    // Record 1 starts at 4 + 332 = 336. Inside a record the name takes bytes 0 to 259, noti 260 to
    // 263 and the access list 264 to 331.
    EXPECT_STREQ(bytes.data() + 4 + 332, "InternetGatewayDevice.B");
    int32_t noti;
    memcpy(&noti, bytes.data() + 4 + 332 + 260, 4);
    EXPECT_EQ(noti, 1);
    EXPECT_STREQ(bytes.data() + 4 + 332 + 264, "Subscriber,ISP");
    EXPECT_EQ(bytes[4 + 332 + 259], '\0') << "name zero-filled";
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.B"), 1);
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice."), -2) << "names match exactly";

    // The index alone selects the record for a change: record 0 takes the new noti and access list
    // but keeps its own name, so "ignored" must not show up in the file.
    TR_param_attr change = rec("ignored", 0, "ISP");
    ASSERT_EQ(edit_attri_conf(ATTR_OP_CHG, &change, 0), 0);
    std::vector<TR_param_attr> recs;
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].name, "InternetGatewayDevice.A");
    EXPECT_EQ(recs[0].noti, 0);
    EXPECT_STREQ(recs[0].access_list, "ISP");

    // A delete needs no record, only an index. The later records move down, so B goes from index 1
    // to 0.
    ASSERT_EQ(edit_attri_conf(ATTR_OP_DEL, nullptr, 0), 0);
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].name, "InternetGatewayDevice.B");

    // One record is left, so 0 is the only valid index and 1 is already past the end.
    EXPECT_EQ(edit_attri_conf(ATTR_OP_DEL, nullptr, 1), -1) << "index out of range";
    EXPECT_EQ(edit_attri_conf(ATTR_OP_CHG, &change, -1), -1);
    EXPECT_EQ(edit_attri_conf(7, &a, 0), -1);

    int n = -1;
    TR_param_attr *arr = nullptr;
    // ATTR_MODE_ALL hands back an allocated array that the caller must release with free;
    // ATTR_MODE_COUNT below fills only the count and accepts a null array pointer.
    ASSERT_EQ(read_attr_conf(ATTR_MODE_ALL, &n, &arr), 0);
    EXPECT_EQ(n, 1);
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(arr[0].access_list, "Subscriber,ISP");
    free(arr);
    ASSERT_EQ(read_attr_conf(ATTR_MODE_COUNT, &n, nullptr), 0);
    EXPECT_EQ(n, 1);
}

TEST_F(AttriConfTest, StoreCopyFollowsEveryWrite)
{
    ASSERT_EQ(init_attr(), 0);
    EXPECT_EQ(store_item(0x300031), std::string(4, '\0'));
    EXPECT_FALSE(store_has(0x300032)) << "the initial copy has no end mark";
    // Four records: 4 + 1328 bytes = one full chunk and one of 308.
    for (int i = 0; i < 4; i++) {
        TR_param_attr r = rec(("InternetGatewayDevice.P" + std::to_string(i)).c_str(), 1);
        ASSERT_EQ(edit_attri_conf(ATTR_OP_ADD, &r, 0), 0);
    }
    std::string file = file_bytes(dir_ + "/attri.conf");
    ASSERT_EQ(file.size(), 1332u);
    // The items are plain cuts of the file with no header of their own: bytes 0 to 1023, then the
    // remaining 308, so a record may straddle two items.
    EXPECT_EQ(store_item(0x300031), file.substr(0, 1024));
    EXPECT_EQ(store_item(0x300032), file.substr(1024));
    EXPECT_FALSE(store_has(0x300033)) << "end mark clears the item after the last chunk";
    // The refused write must leave the file as it was: the delete of index 3 that follows succeeds
    // only while four records are there.
    EXPECT_EQ(write_attr_conf(ATTR_MODE_ALL, 1, nullptr), -1) << "records required";
    ASSERT_EQ(edit_attri_conf(ATTR_OP_DEL, nullptr, 3), 0);
    ASSERT_EQ(edit_attri_conf(ATTR_OP_DEL, nullptr, 2), 0);
    file = file_bytes(dir_ + "/attri.conf");
    // Two records make 4 + 664 = 668 bytes, which fit one item. The second item from the longer
    // copy must be gone, or reading the items in sequence would append old bytes.
    EXPECT_EQ(store_item(0x300031), file);
    EXPECT_FALSE(store_has(0x300032));
}

TEST_F(AttriConfTest, DamagedFiles)
{
    // Count beyond the records present, negative count, short count.
    write_attri(2, {rec("InternetGatewayDevice.A", 1)});
    // The count says 2 but only one record follows. The whole read fails instead of returning the
    // one that is there.
    std::vector<TR_param_attr> recs;
    EXPECT_EQ(read_attr_records(recs), -1);
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.A"), -1);
    TR_param_attr r = rec("InternetGatewayDevice.B", 1);
    EXPECT_EQ(edit_attri_conf(ATTR_OP_ADD, &r, 0), -1) << "a damaged file is not extended";
    write_attri(-3, {});
    EXPECT_EQ(read_attr_records(recs), -1);
    {
        // Two bytes are less than the 4-byte count, so not even the count can be read.
        FILE *f = fopen(g_paths.attri_conf, "wb");
        fwrite("\1\0", 1, 2, f);
        fclose(f);
    }
    EXPECT_EQ(read_attr_records(recs), -1);

    // Unterminated text fields are cut inside the record.
    TR_param_attr full;
    // Fills both text fields to the last byte with no terminator; noti is set afterwards because
    // the fill overwrites it too.
    memset(&full, 'x', sizeof full);
    full.noti = 1;
    write_attri(1, {full});
    ASSERT_EQ(read_attr_records(recs), 0);
    // The last byte of each field is given up for the terminator: 260 - 1 = 259 and 68 - 1 = 67.
    EXPECT_EQ(strlen(recs[0].name), 259u);
    EXPECT_EQ(strlen(recs[0].access_list), 67u);

    // Trailing bytes after the counted records: an added record goes right
    // after the counted ones, so it reads back.
    write_attri(1, {rec("InternetGatewayDevice.A", 1)}, 50);
    // The new record goes to offset 4 + 332 = 336, over the 50 stray bytes. Appending at the end
    // of the file would put it at 386, where a reader going by the count would not find it.
    ASSERT_EQ(edit_attri_conf(ATTR_OP_ADD, &r, 0), 0);
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.B"), 1);

    // A missing file cannot be read; init_attr leaves an existing file alone.
    unlink(g_paths.attri_conf);
    EXPECT_EQ(read_attr_records(recs), -1);
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.A"), -1);
    write_attri(1, {rec("InternetGatewayDevice.A", 1)});
    ASSERT_EQ(init_attr(), 0);
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.A"), 0);
}

TEST_F(AttriConfTest, WriteCountKeepsRecords)
{
    write_attri(2, {rec("InternetGatewayDevice.A", 1), rec("InternetGatewayDevice.B", 2)});
    ASSERT_EQ(write_attr_conf(ATTR_MODE_COUNT, 1, nullptr), 0);
    std::vector<TR_param_attr> recs;
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    // ATTR_MODE_COUNT rewrites just the leading count. The second record's bytes stay in the file
    // but are no longer counted, so the size is still 668.
    EXPECT_EQ(file_bytes(dir_ + "/attri.conf").size(), 4u + 2 * 332);
    TR_param_attr three[3] = {rec("X.a", 0), rec("X.b", 1), rec("X.c", 2)};
    ASSERT_EQ(write_attr_conf(ATTR_MODE_ALL, 3, three), 0);
    ASSERT_EQ(read_attr_records(recs), 0);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].noti, 2);
}

// The store copy has the items 0x300031..0x3000ff; the transfer state file's
// copy starts at 0x300100. A file of 640 records (212,484 bytes) does not fit:
// the copy holds the records that do, as a file that reads back, and neither
// writes nor clears an item of the next region (637 records already reached
// it with the clearing call). The file stays complete.
TEST_F(AttriConfTest, StoreCopyBoundedBelowTransferStateRegion)
{
    ASSERT_EQ(init_attr(), 0);
    const std::string dl_item = "dl.conf chunk";
    // Marks the first two items of the next region, so that either a write or a clearing call that
    // runs over shows up as changed contents.
    torvo_write_item(0x300100, dl_item.data(), dl_item.size());
    torvo_write_item(0x300101, dl_item.data(), dl_item.size());

    // The region has 0x100 - 0x31 = 207 items. 635 records need 206, leaving the last for the
    // clearing call; 637 need all 207, so that call would hit 0x300100; 640 need 208.
    for (int n : {635, 637, 640}) {
        std::vector<TR_param_attr> recs;
        for (int i = 0; i < n; i++)
            recs.push_back(rec(("InternetGatewayDevice.P" + std::to_string(i)).c_str(), 1));
        ASSERT_EQ(write_attr_conf(ATTR_MODE_ALL, n, recs.data()), 0);
        std::string file = file_bytes(dir_ + "/attri.conf");
        ASSERT_EQ(file.size(), 4u + 332u * n) << n << ": the file keeps every record";

        EXPECT_EQ(store_item(0x300100), dl_item) << n;
        EXPECT_EQ(store_item(0x300101), dl_item) << n;
        std::string copy;
        // Rebuilds the copy by reading items until the first absent one, so a missing clearing
        // call would show up as extra bytes at the end.
        for (unsigned id = 0x300031; id < 0x300100 && store_has(id); id++)
            copy += store_item(id);
        int32_t count = 0;
        ASSERT_GE(copy.size(), 4u);
        memcpy(&count, copy.data(), 4);
        int fit = n < ATTR_STORE_MAX_RECORDS ? n : ATTR_STORE_MAX_RECORDS;
        EXPECT_EQ(count, fit) << n;
        // A shortened copy carries its own count, so those 4 bytes are taken from the copy itself;
        // everything after them must equal the start of the file.
        EXPECT_EQ(copy, std::string(copy.data(), 4) + file.substr(4, 332u * fit)) << n;
        EXPECT_LE(copy.size(), (0x300100u - 0x300031u) * 1024u) << n;
    }
    EXPECT_EQ(ATTR_STORE_MAX_RECORDS, 635) << "the most whose copy leaves room for the clearing call";
}
