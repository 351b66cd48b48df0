// The deferred task list: insertion order, executor, handlers, the task file.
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
        read_file_all(task_conf_path, s, 1 << 20);
        return s;
    }
    void write_file(const std::string &bytes) { write(task_conf_path, bytes); }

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

TEST_F(Tasks, ExecutorRunsUntilADeviceChangingTaskSucceeds)
{
    EXPECT_EQ(exec_task(), 1);
    EXPECT_EQ(journal(), "");

    ASSERT_EQ(add_task_list("dev_reboot"), 0);
    ASSERT_EQ(add_task_list("dev_diagnostic"), 0);
    EXPECT_EQ(exec_task(), 0);
    EXPECT_NE(journal().find("diagnostic"), std::string::npos);
    EXPECT_EQ(journal().find("reboot"), std::string::npos); // stopped after the diagnostic
    event_list_node ev;
    EXPECT_TRUE(find_event("8 DIAGNOSTICS COMPLETE", &ev));
    EXPECT_EQ(sem_trywait(&SEM_INFORM), 0);

    // A failing diagnostic still reports, and the reboot behind it runs.
    set_state("diag.rc", "1");
    EXPECT_EQ(exec_task(), 0);
    EXPECT_NE(journal().find("reboot"), std::string::npos);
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
    ASSERT_GE(read_file_all(fr_conf_path, fr, 16), 1);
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
    unlink(task_conf_path);
    EXPECT_EQ(read_task_from_file(), 2); // a missing file is created empty
    struct stat st;
    EXPECT_EQ(stat(task_conf_path, &st), 0);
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

    // The diagnostic runs; the run stops there and the rest stays in the file.
    write_file(count(2) + record("dev_diagnostic") + record("factory_reset"));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_NE(journal().find("diagnostic"), std::string::npos);
    EXPECT_EQ(journal().find("factory reset"), std::string::npos);
    event_list_node ev;
    EXPECT_TRUE(find_event("8 DIAGNOSTICS COMPLETE", &ev));

    // A reboot already happened and transfers are not resumed: dropped, file rewritten.
    write_file(count(3) + record("trf_upload") + record("trf_download") + record("dev_reboot"));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(file(), count(2) + record("trf_download") + record("dev_reboot"));
    EXPECT_TRUE(cpe_task_list.empty());

    // A download with no saved arguments in dl.conf cannot be resumed: the
    // task goes, the file keeps the rest, and dl.conf now exists (empty).
    write_file(count(2) + record("trf_download") + record("dev_reboot"));
    EXPECT_EQ(init_unfinished_task(), 0);
    EXPECT_EQ(file(), count(1) + record("dev_reboot"));
    struct stat st;
    ASSERT_EQ(stat(dl_conf_path, &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

} // namespace
