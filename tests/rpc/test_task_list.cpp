// The deferred task list: insertion order, executor, handlers, the task file.
#include <cerrno>
#include <sys/stat.h>

#include "runtime/atomic_file.h"
#include "rpc_fixture.h"

using namespace rpctest;

namespace {

class Tasks : public RpcTest {
protected:
    std::string file() const
    {
        std::string s;
        read_file_all(g_paths.task_conf, s, 1 << 20);
        return s;
    }
    void write_file(const std::string &bytes) { write(g_paths.task_conf, bytes); }

    static std::string record(const char *kind)
    {
        std::string r(TASK_RECORD_SIZE, '\0');
        r.replace(0, strlen(kind), kind);
        return r;
    }
    static std::string count(int32_t n)
    {
        std::string c(4, '\0');
        for (int i = 0; i < 4; i++)
            c[i] = static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xff);
        return c;
    }
};

struct SavedDownload : TaskArgs {
    explicit SavedDownload(int rc, int *saved) : rc_(rc), saved_(saved) {}
    int save_deferred() override
    {
        ++*saved_;
        return rc_;
    }
    int rc_;
    int *saved_;
};

TEST_F(Tasks, InsertionOrderByKind)
{
    int saved = 0;
    download_at_once_flag = 0;
    ASSERT_EQ(add_task_list("dev_reboot"), 0);
    ASSERT_EQ(add_task_list("factory_reset"), 0);
    std::unique_ptr<TaskArgs> dl = std::make_unique<SavedDownload>(0, &saved);
    ASSERT_EQ(add_task_list("trf_download", dl), 0);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(dl, nullptr); // taken
    EXPECT_EQ(task_kinds(), (std::vector<std::string>{"factory_reset", "trf_download", "dev_reboot"}));
    ASSERT_EQ(add_task_list("trf_upload"), 0);
    ASSERT_EQ(add_task_list("dev_diagnostic"), 0);
    EXPECT_EQ(task_kinds(), (std::vector<std::string>{"trf_upload", "factory_reset", "trf_download",
                                                      "dev_diagnostic", "dev_reboot"}));

    // A second task of a kind: accepted, arguments dropped, queue unchanged.
    std::unique_ptr<TaskArgs> again = std::make_unique<SavedDownload>(0, &saved);
    ASSERT_EQ(add_task_list("trf_download", again), 0);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(count_task_list(cpe_task_list), 5);
    EXPECT_EQ(add_task_list("dev_reboots"), -1);
    EXPECT_EQ(add_task_list(""), -1);

    // At-once download: right behind the upload, else at the front.
    init_task_list();
    download_at_once_flag = 1;
    ASSERT_EQ(add_task_list("dev_reboot"), 0);
    ASSERT_EQ(add_task_list("trf_download"), 0);
    EXPECT_EQ(task_kinds(), (std::vector<std::string>{"trf_download", "dev_reboot"}));
    init_task_list();
    ASSERT_EQ(add_task_list("trf_upload"), 0);
    ASSERT_EQ(add_task_list("dev_reboot"), 0);
    ASSERT_EQ(add_task_list("trf_download"), 0);
    EXPECT_EQ(task_kinds(), (std::vector<std::string>{"trf_upload", "trf_download", "dev_reboot"}));

    // A deferred download whose arguments cannot be saved is not queued.
    init_task_list();
    download_at_once_flag = 0;
    std::unique_ptr<TaskArgs> unsaved = std::make_unique<SavedDownload>(-1, &saved);
    EXPECT_EQ(add_task_list("trf_download", unsaved), -1);
    EXPECT_NE(unsaved, nullptr); // still the caller's
    EXPECT_TRUE(cpe_task_list.empty());
}

// Every queued task runs, in list order. A reboot queued beside a diagnostic
// used to be lost: the run stopped after the diagnostic and the Inform
// session it asks for starts with an empty list.
TEST_F(Tasks, ExecutorRunsEveryTaskInListOrder)
{
    EXPECT_EQ(exec_task(), 1);
    EXPECT_EQ(journal(), "");

    for (const char *diag_rc : {"0", "1"}) {
        set_state("diag.rc", diag_rc);
        ASSERT_EQ(unlink((dir_ + "/journal").c_str()) == 0 || errno == ENOENT, true);
        clear_event_list();
        ASSERT_EQ(add_task_list("dev_reboot"), 0);
        ASSERT_EQ(add_task_list("dev_diagnostic"), 0);
        EXPECT_EQ(exec_task(), 0);
        std::string j = journal();
        size_t diag = j.find("diagnostic"), reboot = j.find("reboot");
        ASSERT_NE(diag, std::string::npos) << diag_rc << j;
        ASSERT_NE(reboot, std::string::npos) << "diagnostic rc " << diag_rc << ": the reboot beside it ran";
        EXPECT_LT(diag, reboot) << "diagnostic before the reboot";
        event_list_node ev;
        EXPECT_TRUE(find_event("8 DIAGNOSTICS COMPLETE", &ev)) << "reported whatever the outcome";
        EXPECT_EQ(sem_trywait(&SEM_INFORM), 0);
        EXPECT_TRUE(cpe_task_list.empty());
    }

    // Upload (no handler in this build) first, the reboot after it anyway.
    ASSERT_EQ(unlink((dir_ + "/journal").c_str()), 0);
    ASSERT_EQ(add_task_list("dev_reboot"), 0);
    ASSERT_EQ(add_task_list("trf_upload"), 0);
    ASSERT_EQ(add_task_list("dev_diagnostic"), 0);
    EXPECT_EQ(exec_task(), 0);
    EXPECT_EQ(journal(), "diagnostic\nreboot\n");
    EXPECT_TRUE(cpe_task_list.empty());
}

TEST_F(Tasks, FactoryResetMarksFlagSavesTasksAndReboots)
{
    ASSERT_EQ(add_task_list("factory_reset"), 0);
    ASSERT_EQ(add_task_list("dev_diagnostic"), 0);
    ASSERT_EQ(exec_task(), 0);
    std::string j = journal();
    size_t reset = j.find("factory reset"), reboot = j.find("reboot");
    ASSERT_NE(reset, std::string::npos);
    ASSERT_NE(reboot, std::string::npos);
    EXPECT_LT(reset, reboot);
    std::string fr;
    ASSERT_GE(read_file_all(g_paths.fr_conf, fr, 16), 1);
    EXPECT_EQ(fr[0], '1');
    EXPECT_EQ(file(), count(1) + record("dev_diagnostic"));
    EXPECT_TRUE(cpe_task_list.empty());
}

TEST_F(Tasks, FileRoundTrip)
{
    ASSERT_EQ(add_task_list("dev_reboot"), 0);
    ASSERT_EQ(add_task_list("factory_reset"), 0);
    ASSERT_EQ(write_task_to_file(), 0);
    EXPECT_TRUE(cpe_task_list.empty());
    EXPECT_EQ(file(), count(2) + record("factory_reset") + record("dev_reboot"));
    ASSERT_EQ(read_task_from_file(), 0);
    EXPECT_EQ(task_kinds(), (std::vector<std::string>{"factory_reset", "dev_reboot"}));
    EXPECT_EQ(file().size(), 4u + 2 * 268); // reading leaves the file as it was

    // Bytes after a kind's terminator carry no meaning.
    std::string r = record("dev_diagnostic");
    r[200] = 'x';
    r[260] = '\x7f';
    write_file(count(1) + r);
    ASSERT_EQ(read_task_from_file(), 0);
    EXPECT_EQ(task_kinds(), std::vector<std::string>{"dev_diagnostic"});

    // An empty list is an empty file, read back as "no count".
    init_task_list();
    EXPECT_EQ(write_task_to_file(), -1);
    EXPECT_EQ(file(), "");
    EXPECT_EQ(read_task_from_file(), 2);
    EXPECT_TRUE(cpe_task_list.empty());
    unlink(g_paths.task_conf);
    EXPECT_EQ(read_task_from_file(), 2); // a missing file is created empty
    struct stat st;
    EXPECT_EQ(stat(g_paths.task_conf, &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(Tasks, BadFilesGiveAnEmptyListAndAnEmptyFile)
{
    std::string unterminated(TASK_RECORD_SIZE, 'a');
    const std::string bad[] = {
        count(2) + record("dev_reboot"),                      // fewer records than counted
        count(1) + record("dev_reboot").substr(0, 100),       // short record
        count(1) + record("format_disk"),                     // unknown kind
        count(1) + unterminated,                              // no terminator in the field
        count(2) + record("dev_reboot") + record("dev_reboot"), // one task per kind
        count(0x7fffffff) + record("dev_reboot"),
    };
    for (const std::string &b : bad) {
        write_file(b);
        EXPECT_EQ(read_task_from_file(), -1);
        EXPECT_TRUE(cpe_task_list.empty());
        EXPECT_EQ(file(), "");
    }
    write_file("\x01\x00");
    EXPECT_EQ(read_task_from_file(), 2);
    EXPECT_EQ(file(), "");
    write_file(count(0));
    EXPECT_EQ(read_task_from_file(), 0);
    EXPECT_TRUE(cpe_task_list.empty());
}

TEST_F(Tasks, StartUpResumesSavedTasks)
{
    write_file(count(0));
    EXPECT_EQ(init_unfinished_task(), 1); // a count but no task
    write_file("");
    EXPECT_EQ(init_unfinished_task(), 2);

    // Each restored task leaves the file once dealt with; the walk goes on
    // to the end. A reboot already happened and transfers are not resumed.
    write_file(count(3) + record("trf_upload") + record("trf_download") + record("dev_reboot"));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(file(), "");
    EXPECT_TRUE(cpe_task_list.empty());
    EXPECT_EQ(journal(), "") << "a restored reboot is not run again";

    // A download with no saved arguments in dl.conf cannot be resumed: the
    // task goes, the file keeps the rest, and dl.conf now exists (empty).
    write_file(count(1) + record("trf_download"));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(file(), "");
    struct stat st;
    ASSERT_EQ(stat(g_paths.dl_conf, &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// A diagnostic restored from the file (saved behind a factory reset) runs at
// the next start and leaves the file, so the start after that does not run it
// again; a factory reset behind it runs too and saves what is left.
TEST_F(Tasks, RestoredDiagnosticRunsOnceAcrossRestarts)
{
    write_file(count(1) + record("dev_diagnostic"));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(journal(), "diagnostic\n");
    event_list_node ev;
    EXPECT_TRUE(find_event("8 DIAGNOSTICS COMPLETE", &ev));
    EXPECT_EQ(file(), "");

    // Second start: the session list is new, the file is what decides.
    init_task_list();
    EXPECT_EQ(init_unfinished_task(), 2);
    EXPECT_EQ(journal(), "diagnostic\n") << "ran once";

    // Diagnostic then factory reset: both run; the reset restarts the device
    // with the file holding neither.
    ASSERT_EQ(unlink((dir_ + "/journal").c_str()), 0);
    write_file(count(3) + record("dev_diagnostic") + record("factory_reset") + record("dev_reboot"));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(journal(), "diagnostic\nfactory reset\nreboot\n");
    EXPECT_EQ(file(), count(1) + record("dev_reboot")) << "saved by the reset before it restarts";
    init_task_list();
    ASSERT_EQ(unlink((dir_ + "/journal").c_str()), 0);
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(journal(), "");
    EXPECT_EQ(file(), "");
}

} // namespace
