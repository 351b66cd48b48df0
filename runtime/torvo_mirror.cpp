// Copies of the agent's state files in the configuration store. The results
// of the store calls are deliberately not looked at: the files in the
// configuration directory remain the agent's own record.
#include "runtime/torvo_mirror.h"

#include <cstdint>
#include <string>

#include "runtime/atomic_file.h"
#include "torvo.h"

namespace {

constexpr size_t MIRROR_FILE_MAX = 16 * 1024 * 1024; // far beyond any state file

// One store handle for the duration of one mirroring.
class StoreHandle {
public:
    StoreHandle() : h_(open_torvo(0, 0)) {}
    ~StoreHandle() { close_torvo(h_); }
    StoreHandle(const StoreHandle &) = delete;
    StoreHandle &operator=(const StoreHandle &) = delete;
    int get() const { return h_; }

private:
    int h_;
};

void write_chunks(int h, unsigned base, const unsigned char *p, size_t len)
{
    unsigned id = base;
    while (len > 0) {
        size_t n = len < TORVO_CHUNK_SIZE ? len : TORVO_CHUNK_SIZE;
        write_torvo(h, id, p, static_cast<int>(n), 0);
        p += n;
        len -= n;
        ++id;
    }
    // Clearing the next item marks the end, so a longer older copy is cut here.
    write_torvo(h, id, nullptr, 0, TORVO_FLAG_CLEAR);
}

} // namespace

void torvo_mirror_bytes(unsigned base, const void *data, size_t len)
{
    StoreHandle h;
    write_chunks(h.get(), base, static_cast<const unsigned char *>(data), data ? len : 0);
}

int torvo_mirror_file(const char *path, unsigned base)
{
    std::string bytes;
    if (read_file_all(path, bytes, MIRROR_FILE_MAX) < 0)
        return -1;
    torvo_mirror_bytes(base, bytes.data(), bytes.size());
    return 0;
}

void torvo_write_item(unsigned id, const void *data, size_t len)
{
    StoreHandle h;
    write_torvo(h.get(), id, data, static_cast<int>(len), 0);
}

void torvo_write_fr_flag(int flag)
{
    int32_t v = flag;
    torvo_write_item(TORVO_ID_FR_FLAG, &v, sizeof v);
}

void torvo_clear_dl()
{
    StoreHandle h;
    write_torvo(h.get(), TORVO_ID_DL_BASE, nullptr, 0, TORVO_FLAG_CLEAR);
    write_torvo(h.get(), TORVO_ID_DL_BASE + 1, nullptr, 0, TORVO_FLAG_CLEAR);
}
