// The deferred task list: insertion rules by kind, the executor run when a
// session ends, and the task file that carries tasks across a reboot.
#include "transfer/cpe_task_list.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "datamodel/dev_func.h"
#include "runtime/atomic_file.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transfer/download.h"
#include "transfer/upload.h"

cpe_task_list_t cpe_task_list;
int download_at_once_flag = 0;

namespace {

constexpr mode_t TASK_FILE_MODE = 0644;
// Far above any valid file (at most five records); bounds what we read.
constexpr size_t TASK_FILE_MAX = 64 * 1024;

bool same_kind(const cpe_task_node &n, const char *kind)
{
    return strcmp(n.kind, kind) == 0;
}

void put_le32(std::string &out, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

int32_t get_le32(const std::string &in, size_t off)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; i++)
        u |= static_cast<uint32_t>(static_cast<unsigned char>(in[off + i])) << (8 * i);
    return static_cast<int32_t>(u);
}

int write_empty_task_file()
{
    if (write_file_atomic(g_paths.task_conf, "", 0, TASK_FILE_MODE) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Change task file size to 0 failure\n");
        return -1;
    }
    return 0;
}

} // namespace

bool is_task_kind(const char *kind)
{
    if (!kind)
        return false;
    for (const char *k : {TASK_DIAGNOSTIC, TASK_DOWNLOAD, TASK_REBOOT, TASK_UPLOAD, TASK_FACTORY})
        if (strcmp(kind, k) == 0)
            return true;
    return false;
}

int init_task_list()
{
    cpe_task_list.clear();
    return 0;
}

int add_task_list(const char *kind, std::unique_ptr<TaskArgs> &args)
{
    if (!is_task_kind(kind)) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "%s can't add to tasklist.\n", kind ? kind : "(null)");
        return -1;
    }
    auto reboot = cpe_task_list.end();
    auto upload = cpe_task_list.end();
    for (auto it = cpe_task_list.begin(); it != cpe_task_list.end(); ++it) {
        if (same_kind(*it, kind)) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "node %s already exists in task_list.\n", kind);
            args.reset(); // handed over: the queued task keeps its own arguments
            return 0;
        }
        if (same_kind(*it, TASK_REBOOT))
            reboot = it;
        else if (same_kind(*it, TASK_UPLOAD))
            upload = it;
    }

    cpe_task_node node;
    copy_text(node.kind, kind);

    cpe_task_list_t::iterator pos;
    if (strcmp(kind, TASK_UPLOAD) == 0) {
        pos = cpe_task_list.begin();
    } else if (strcmp(kind, TASK_REBOOT) == 0) {
        pos = cpe_task_list.end();
    } else if (strcmp(kind, TASK_DOWNLOAD) == 0 && download_at_once_flag == 1) {
        pos = upload != cpe_task_list.end() ? std::next(upload) : cpe_task_list.begin();
    } else {
        if (strcmp(kind, TASK_DOWNLOAD) == 0) {
            // A deferred download must survive a reboot: its arguments go to
            // the transfer state file before the task is queued.
            if (!args || args->save_deferred() != 0) {
                LOG(LVL_ERR, LOG_M_SESSION, "Write dl to dl_conf failed.\n");
                return -1;
            }
        }
        pos = reboot; // before the reboot, else at the end
    }
    node.args = std::move(args);
    cpe_task_list.insert(pos, std::move(node));
    LOG(LVL_DEBUG, LOG_M_SESSION, "Add %s to task list success\n", kind);
    return 0;
}

int add_task_list(const char *kind)
{
    std::unique_ptr<TaskArgs> none;
    return add_task_list(kind, none);
}

int count_task_list(const cpe_task_list_t &head)
{
    return static_cast<int>(head.size());
}

int destroy_task_list()
{
    if (cpe_task_list.empty()) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "tasklist is empty\n");
        return -1;
    }
    cpe_task_list.clear();
    return 0;
}

void remove_task(cpe_task_node *task)
{
    cpe_task_list.remove_if([task](const cpe_task_node &n) { return &n == task; });
}

int exec_task()
{
    int n = count_task_list(cpe_task_list);
    if (n == 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "The cpe_task_list is NULL\n");
        return 1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "There are %d nodes in task list\n", n);
    // Every handler removes its own task, and one that restarts the device
    // saves and empties the list first, so the loop ends with the list. A
    // diagnostic only asks for an Inform: the tasks behind it (a reboot
    // queued in the same session) still run now, since the next session
    // starts with an empty list. The bound guards against a handler that
    // left its task in place.
    for (int i = 0; i < n && !cpe_task_list.empty(); i++) {
        cpe_task_node *task = &cpe_task_list.front();
        DevLibScope unit; // one load of the device library per task
        LOG(LVL_DEBUG, LOG_M_SESSION, "Task %s\n", task->kind);
        if (same_kind(*task, TASK_DIAGNOSTIC)) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Start process diagnostic\n");
            handle_diagnostic(task);
        } else if (same_kind(*task, TASK_DOWNLOAD)) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Start process trf_download\n");
            handle_download(task);
        } else if (same_kind(*task, TASK_REBOOT)) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Start process dev_reboot\n");
            handle_reboot(task);
        } else if (same_kind(*task, TASK_UPLOAD)) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "start process trf_upload\n");
            handle_upload(task);
        } else if (same_kind(*task, TASK_FACTORY)) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "start process factory_reset\n");
            handle_factoryreset(task);
        } else {
            // Cannot happen: kinds are checked on the way in.
            remove_task(task);
        }
    }
    return 0;
}

std::string encode_task_file(const cpe_task_list_t &list)
{
    std::string out;
    if (list.empty())
        return out; // an empty list is an empty file
    put_le32(out, static_cast<int32_t>(list.size()));
    for (const cpe_task_node &n : list) {
        char rec[TASK_RECORD_SIZE] = {};
        copy_text(rec, TASK_KIND_SIZE, n.kind);
        out.append(rec, sizeof rec);
    }
    return out;
}

int decode_task_file(const std::string &image, cpe_task_list_t &out)
{
    out.clear();
    if (image.size() < 4) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't read task num from %s\n", g_paths.task_conf);
        return 2;
    }
    int32_t count = get_le32(image, 0);
    if (count < 1)
        return 0;
    size_t off = 4;
    for (int32_t i = 0; i < count; i++, off += TASK_RECORD_SIZE) {
        if (image.size() - off < TASK_RECORD_SIZE) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't read task from file\n");
            out.clear();
            return -1;
        }
        const char *kind = image.data() + off;
        size_t len = strnlen(kind, TASK_KIND_SIZE);
        std::string name(kind, len);
        // A kind must be terminated inside its field and be known; a kind
        // that appears twice breaks the one-task-per-kind rule.
        bool dup = false;
        for (const cpe_task_node &n : out)
            dup = dup || name == n.kind;
        if (len == TASK_KIND_SIZE || !is_task_kind(name.c_str()) || dup) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't add %s to tasklist\n", name.substr(0, 64).c_str());
            out.clear();
            return -1;
        }
        cpe_task_node node;
        copy_text(node.kind, name.c_str());
        out.push_back(std::move(node));
    }
    return 0;
}

int write_task_to_file()
{
    if (cpe_task_list.empty()) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "tasklist is empty\n");
        write_empty_task_file();
        return -1;
    }
    std::string image = encode_task_file(cpe_task_list);
    // The file keeps kinds only; the list is consumed either way.
    cpe_task_list.clear();
    if (write_file_atomic(g_paths.task_conf, image.data(), image.size(), TASK_FILE_MODE) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't write the task to file\n");
        write_empty_task_file();
        return -1;
    }
    return 0;
}

int save_task_file()
{
    std::string image = encode_task_file(cpe_task_list);
    if (write_file_atomic(g_paths.task_conf, image.data(), image.size(), TASK_FILE_MODE) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't write the task to file\n");
        return -1;
    }
    return 0;
}

int read_task_from_file()
{
    struct stat st;
    if (stat(g_paths.task_conf, &st) != 0) {
        LOG(LVL_NOTICE, LOG_M_SESSION, "Can't open %s\n", g_paths.task_conf);
        if (write_file_atomic(g_paths.task_conf, "", 0, TASK_FILE_MODE) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't open %s\n", g_paths.task_conf);
            return -1;
        }
        LOG(LVL_NOTICE, LOG_M_SESSION, "create %s\n", g_paths.task_conf);
    }
    std::string image;
    if (read_file_all(g_paths.task_conf, image, TASK_FILE_MAX) < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't open %s\n", g_paths.task_conf);
        return -1;
    }
    cpe_task_list_t restored;
    int rc = decode_task_file(image, restored);
    if (rc == 2) {
        cpe_task_list.clear();
        if (image.empty())
            return 2;
        return write_empty_task_file() == 0 ? 2 : -1;
    }
    if (rc != 0) {
        cpe_task_list.clear();
        write_empty_task_file();
        return -1;
    }
    cpe_task_list = std::move(restored);
    return 0;
}
