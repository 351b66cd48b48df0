// torvo-dump: lists the items of the configuration store, or dumps one item
// as hex. Usage: torvo-dump [-d dir] [id]   (id in hex, e.g. 300100)
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "torvo.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: torvo-dump [-d store-dir] [item-id-hex]\n");
    return 2;
}

bool parse_id(const char *text, unsigned &id)
{
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 16);
    if (!*text || *end || v > 0xffffffffUL)
        return false;
    id = static_cast<unsigned>(v);
    return true;
}

int list_items()
{
    std::string dir = torvo_dir();
    DIR *d = opendir(dir.c_str());
    if (!d) {
        fprintf(stderr, "torvo-dump: cannot open %s\n", dir.c_str());
        return 1;
    }
    std::vector<std::pair<unsigned, long>> items;
    while (struct dirent *e = readdir(d)) {
        unsigned id;
        if (strncmp(e->d_name, "item-", 5) != 0 || !parse_id(e->d_name + 5, id))
            continue;
        struct stat st;
        std::string path = dir + "/" + e->d_name;
        if (stat(path.c_str(), &st) == 0)
            items.emplace_back(id, static_cast<long>(st.st_size));
    }
    closedir(d);
    std::sort(items.begin(), items.end());
    for (const auto &it : items)
        printf("0x%08x %ld\n", it.first, it.second);
    return 0;
}

int dump_item(unsigned id)
{
    int h = open_torvo(0, 0);
    if (h < 0) {
        fprintf(stderr, "torvo-dump: cannot open the store at %s\n", torvo_dir());
        return 1;
    }
    int len = read_torvo(h, id, nullptr, 0);
    if (len < 0) {
        close_torvo(h);
        fprintf(stderr, "torvo-dump: no item 0x%08x\n", id);
        return 1;
    }
    std::vector<unsigned char> buf(static_cast<size_t>(len) + 1);
    int got = read_torvo(h, id, buf.data(), len);
    close_torvo(h);
    if (got != len) {
        fprintf(stderr, "torvo-dump: item 0x%08x changed while read\n", id);
        return 1;
    }
    for (int off = 0; off < len; off += 16) {
        printf("%08x ", off);
        for (int i = 0; i < 16; ++i) {
            if (off + i < len)
                printf(" %02x", buf[off + i]);
            else
                printf("   ");
        }
        printf("  |");
        for (int i = 0; i < 16 && off + i < len; ++i)
            putchar(isprint(buf[off + i]) ? buf[off + i] : '.');
        printf("|\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "d:h")) != -1) {
        if (c == 'd')
            setenv("TORVO_DIR", optarg, 1);
        else
            return usage();
    }
    if (optind == argc)
        return list_items();
    unsigned id;
    if (optind + 1 != argc || !parse_id(argv[optind], id))
        return usage();
    return dump_item(id);
}
