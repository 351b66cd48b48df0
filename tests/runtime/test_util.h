// Small helpers shared by the runtime tests: a temporary directory that
// removes itself, whole-file reads and writes, and a device library with a
// log for the device-call tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "datamodel/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/cwmpt.XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // The directory with a trailing slash, as cwmpd wants it.
    std::string slashed() const { return path_ + "/"; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
    std::string path_;
};

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string read_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline void write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

inline long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Number of entries in a directory, "." and ".." not counted.
inline int count_entries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            ++n;
    closedir(d);
    return n;
}

// Points dev_lib_path at `library` through a link named `link_name` in dir
// (the path field holds 49 characters, a build tree's path may not fit) and
// sends the log to dir/cpe.log at debug level. Returns the link's path, or
// an empty text when the link or the log could not be made.
inline std::string use_library_and_log(const TempDir &dir, const char *link_name, const char *library)
{
    std::string link = dir.file(link_name);
    if (symlink(library, link.c_str()) != 0 || !copy_text(dev_lib_path, link.c_str()))
        return "";
    copy_text(g_paths.log_file, dir.file("cpe.log").c_str());
    copy_text(g_paths.log_file_bak, dir.file("cpe.log.bak").c_str());
    log_settings.out_mode = 1;
    log_settings.level = 4;
    log_settings.module = 0;
    return init_logger() == 0 ? link : "";
}
