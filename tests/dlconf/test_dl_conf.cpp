// dl.conf: the byte format written and read back, the copy in the
// configuration store, consumption, refused writes, damaged files, what
// start-up makes of the file, and the report kept until the ACS acknowledges
// it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "runtime/global_res.h"
#include "runtime/text.h"
#include "runtime/torvo_mirror.h"
#include "events/cpe_req_list.h"
#include "events/event.h"
#include "soap/soapgen.h"
#include "tests/runtime/test_util.h"
#include "tests/session/quiet.h"
#include "tests/session/session_steps.h"
#include "torvo.h"
#include "transfer/cpe_task_list.h"
#include "transfer/dl_conf.h"

using namespace std::string_literals;

namespace {

// Little-endian 32-bit value, written independently of the code under test.
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// A NUL-padded text field of the given size.
std::string field(const std::string &text, size_t size)
{
    std::string s = text;
    s.resize(size, '\0');
    return s;
}

// The stored image of a TransferComplete record, built by hand from the
// documented layout (the same way the end-to-end harness builds it).
std::string transfer_image(const std::string &key, uint32_t code, const std::string &text, uint32_t start,
                           uint32_t done)
{
    std::string s = field(key, 33) + std::string(3, '\0') + le32(code) + field(text, 260) + le32(start) + le32(done);
    EXPECT_EQ(s.size(), 308u);
    return s;
}

TR_download sample_download()
{
    TR_download d;
    memset(&d, 0x5a, sizeof d); // garbage after each terminator must not matter
    copy_text(d.command_key, "dl-cmd");
    copy_text(d.file_type, "1 Firmware Upgrade Image");
    copy_text(d.url, "http://127.0.0.1:8080/fw.bin");
    copy_text(d.username, "fwuser");
    copy_text(d.password, "fw-secret");
    d.file_size = 0x01020304;
    copy_text(d.target_file_name, "fw.bin");
    d.delay_seconds = -5;
    copy_text(d.success_url, "http://127.0.0.1/ok");
    copy_text(d.failure_url, "");
    return d;
}

TR_transfer sample_transfer()
{
    TR_transfer t;
    memset(&t, 0x5a, sizeof t);
    copy_text(t.command_key, "tc-key");
    t.fault_struct.fault_code = 9010;
    copy_text(t.fault_struct.fault_string, "Download failure");
    t.start_time = 1700000000;
    t.complete_time = 1700000042;
    return t;
}

class DlConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TORVO_DIR", (dir.path() + "/store").c_str(), 1);
        path = dir.file("dl.conf");
        ASSERT_TRUE(copy_text(g_paths.dl_conf, path.c_str()));
    }
    void TearDown() override { unsetenv("TORVO_DIR"); }

    // The store item's bytes, or "<absent>".
    std::string item(unsigned id)
    {
        char name[32];
        snprintf(name, sizeof name, "/store/item-%08x", id);
        std::string p = dir.path() + name;
        return file_exists(p) ? read_text(p) : std::string("<absent>");
    }
    void put_item(unsigned id, const std::string &bytes) { torvo_write_item(id, bytes.data(), bytes.size()); }

    QuietLog quiet;
    TempDir dir;
    std::string path;
};

// Writing: file length, byte layout, mode, and the store items with the end
// mark, for each flag. Stale items beyond the end (from a longer earlier
// copy) must be cut off by the end mark.
TEST_F(DlConf, WriteLaysOutFileAndMirror)
{
    struct Case {
        int flag;
        long size;
        std::vector<size_t> chunks; // store item lengths from 0x300100 up
    };
    const Case cases[] = {{0, 1660, {1024, 636}}, {1, 312, {312}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        for (unsigned k = 0; k < 3; ++k)
            put_item(TORVO_ID_DL_BASE + k, "stale");
        TR_download d = sample_download();
        TR_transfer t = sample_transfer();
        ASSERT_EQ(write_dl_conf(path.c_str(), c.flag, c.flag == 0 ? static_cast<const void *>(&d) : &t), 0);

        std::string file = read_text(path);
        ASSERT_EQ(static_cast<long>(file.size()), c.size);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a Download record holds credentials";
        EXPECT_EQ(file.substr(0, 4), le32(c.flag));

        if (c.flag == 0) {
            EXPECT_EQ(file.substr(4, 7), field("dl-cmd", 7));
            EXPECT_EQ(file.substr(4 + 33, 25), "1 Firmware Upgrade Image\0"s);
            EXPECT_EQ(file.substr(4 + 98, 29), "http://127.0.0.1:8080/fw.bin\0"s);
            EXPECT_EQ(file.substr(4 + 355, 7), "fwuser\0"s);
            EXPECT_EQ(file.substr(4 + 612, 10), "fw-secret\0"s);
            EXPECT_EQ(file.substr(4 + 872, 4), le32(0x01020304));
            EXPECT_EQ(file.substr(4 + 876, 7), "fw.bin\0"s);
            EXPECT_EQ(file.substr(4 + 1136, 4), le32(static_cast<uint32_t>(-5)));
            EXPECT_EQ(file.substr(4 + 1140, 20), "http://127.0.0.1/ok\0"s);
            EXPECT_EQ(file[4 + 1397], '\0');
        } else {
            EXPECT_EQ(file.substr(4), transfer_image("tc-key", 9010, "Download failure", 1700000000, 1700000042));
        }

        size_t off = 0;
        unsigned id = TORVO_ID_DL_BASE;
        for (size_t len : c.chunks) {
            EXPECT_EQ(item(id), file.substr(off, len)) << std::hex << id;
            off += len;
            ++id;
        }
        EXPECT_EQ(item(id), "<absent>") << "end mark after the last chunk";
    }
}

TEST_F(DlConf, WriteOfUnknownFlagLeavesFileAndStore)
{
    TR_transfer t = sample_transfer();
    ASSERT_EQ(write_dl_conf(path.c_str(), t), 0);
    std::string before = read_text(path);
    std::string item0 = item(TORVO_ID_DL_BASE);
    for (int flag : {2, -1}) {
        EXPECT_EQ(write_dl_conf(path.c_str(), flag, &t), -1);
        EXPECT_EQ(read_text(path), before);
        EXPECT_EQ(item(TORVO_ID_DL_BASE), item0);
    }
}

TEST_F(DlConf, WriteIntoMissingDirectoryFails)
{
    TR_transfer t = sample_transfer();
    EXPECT_EQ(write_dl_conf(dir.file("nodir/dl.conf").c_str(), t), -1);
    EXPECT_EQ(item(TORVO_ID_DL_BASE), "<absent>");
}

// Round trip and consumption: the record comes back field by field, the file
// is then empty, and both store items are cleared.
TEST_F(DlConf, ReadReturnsRecordAndEmptiesFileAndStore)
{
    TR_download d = sample_download();
    ASSERT_EQ(write_dl_conf(path.c_str(), d), 0);
    EXPECT_EQ(flag_dl_conf(path.c_str()), 0);
    TR_download got;
    memset(&got, 0x77, sizeof got);
    ASSERT_EQ(read_dl_conf(path.c_str(), &got), 0);
    EXPECT_STREQ(got.command_key, "dl-cmd");
    EXPECT_STREQ(got.file_type, "1 Firmware Upgrade Image");
    EXPECT_STREQ(got.url, "http://127.0.0.1:8080/fw.bin");
    EXPECT_STREQ(got.username, "fwuser");
    EXPECT_STREQ(got.password, "fw-secret");
    EXPECT_EQ(got.file_size, 0x01020304);
    EXPECT_STREQ(got.target_file_name, "fw.bin");
    EXPECT_EQ(got.delay_seconds, -5);
    EXPECT_STREQ(got.success_url, "http://127.0.0.1/ok");
    EXPECT_STREQ(got.failure_url, "");
    EXPECT_EQ(file_size(path), 0);
    EXPECT_EQ(flag_dl_conf(path.c_str()), -2);
    EXPECT_EQ(item(TORVO_ID_DL_BASE), "<absent>");
    EXPECT_EQ(item(TORVO_ID_DL_BASE + 1), "<absent>");

    // A file written by another tool from the documented layout.
    write_text(path, le32(1) + transfer_image("k", 0, "", 0, 4000000000u));
    TR_transfer t;
    ASSERT_EQ(read_dl_conf(path.c_str(), &t), 0);
    EXPECT_STREQ(t.command_key, "k");
    EXPECT_EQ(t.fault_struct.fault_code, 0);
    EXPECT_STREQ(t.fault_struct.fault_string, "");
    EXPECT_EQ(static_cast<uint32_t>(t.complete_time), 4000000000u);
    EXPECT_EQ(file_size(path), 0);
}

// Files that cannot give a record: the result, and the file left as it was.
TEST_F(DlConf, UnreadableFilesAreLeftAlone)
{
    std::string full_download = le32(0) + std::string(1656, 'x');
    std::string full_transfer = le32(1) + transfer_image("k", 0, "", 1, 2);
    struct Case {
        const char *name;
        std::string content;
        int flag;       // flag_dl_conf
        bool as_transfer; // which record type read_dl_conf is asked for
    };
    const Case cases[] = {
        {"empty", "", -2, true},
        {"empty, as Download", "", -2, false},
        {"flag cut short", std::string("\x01\x00", 2), -1, true},
        {"Download record short", le32(0) + std::string(1000, 'x'), 0, false},
        {"Download record one byte short", full_download.substr(0, 1659), 0, false},
        {"TransferComplete record short", full_transfer.substr(0, 300), 1, true},
        {"Download read as TransferComplete", full_download, 0, true},
        {"TransferComplete read as Download", full_transfer, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, c.content);
        EXPECT_EQ(flag_dl_conf(path.c_str()), c.flag);
        TR_download d;
        TR_transfer t;
        EXPECT_EQ(c.as_transfer ? read_dl_conf(path.c_str(), &t) : read_dl_conf(path.c_str(), &d), -1);
        EXPECT_EQ(read_text(path), c.content);
    }
    ::remove(path.c_str());
    TR_transfer t;
    EXPECT_EQ(flag_dl_conf(path.c_str()), -1);
    EXPECT_EQ(read_dl_conf(path.c_str(), &t), -1);
    EXPECT_FALSE(file_exists(path));
}

// Flags that are neither 0 nor 1: never mistaken for "error" or "empty", and
// the reader discards the file since nothing can use it.
TEST_F(DlConf, UnknownStoredFlags)
{
    for (uint32_t flag : {7u, 0xffffffffu, 0xfffffffeu}) {
        SCOPED_TRACE(flag);
        write_text(path, le32(flag) + std::string(1656, '\0'));
        int got = flag_dl_conf(path.c_str());
        EXPECT_NE(got, -1);
        EXPECT_NE(got, -2);
        EXPECT_NE(got, 0);
        EXPECT_NE(got, 1);
        TR_transfer t;
        EXPECT_EQ(read_dl_conf(path.c_str(), &t), -1);
        EXPECT_EQ(file_size(path), 0);
    }
}

// Text fields without a terminator (a damaged file) come back cut and
// terminated, never running into the next field.
TEST_F(DlConf, UnterminatedFieldsAreCut)
{
    std::string rec(308, 'A');
    write_text(path, le32(1) + rec);
    TR_transfer t;
    ASSERT_EQ(read_dl_conf(path.c_str(), &t), 0);
    EXPECT_EQ(std::string(t.command_key), std::string(32, 'A'));
    EXPECT_EQ(std::string(t.fault_struct.fault_string), std::string(259, 'A'));
}

// Releasing after an acknowledgement empties the file and the store copy only
// when the file still holds the acknowledged report; whatever has been
// recorded since stays for its own report or download.
TEST_F(DlConf, ReleaseEmptiesOnlyTheAcknowledgedReport)
{
    const TR_transfer acked = sample_transfer(); // garbage after terminators
    TR_transfer later_key = sample_transfer();
    copy_text(later_key.command_key, "tc-key-2");
    TR_transfer later_time = sample_transfer();
    later_time.complete_time += 1;
    TR_transfer other_fault = sample_transfer();
    other_fault.fault_struct.fault_code = 0;
    const TR_download download = sample_download();
    struct Case {
        const char *name;
        const void *record; // written with `flag`; null: `raw` is the file
        int flag;
        std::string raw;
        int result;
    };
    const Case cases[] = {
        {"the acknowledged report", &acked, 1, "", 0},
        {"same report from another writer", nullptr, 1,
         le32(1) + transfer_image("tc-key", 9010, "Download failure", 1700000000, 1700000042), 0},
        {"a later report, other key", &later_key, 1, "", 1},
        {"a later report, other time", &later_time, 1, "", 1},
        {"a later report, other outcome", &other_fault, 1, "", 1},
        {"a pending Download", &download, 0, "", 1},
        {"empty file", nullptr, 1, "", 1},
        {"short report", nullptr, 1, le32(1) + std::string(100, '\0'), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, "");
        torvo_clear_dl();
        if (c.record)
            ASSERT_EQ(write_dl_conf(path.c_str(), c.flag, c.record), 0);
        else
            write_text(path, c.raw);
        const std::string before = read_text(path);
        const std::string item0 = item(TORVO_ID_DL_BASE);
        EXPECT_EQ(release_dl_conf(path.c_str(), acked), c.result);
        if (c.result == 0) {
            EXPECT_EQ(file_size(path), 0);
            EXPECT_EQ(item(TORVO_ID_DL_BASE), "<absent>");
        } else {
            EXPECT_EQ(read_text(path), before);
            EXPECT_EQ(item(TORVO_ID_DL_BASE), item0);
        }
    }
    ::remove(path.c_str());
    EXPECT_EQ(release_dl_conf(path.c_str(), acked), 1);
    EXPECT_FALSE(file_exists(path));
}

// The file has room for one record: a Download is not deferred over a
// report that the ACS has not acknowledged, and is once it has been.
TEST_F(DlConf, DownloadWaitsForTheReportsAcknowledgement)
{
    const TR_transfer t = sample_transfer();
    const TR_download d = sample_download();
    ASSERT_EQ(write_dl_conf(path.c_str(), t), 0);
    const std::string before = read_text(path);
    const std::string item0 = item(TORVO_ID_DL_BASE);
    ASSERT_TRUE(dl_conf_report_pending(path.c_str()));
    EXPECT_EQ(write_dl_conf(path.c_str(), d), -1);
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(item(TORVO_ID_DL_BASE), item0);
    EXPECT_EQ(item(TORVO_ID_DL_BASE + 1), "<absent>");

    ASSERT_EQ(release_dl_conf(path.c_str(), t), 0);
    EXPECT_FALSE(dl_conf_report_pending(path.c_str()));
    ASSERT_EQ(write_dl_conf(path.c_str(), d), 0);
    EXPECT_EQ(flag_dl_conf(path.c_str()), 0);

    // A damaged report cannot be reported (start-up sets it aside) and does
    // not hold a Download back.
    write_text(path, le32(1) + std::string(100, 'x'));
    EXPECT_FALSE(dl_conf_report_pending(path.c_str()));
    EXPECT_EQ(write_dl_conf(path.c_str(), d), 0);
}

// Start-up.
class DlStartup : public DlConf, protected SessionSteps {
protected:
    void SetUp() override
    {
        DlConf::SetUp();
        ASSERT_EQ(init_event_list(), 0);
        init_request();
    }
    void TearDown() override
    {
        clear_events_and_requests();
        DlConf::TearDown();
    }
    // A restart: the in-memory lists are gone, the files stay.
    void clear_events_and_requests()
    {
        clear_request_list();
        while (event_list_head.next != &event_list_head) {
            event_list_node *n = event_list_head.next;
            n->prev->next = n->next;
            n->next->prev = n->prev;
            free(n);
        }
    }
    // The ACS's TransferCompleteResponse for the queued request.
    void acknowledge()
    {
        copy_text(header_id_val, "transfercomplete");
        have_soap_head = 1;
        ASSERT_EQ(process_tran_comp_resp(nullptr), 0);
    }
    int events() const
    {
        int n = 0;
        for (event_list_node *e = event_list_head.next; e != &event_list_head; e = e->next)
            ++n;
        return n;
    }
};

// The report stays on disk from start-up until the ACS acknowledges it: a
// restart before the TransferCompleteResponse reports it again; after the
// response, file and store copy are empty and a restart reports nothing.
TEST_F(DlStartup, Phase2KeepsReportUntilAcknowledged)
{
    TR_transfer t = sample_transfer();
    ASSERT_EQ(write_dl_conf(path.c_str(), t), 0);
    const std::string before = read_text(path);
    const std::string item0 = item(TORVO_ID_DL_BASE);

    for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot);
        clear_events_and_requests();
        ASSERT_EQ(init_download_phase2(), 0);
        ASSERT_EQ(count_req_list(&cpe_req_list_head), 1);
        cpe_req_node *req = search_req_node("TransferComplete");
        ASSERT_NE(req, nullptr);
        auto *got = static_cast<TR_transfer *>(req->data);
        EXPECT_STREQ(got->command_key, "tc-key");
        EXPECT_EQ(got->fault_struct.fault_code, 9010);
        EXPECT_STREQ(got->fault_struct.fault_string, "Download failure");
        EXPECT_EQ(got->start_time, 1700000000);
        EXPECT_EQ(got->complete_time, 1700000042);
        // The report comes back with both its events and the Download's key.
        ASSERT_EQ(events(), 2);
        EXPECT_STREQ(event_list_head.next->event_code, "7 TRANSFER COMPLETE");
        EXPECT_STREQ(event_list_head.next->command_key, "tc-key");
        EXPECT_STREQ(event_list_head.next->next->event_code, "M Download");
        EXPECT_STREQ(event_list_head.next->next->command_key, "tc-key");
        // Not acknowledged yet: nothing of the report is gone.
        EXPECT_EQ(read_text(path), before);
        EXPECT_EQ(item(TORVO_ID_DL_BASE), item0);
        EXPECT_TRUE(dl_conf_report_pending(path.c_str()));
    }

    // The response acknowledges it, through the session's own handler.
    acknowledge();
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
    EXPECT_EQ(file_size(path), 0);
    EXPECT_EQ(item(TORVO_ID_DL_BASE), "<absent>");
    EXPECT_EQ(item(TORVO_ID_DL_BASE + 1), "<absent>");

    clear_events_and_requests();
    ASSERT_EQ(init_download_phase2(), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
    EXPECT_EQ(events(), 0);
}

// The ACS's faults: a request given up for good (a fault other than 8005, or
// 8005 once the retries are used up) empties the file as an acknowledgement
// does; an 8005 that is retried keeps it.
TEST_F(DlStartup, FaultsForTheReport)
{
    set_max_try_time(3);
    struct Case {
        int code;
        int retries_before; // 8005s already received for the request
        bool given_up;
    };
    const Case cases[] = {{9002, 0, true}, {8005, 0, false}, {8005, 2, false}, {8005, 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " after " + std::to_string(c.retries_before));
        clear_events_and_requests();
        TR_transfer t = sample_transfer();
        ASSERT_EQ(write_dl_conf(path.c_str(), t), 0);
        const std::string before = read_text(path);
        ASSERT_EQ(init_download_phase2(), 0);
        cpe_req_node *req = search_req_node("TransferComplete");
        ASSERT_NE(req, nullptr);
        req->retry = c.retries_before;

        std::string xml = "<Fault><detail><Fault><FaultCode>" + std::to_string(c.code) +
                          "</FaultCode></Fault></detail></Fault>";
        mxml_node_t *fault = mxmlLoadString(nullptr, xml.c_str(), MXML_OPAQUE_CALLBACK);
        ASSERT_NE(fault, nullptr);
        copy_text(header_id_val, "transfercomplete");
        EXPECT_EQ(process_soap_fault(fault), 0);
        mxmlDelete(fault);

        EXPECT_EQ(count_req_list(&cpe_req_list_head), c.given_up ? 0 : 1);
        EXPECT_EQ(read_text(path), c.given_up ? "" : before);
        EXPECT_EQ(item(TORVO_ID_DL_BASE) == "<absent>", c.given_up);
    }
}

// Everything but a reportable transfer: nothing is queued; what happens to
// the file.
TEST_F(DlStartup, Phase2WithNothingToReport)
{
    std::string download = le32(0) + std::string(1656, 'x');
    struct Case {
        const char *name;
        bool present;
        std::string content;
        std::string after;    // dl.conf afterwards
        bool set_aside;       // the old content kept as dl.conf.bad
    };
    const Case cases[] = {
        {"missing file is created empty", false, "", "", false},
        {"empty file", true, "", "", false},
        {"pending Download is kept for its own code", true, download, download, false},
        {"short TransferComplete record", true, le32(1) + std::string(100, 'x'), "", true},
        {"flag cut short", true, std::string(2, '\x01'), "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::remove(path.c_str());
        ::remove((path + ".bad").c_str());
        if (c.present)
            write_text(path, c.content);
        EXPECT_EQ(init_download_phase2(), 0);
        EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
        EXPECT_EQ(events(), 0);
        ASSERT_TRUE(file_exists(path));
        EXPECT_EQ(read_text(path), c.after);
        EXPECT_EQ(file_exists(path + ".bad"), c.set_aside);
        if (c.set_aside) {
            EXPECT_EQ(read_text(path + ".bad"), c.content);
        }
    }
}

TEST_F(DlStartup, Phase2FailsWhenFileCannotBeCreated)
{
    ASSERT_TRUE(copy_text(g_paths.dl_conf, dir.file("nodir/dl.conf").c_str()));
    EXPECT_EQ(init_download_phase2(), -1);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
}

// A restored download task resumes the download pending in dl.conf. Here it
// fails (this test loads no device library, so the transfer cannot start):
// the failure replaces the pending arguments, password included, as the
// outcome to report, and its TransferComplete is queued. Without dl.conf
// the task has nothing to resume and the file is created empty.
TEST_F(DlStartup, Phase1ResumesPendingDownloadAndRecordsItsFailure)
{
    cpe_task_list.clear();
    cpe_task_list.emplace_back();
    cpe_task_node *task = &cpe_task_list.back();
    copy_text(task->kind, "trf_download");
    TR_download d = sample_download();
    ASSERT_EQ(write_dl_conf(path.c_str(), d), 0);
    EXPECT_EQ(init_download_phase1(task), -3);
    EXPECT_TRUE(cpe_task_list.empty()); // the task removed itself
    EXPECT_EQ(flag_dl_conf(path.c_str()), 1);
    EXPECT_EQ(read_text(path).find("fw-secret"), std::string::npos);
    TR_transfer rec;
    ASSERT_EQ(peek_dl_conf(path.c_str(), &rec), 0);
    EXPECT_STREQ(rec.command_key, "dl-cmd");
    EXPECT_EQ(rec.fault_struct.fault_code, 9002);
    EXPECT_STREQ(rec.fault_struct.fault_string, "Internal error");
    cpe_req_node *n = search_req_node("TransferComplete");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(static_cast<TR_transfer *>(n->data)->fault_struct.fault_code, 9002);

    ::remove(path.c_str());
    cpe_task_node lone;
    copy_text(lone.kind, "trf_download");
    EXPECT_NE(init_download_phase1(&lone), 0);
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(file_size(path), 0);
}

} // namespace
