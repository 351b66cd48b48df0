// The attri.conf file layer: a 32-bit record count and 332-byte
// TR_param_attr records in host byte order. Every change rewrites the whole
// file atomically and then mirrors it into the configuration store.
#include "datamodel/attri_conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "datamodel/TRF_param.h"
#include "runtime/atomic_file.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/torvo_mirror.h"

namespace {

constexpr mode_t kAttrFileMode = 0644;
constexpr size_t kRecordSize = sizeof(TR_param_attr);
// More records than this is not a file this agent wrote.
constexpr size_t kMaxAttrFileSize = 4 + kRecordSize * 1000000;

enum class ReadResult { ok, no_file, bad };

// Reads count and records. A 0-byte file counts as holding no records. The
// count must fit the records present; text fields are forced to end in NUL so
// that a damaged file cannot make later string handling run off a record.
ReadResult read_file_records(std::vector<TR_param_attr> &out, int32_t &count, bool count_only)
{
    out.clear();
    count = 0;
    std::string data;
    if (read_file_all(g_paths.attri_conf, data, kMaxAttrFileSize + 1) < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "open attr_conf file failed\n");
        return ReadResult::no_file;
    }
    if (data.empty())
        return ReadResult::ok;
    if (data.size() < sizeof count) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can not read the number of attributes form the config file\n");
        return ReadResult::bad;
    }
    memcpy(&count, data.data(), sizeof count);
    if (count_only)
        return ReadResult::ok;
    size_t present = (data.size() - sizeof count) / kRecordSize;
    if (count < 0 || static_cast<size_t>(count) > present) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can not read attribute form attr_conf\n");
        LOG(LVL_ERR, LOG_M_SESSION, "attri.conf counts %d records but holds %zu\n", count, present);
        return ReadResult::bad;
    }
    out.resize(static_cast<size_t>(count));
    if (count > 0)
        memcpy(out.data(), data.data() + sizeof count, static_cast<size_t>(count) * kRecordSize);
    for (TR_param_attr &r : out) {
        r.name[ATTR_NAME_SIZE - 1] = '\0';
        r.access_list[ATTR_ACCESS_SIZE - 1] = '\0';
    }
    return ReadResult::ok;
}

// Replaces the file with count and records, atomically.
int write_file_records(const TR_param_attr *records, int32_t count)
{
    std::string data(sizeof count + static_cast<size_t>(count) * kRecordSize, '\0');
    memcpy(&data[0], &count, sizeof count);
    if (count > 0)
        memcpy(&data[sizeof count], records, static_cast<size_t>(count) * kRecordSize);
    if (write_file_atomic(g_paths.attri_conf, data.data(), data.size(), kAttrFileMode) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't write  parameters and attributes into attri.conf\n");
        LOG(LVL_ERR, LOG_M_SESSION, "%s: %s\n", g_paths.attri_conf, strerror(errno));
        return -1;
    }
    return 0;
}

// Names start-up could not find in the tree; dropped by the next write.
std::vector<std::string> stale_names;

bool is_stale(const char *name)
{
    for (const std::string &s : stale_names)
        if (s == name)
            return true;
    return false;
}

// Leaves out the records start-up marked stale whose name the tree still
// does not hold. The marks go once the file no longer has them.
void drop_stale(std::vector<TR_param_attr> &recs)
{
    if (stale_names.empty())
        return;
    std::vector<TR_param_attr> keep;
    keep.reserve(recs.size());
    for (const TR_param_attr &r : recs) {
        if (is_stale(r.name) && !param_search_param(r.name)) {
            LOG(LVL_NOTICE, LOG_M_SESSION, "attri.conf: record %s dropped, no such parameter\n", r.name);
            continue;
        }
        keep.push_back(r);
    }
    recs.swap(keep);
}

// Writes recs (less the stale ones) as the whole file.
int write_records(std::vector<TR_param_attr> &recs)
{
    drop_stale(recs);
    if (write_file_records(recs.data(), static_cast<int32_t>(recs.size())) != 0)
        return -1;
    stale_names.clear();
    return 0;
}

// The store copy has the items from ATTR_STORE_ID up to ATTR_STORE_END; the
// transfer state file's copy follows. A file too large for that region is
// copied as a shorter file that still reads back (its count is the records
// that fit), and the file itself stays complete.
int mirror_to_store()
{
    std::string data;
    if (read_file_all(g_paths.attri_conf, data, kMaxAttrFileSize + 1) < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't open %s  CSID\n", g_paths.attri_conf);
        return -1;
    }
    int32_t count = 0;
    if (data.size() >= sizeof count)
        memcpy(&count, data.data(), sizeof count);
    if (count > ATTR_STORE_MAX_RECORDS) {
        int32_t fit = ATTR_STORE_MAX_RECORDS;
        data.resize(sizeof fit + static_cast<size_t>(fit) * kRecordSize);
        memcpy(&data[0], &fit, sizeof fit);
        LOG(LVL_ERR, LOG_M_SESSION,
            "attri.conf holds %d records, the configuration store only %d: the last %d are not copied there\n",
            count, fit, count - fit);
    }
    torvo_mirror_bytes(TORVO_ID_ATTRI_BASE, data.data(), data.size());
    return 0;
}

} // namespace

int init_attr()
{
    struct stat st;
    if (stat(g_paths.attri_conf, &st) == 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "The file: %s has been created.\n", g_paths.attri_conf);
        return 0;
    }
    LOG(LVL_ERR, LOG_M_SESSION, "The configure file %s doesn't exit, create it\n", g_paths.attri_conf);
    int32_t zero = 0;
    if (write_file_atomic(g_paths.attri_conf, &zero, sizeof zero, kAttrFileMode) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't initialize attri.conf file\n");
        LOG(LVL_ERR, LOG_M_SESSION, "Can't write INITSIZE into attri.conf file\n");
        return -1;
    }
    std::string data;
    if (read_file_all(g_paths.attri_conf, data, 64) < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't initialize attri.conf file to CSID\n");
        return -1;
    }
    torvo_write_item(ATTR_STORE_ID, data.data(), data.size());
    return 0;
}

int read_attr_records(std::vector<TR_param_attr> &out)
{
    int32_t count = 0;
    return read_file_records(out, count, false) == ReadResult::ok ? 0 : -1;
}

int read_attr_conf(int mode, int *count, TR_param_attr **records)
{
    if (!count || (mode != ATTR_MODE_COUNT && mode != ATTR_MODE_ALL) || (mode == ATTR_MODE_ALL && !records)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Invalid operation!\n");
        return -1;
    }
    std::vector<TR_param_attr> recs;
    int32_t n = 0;
    if (read_file_records(recs, n, mode == ATTR_MODE_COUNT) != ReadResult::ok)
        return -1;
    *count = n;
    if (mode == ATTR_MODE_COUNT)
        return 0;
    *records = nullptr;
    if (recs.empty())
        return 0;
    auto *arr = static_cast<TR_param_attr *>(malloc(recs.size() * kRecordSize));
    if (!arr) {
        LOG(LVL_ERR, LOG_M_SESSION, "malloc space for TR_param_attr failed\n ");
        return -1;
    }
    memcpy(arr, recs.data(), recs.size() * kRecordSize);
    *records = arr;
    return 0;
}

int write_attr_conf(int mode, int count, const TR_param_attr *records)
{
    if (count < 0 || (mode != ATTR_MODE_COUNT && mode != ATTR_MODE_ALL) ||
        (mode == ATTR_MODE_ALL && count > 0 && !records)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Invalid operation!\n");
        return -1;
    }
    if (mode == ATTR_MODE_COUNT) {
        // Only the count changes; the bytes after it stay as they are.
        std::string data;
        if (read_file_all(g_paths.attri_conf, data, kMaxAttrFileSize + 1) < 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't open %s\n", g_paths.attri_conf);
            return -1;
        }
        int32_t n = count;
        if (data.size() < sizeof n)
            data.resize(sizeof n, '\0');
        memcpy(&data[0], &n, sizeof n);
        if (write_file_atomic(g_paths.attri_conf, data.data(), data.size(), kAttrFileMode) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't write the first item into attri.conf file\n");
            return -1;
        }
    } else {
        std::vector<TR_param_attr> recs;
        if (count > 0)
            recs.assign(records, records + count);
        if (write_records(recs) != 0)
            return -1;
    }
    mirror_to_store();
    return 0;
}

int edit_attri_conf(int op, const TR_param_attr *record, int index)
{
    if (op != ATTR_OP_ADD && op != ATTR_OP_DEL && op != ATTR_OP_CHG) {
        LOG(LVL_ERR, LOG_M_SESSION, "Invalid operation!\n");
        return -1;
    }
    std::vector<TR_param_attr> recs;
    int32_t count = 0;
    if (read_file_records(recs, count, false) != ReadResult::ok) {
        LOG(LVL_ERR, LOG_M_SESSION, op == ATTR_OP_ADD ? "Cann't read the count\n" : "Cann't read the attri.conf\n");
        return -1;
    }
    if (op == ATTR_OP_ADD) {
        if (!record)
            return -1;
        // The new record goes right after the counted ones, so a file with
        // ignored bytes after its last record still reads back correctly.
        TR_param_attr r;
        memcpy(&r, record, sizeof r);
        r.name[ATTR_NAME_SIZE - 1] = '\0';
        r.access_list[ATTR_ACCESS_SIZE - 1] = '\0';
        recs.push_back(r);
        if (write_records(recs) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't add parameter and attributes into attri.conf\n");
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "Add parameter and attributes successfully\n");
    } else {
        if (index < 0 || static_cast<size_t>(index) >= recs.size()) {
            LOG(LVL_ERR, LOG_M_SESSION, "attri.conf has no record %d (%zu records)\n", index, recs.size());
            return -1;
        }
        if (op == ATTR_OP_DEL) {
            recs.erase(recs.begin() + index);
            if (write_records(recs) != 0) {
                LOG(LVL_ERR, LOG_M_SESSION, "Cann't write attri.conf\n");
                return -1;
            }
            LOG(LVL_DEBUG, LOG_M_SESSION, "Delete parameter's notification in attri.conf successfully\n");
        } else {
            if (!record)
                return -1;
            TR_param_attr &r = recs[static_cast<size_t>(index)];
            r.noti = record->noti;
            memset(r.access_list, 0, sizeof r.access_list);
            memcpy(r.access_list, record->access_list, sizeof r.access_list - 1);
            if (write_records(recs) != 0) {
                LOG(LVL_ERR, LOG_M_SESSION, "Change element in attri.conf fail.\n");
                return -1;
            }
        }
    }
    mirror_to_store();
    return 0;
}

int param_in_attri_conf(const char *name)
{
    if (!name)
        return -1;
    std::vector<TR_param_attr> recs;
    int32_t count = 0;
    ReadResult rr = read_file_records(recs, count, false);
    if (rr == ReadResult::no_file) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't open %s \n", g_paths.attri_conf);
        return -1;
    }
    if (rr != ReadResult::ok) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't read initial parameters and attributes from attri.conf\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Open %s successfully\n", g_paths.attri_conf);
    LOG(LVL_DEBUG, LOG_M_SESSION, "attr_conf_num = %d\n", count);
    for (size_t i = 0; i < recs.size(); i++) {
        if (strcmp(recs[i].name, name) == 0) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Parameter: %s is in attri.conf\n", name);
            return static_cast<int>(i);
        }
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Parameter: %s is not in attri.conf\n", name);
    return -2;
}

void attr_mark_stale(const char *name)
{
    if (name && !is_stale(name))
        stale_names.emplace_back(name);
}

void attr_forget_stale()
{
    stale_names.clear();
}

int attr_stale_count()
{
    return static_cast<int>(stale_names.size());
}

int del_attri_conf(const char *path, tr_obj *instance)
{
    (void)instance;
    if (!path)
        return -1;
    LOG(LVL_DEBUG, LOG_M_SESSION, "delete object path is :%s\n", path);
    std::vector<TR_param_attr> recs;
    int32_t count = 0;
    if (read_file_records(recs, count, false) != ReadResult::ok) {
        LOG(LVL_ERR, LOG_M_SESSION, "doesn't have enough memory foe malloc!\n");
        recs.clear();
    }
    std::vector<TR_param_attr> keep;
    keep.reserve(recs.size());
    for (const TR_param_attr &r : recs) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "sub_path:%s\n", r.name);
        if (!strstr(r.name, path))
            keep.push_back(r);
    }
    if (keep.size() == recs.size()) {
        LOG(LVL_DEBUG, LOG_M_SESSION,
            "doesn't have any this object parameter ,so doesn't need delete any path in attr.conf!\n");
        return 0;
    }
    for (const TR_param_attr &r : keep)
        LOG(LVL_NOTICE, LOG_M_SESSION, "after delete attribute path :%s\n", r.name);
    if (write_records(keep) != 0)
        return -1;
    // The store copy is refreshed here too: a store copy still naming the
    // deleted instance's parameters would fail the next start-up if the
    // device restored attri.conf from it.
    mirror_to_store();
    return 0;
}
