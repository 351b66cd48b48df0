// attri.conf: the binary file of parameter attributes the ACS changed
// (host byte order: a 32-bit count, then 332-byte records), mirrored into the
// configuration store after every write.
#pragma once

#include <cstdint>
#include <vector>

constexpr int ATTR_NAME_SIZE = 260;
constexpr int ATTR_ACCESS_SIZE = 68;

struct TR_param_attr {
    char name[ATTR_NAME_SIZE];        // full parameter name, NUL-terminated, zero-filled
    int32_t noti;                     // Notification 0, 1 or 2
    char access_list[ATTR_ACCESS_SIZE];
};
static_assert(sizeof(TR_param_attr) == 332, "attri.conf record layout");

// Modes of read_attr_conf / write_attr_conf.
constexpr int ATTR_MODE_COUNT = 4;   // the count only
constexpr int ATTR_MODE_ALL = 5;     // the count and the records

// Operations of edit_attri_conf.
constexpr int ATTR_OP_ADD = 1;
constexpr int ATTR_OP_DEL = 2;
constexpr int ATTR_OP_CHG = 3;

// First store item of the file's copy in the configuration store, and the
// first item past its region (the transfer state file's copy starts there).
constexpr unsigned int ATTR_STORE_ID = 0x300031;
constexpr unsigned int ATTR_STORE_END = 0x300100;
// Records the store copy can hold: its 4-byte count and the records fill at
// most 206 items of 1024 bytes, so that the clearing call after the last
// chunk still falls inside the region (item 0x3000ff at most).
constexpr int ATTR_STORE_MAX_RECORDS = static_cast<int>(((ATTR_STORE_END - ATTR_STORE_ID - 1) * 1024 - 4) / 332);

// Creates attri.conf (count 0, plus its store copy) when it does not exist. 0 or -1.
int init_attr();

// Mode 4: *count only. Mode 5: *count and *records, a malloc'ed array of
// *count records that the caller frees with free() (nullptr when 0). A count
// that is negative or exceeds the records present fails. 0 or -1.
int read_attr_conf(int mode, int *count, TR_param_attr **records);

// Mode 4: rewrites the count, keeping the records. Mode 5: the count and
// count records. Then refreshes the store copy. 0 or -1.
int write_attr_conf(int mode, int count, const TR_param_attr *records);

// op 1 appends record; op 2 deletes record index; op 3 sets record index's
// Notification and AccessList from record. Store copy after each. 0 or -1.
int edit_attri_conf(int op, const TR_param_attr *record, int index);

// Index of the record named name, -2 when there is none, -1 on error.
int param_in_attri_conf(const char *name);

// C++ form of read_attr_conf(5): 0 or -1.
int read_attr_records(std::vector<TR_param_attr> &out);

// Start-up found a record naming no parameter of the tree (an instance the
// device removed, a model changed by a firmware update). The record stays in
// the file until the next write, which drops it unless the name has come
// back into the tree by then.
void attr_mark_stale(const char *name);
// Forgets every mark (each start-up marks afresh).
void attr_forget_stale();
// Number of names marked stale and not yet dropped (tests).
int attr_stale_count();
