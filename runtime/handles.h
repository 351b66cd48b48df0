// Move-only owners for C handles: file descriptors, stdio streams, dlopen
// handles. The owner that opens a handle closes it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <unistd.h>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileClose {
    void operator()(FILE *f) const
    {
        if (f)
            fclose(f);
    }
};
using UniqueFile = std::unique_ptr<FILE, FileClose>;

// Every load and unload of a library by the agent's threads goes through
// this lock. The loader serialises them itself, but with a lock of its own
// that race detectors cannot see: a library's constructors (run by one
// thread's dlopen) and its destructors (run by another thread's last
// dlclose) would look like a race on the library's globals. Recursive: a
// library's constructor or destructor may itself load a library.
inline std::recursive_mutex &loader_mutex()
{
    static std::recursive_mutex m;
    return m;
}

inline void *locked_dlopen(const char *path, int flags)
{
    std::lock_guard<std::recursive_mutex> hold(loader_mutex());
    return dlopen(path, flags);
}

inline int locked_dlclose(void *h)
{
    std::lock_guard<std::recursive_mutex> hold(loader_mutex());
    return dlclose(h);
}

struct DlClose {
    void operator()(void *h) const
    {
        if (h)
            locked_dlclose(h);
    }
};
using DlHandle = std::unique_ptr<void, DlClose>;

// malloc'ed memory handed over by a C interface.
struct FreeDelete {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDelete>;
