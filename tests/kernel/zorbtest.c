/*
 * zorbtest: runs inside the test guest against the loaded zorbdev module.
 * Real kernel memory stands in for the register block: the base is moved
 * onto kernel variables found in /proc/kallsyms and the results are checked
 * through /proc and the kernel log (/dev/kmsg).
 *
 *   zorbtest MAJOR MODULE.ko TWIN.ko   run the checks (module loaded, /dev/zorb0 made)
 *   zorbtest --as-nobody PROG ARGS...  run PROG as user nobody (no capabilities)
 *   zorbtest --compat                  checks for a 32-bit build (compat ioctl path)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define DEV "/dev/zorb0"
#define NOBODY 65534

#define CMD_READ 0x6b01u
#define CMD_WRITE 0x6b02u
#define CMD_READ_USER 0x6b03u
#define CMD_SHOW_BASE 0x6b0cu
#define CMD_SET_BASE 0x6b0du
#define CMD_WIRELESS 0x6b0eu
#define CMD_SYSTEM 0x6b0fu

#define LEVEL_WARNING 4
#define LEVEL_INFO 6
#define ANY_LEVEL (-1)

static int passed, failed;

static void check(int ok, const char *fmt, ...)
{
    va_list ap;

    printf("%s %d - ", ok ? "ok" : "not ok", passed + failed + 1);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
    if (ok)
        passed++;
    else
        failed++;
}

/* ---- kernel log ------------------------------------------------------ */

#define MAX_RECORDS 64
struct kmsg_record {
    int level;
    char text[512];
};

static int kmsg_fd = -1;

/* Forget everything logged so far: later reads see only new records. */
static void kmsg_mark(void)
{
    if (lseek(kmsg_fd, 0, SEEK_END) < 0) {
        perror("zorbtest: lseek /dev/kmsg");
        exit(2);
    }
}

/* Reads the records logged since the last mark (printk stores synchronously). */
static int kmsg_new(struct kmsg_record *recs, int max)
{
    char buf[2048];
    int n = 0;

    for (;;) {
        ssize_t len = read(kmsg_fd, buf, sizeof buf - 1);
        char *semi, *nl;

        if (len < 0 && errno == EPIPE)
            continue;
        if (len <= 0)
            break;
        buf[len] = '\0';
        semi = strchr(buf, ';');
        if (semi == NULL || n == max)
            continue;
        nl = strchr(semi + 1, '\n');
        if (nl != NULL)
            *nl = '\0';
        recs[n].level = atoi(buf) & 7;
        snprintf(recs[n].text, sizeof recs[n].text, "%s", semi + 1);
        n++;
    }
    kmsg_mark();
    return n;
}

/* True when one of the new records is exactly `text` at `level`. */
static int log_has(const struct kmsg_record *recs, int n, const char *text,
                   int level)
{
    for (int i = 0; i < n; i++)
        if (strcmp(recs[i].text, text) == 0 &&
            (level == ANY_LEVEL || recs[i].level == level))
            return 1;
    return 0;
}

/* True when none of the new records looks like one of the module's lines. */
static int log_quiet(const struct kmsg_record *recs, int n)
{
    static const char *const prefixes[] = {"0x", "write offset", "current register",
                                           "switch register", "zorb", "ps: "};
    for (int i = 0; i < n; i++)
        for (size_t p = 0; p < sizeof prefixes / sizeof prefixes[0]; p++)
            if (strncmp(recs[i].text, prefixes[p], strlen(prefixes[p])) == 0) {
                printf("# unexpected log line: %s\n", recs[i].text);
                return 0;
            }
    return 1;
}

/* Issues one command and checks its result and the one log line it must print. */
static void cmd_logs(int fd, unsigned long cmd, unsigned long arg,
                     const char *expect, int level, const char *what)
{
    struct kmsg_record recs[MAX_RECORDS];
    int rc, n;

    kmsg_mark();
    rc = ioctl(fd, cmd, arg);
    n = kmsg_new(recs, MAX_RECORDS);
    check(rc == 0 && log_has(recs, n, expect, level), "%s: returns 0, logs \"%s\"",
          what, expect);
    if (rc != 0)
        printf("# ioctl: %s\n", strerror(errno));
}

/* Issues one command that must fail with `err` and print none of the module's lines. */
static void cmd_refused(int fd, unsigned long cmd, unsigned long arg, int err,
                        const char *what)
{
    struct kmsg_record recs[MAX_RECORDS];
    int rc, e, n;

    kmsg_mark();
    rc = ioctl(fd, cmd, arg);
    e = errno;
    n = kmsg_new(recs, MAX_RECORDS);
    check(rc == -1 && e == err && log_quiet(recs, n), "%s: fails with %s, logs nothing",
          what, strerror(err));
    if (rc != -1 || e != err)
        printf("# got rc=%d errno=%s\n", rc, strerror(e));
}

static void expect_base(int fd, unsigned long base, const char *what)
{
    char line[128];

    snprintf(line, sizeof line, "current register base addr is 0x%08lx", base);
    cmd_logs(fd, CMD_SHOW_BASE, 0, line, LEVEL_INFO, what);
}

/* ---- helpers --------------------------------------------------------- */

static unsigned long kallsyms_addr(const char *name)
{
    FILE *f = fopen("/proc/kallsyms", "r");
    char line[512], sym[256], type;
    unsigned long addr, found = 0;

    if (f == NULL)
        return 0;
    while (fgets(line, sizeof line, f) != NULL)
        if (sscanf(line, "%lx %c %255s", &addr, &type, sym) == 3 &&
            strcmp(sym, name) == 0) {
            found = addr;
            break;
        }
    fclose(f);
    return found;
}

static int read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    ssize_t n;

    if (fd < 0)
        return -1;
    n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return (int)n;
}

static long proc_int(const char *path)
{
    char buf[64];

    return read_file(path, buf, sizeof buf) > 0 ? strtol(buf, NULL, 10) : -1;
}

static int has_device_line(int major)
{
    char buf[8192], want[32];

    snprintf(want, sizeof want, "\n%3d zorb0\n", major);
    return read_file("/proc/devices", buf, sizeof buf) > 0 && strstr(buf, want) != NULL;
}

static int read_user(int fd, unsigned int offset, unsigned int *value)
{
    unsigned int word = offset;

    if (ioctl(fd, CMD_READ_USER, &word) != 0)
        return -1;
    *value = word;
    return 0;
}

/* Runs fn in a child process and returns its exit status (or -1). */
static int in_child(int (*fn)(void))
{
    int status;
    pid_t pid = fork();

    if (pid == 0)
        _exit(fn());
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

static int become_nobody(void)
{
    return setgroups(0, NULL) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0 ? 0 : -1;
}

/* Exit code 0 when open() is refused with EPERM, 1 when it succeeds, 2 otherwise. */
static int open_result(void)
{
    int fd = open(DEV, O_RDWR);

    if (fd >= 0) {
        close(fd);
        return 1;
    }
    if (errno != EPERM)
        printf("# open as unprivileged: %s\n", strerror(errno));
    return errno == EPERM ? 0 : 2;
}

static int open_as_nobody(void)
{
    return become_nobody() == 0 ? open_result() : 3;
}

/* Stays root but gives up CAP_SYS_RAWIO alone. */
static int open_without_rawio(void)
{
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];

    if (syscall(SYS_capget, &hdr, data) != 0)
        return 3;
    data[CAP_SYS_RAWIO / 32].effective &= ~(1u << (CAP_SYS_RAWIO % 32));
    data[CAP_SYS_RAWIO / 32].permitted &= ~(1u << (CAP_SYS_RAWIO % 32));
    if (syscall(SYS_capset, &hdr, data) != 0)
        return 3;
    return open_result();
}

static int load_module(const char *path, const char *params)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC), rc, e;

    if (fd < 0)
        return -1;
    rc = (int)syscall(SYS_finit_module, fd, params, 0);
    e = errno;
    close(fd);
    errno = e;
    return rc;
}

/* ---- the checks ------------------------------------------------------ */

static void check_banner(int fd, unsigned long banner)
{
    char version[1024], line[64];
    unsigned long base = banner & ~3ul;
    unsigned int shift = (unsigned int)(banner - base);
    unsigned char got[1024 + 8];
    unsigned int words[4] = {0};
    int len = read_file("/proc/version", version, sizeof version), ok = 1;

    check(len > 0, "/proc/version readable");
    if (len <= 0)
        return;

    snprintf(line, sizeof line, "switch register base addr to 0x%08lx", base);
    check(strlen(line) == strlen("switch register base addr to 0x") + 16,
          "a 64-bit base is printed in full (%s)", line);
    cmd_logs(fd, CMD_SET_BASE, base, line, LEVEL_INFO, "0x6b0d onto linux_banner");
    expect_base(fd, base, "0x6b0c shows the new base");

    /* 0x6b03 word by word over the banner, its NUL included. */
    for (unsigned int off = 0; off < shift + (unsigned int)len + 1 && ok; off += 4) {
        unsigned int w;

        if (read_user(fd, off, &w) != 0) {
            printf("# 0x6b03 at 0x%x: %s\n", off, strerror(errno));
            ok = 0;
            break;
        }
        memcpy(got + off, &w, 4);
        if (off / 4 < 4)
            words[off / 4] = w;
    }
    check(ok && memcmp(got + shift, version, (size_t)len + 1) == 0,
          "0x6b03 reads the kernel banner equal to /proc/version (%d bytes)", len);

    for (unsigned int i = 0; i < 4; i += 3) {
        char expect[32], what[64];

        snprintf(expect, sizeof expect, "0x%x", words[i]);
        snprintf(what, sizeof what, "0x6b01 at offset 0x%x", i * 4);
        cmd_logs(fd, CMD_READ, i * 4, expect, LEVEL_INFO, what);
    }
}

static void check_bad_reads(int fd)
{
    unsigned int word = 2;
    unsigned int *ro;

    cmd_refused(fd, CMD_READ, 2, EINVAL, "0x6b01 at unaligned offset 2");
    cmd_refused(fd, CMD_READ, (unsigned long)UINT_MAX + 1, EINVAL, "0x6b01 at offset beyond 32 bits");
    cmd_refused(fd, CMD_READ_USER, (unsigned long)&word, EINVAL,
                "0x6b03 at unaligned offset 2");
    check(word == 2, "0x6b03 refused leaves the user word as it was");
    cmd_refused(fd, CMD_READ_USER, 16, EFAULT, "0x6b03 with a bad user pointer");

    /* Readable but not writable: the offset is fetched, the store fails. */
    ro = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ro == MAP_FAILED || mprotect(ro, 4096, PROT_READ) != 0) {
        check(0, "read-only buffer set up");
        return;
    }
    cmd_refused(fd, CMD_READ_USER, (unsigned long)ro, EFAULT,
                "0x6b03 into a read-only user word");
    munmap(ro, 4096);
}

static void check_writes(int fd, unsigned long target)
{
    const char *knob = "/proc/sys/kernel/dmesg_restrict";
    long orig = proc_int(knob);
    unsigned int now;
    char expect[64];

    check(orig == 0 || orig == 1, "%s readable (%ld)", knob, orig);
    check(target % 4 == 0, "dmesg_restrict is 4-byte aligned");
    if (orig < 0 || target % 4 != 0)
        return;

    /* The example of the interface: offset 0x10 in the high half, value 5. */
    snprintf(expect, sizeof expect, "switch register base addr to 0x%08lx", target - 0x10);
    cmd_logs(fd, CMD_SET_BASE, target - 0x10, expect, LEVEL_INFO, "0x6b0d below dmesg_restrict");
    check(read_user(fd, 0x10, &now) == 0 && now == (unsigned int)orig,
          "0x6b03 at 0x10 reads the current value %ld", orig);
    cmd_logs(fd, (0x10u << 16) | CMD_WRITE, 5, "write offset 0x10, value 0x5", LEVEL_INFO,
             "0x00106b02 with 5");
    check(proc_int(knob) == 5, "%s now reads 5", knob);

    cmd_refused(fd, (0x12u << 16) | CMD_WRITE, 7, EINVAL, "write at unaligned offset 0x12");
    check(proc_int(knob) == 5, "refused write touched nothing (still 5)");

    /* Put the original value back through offset 0 of a base on the variable. */
    snprintf(expect, sizeof expect, "switch register base addr to 0x%08lx", target);
    cmd_logs(fd, CMD_SET_BASE, target, expect, LEVEL_INFO, "0x6b0d onto dmesg_restrict");
    snprintf(expect, sizeof expect, "write offset 0x0, value 0x%lx", orig);
    cmd_logs(fd, CMD_WRITE, (unsigned long)orig, expect, LEVEL_INFO, "0x6b02 restores it");
    check(proc_int(knob) == orig, "%s reads %ld again", knob, orig);

    /* An unaligned base makes every access unaligned: refused as well. */
    snprintf(expect, sizeof expect, "switch register base addr to 0x%08lx", target + 1);
    cmd_logs(fd, CMD_SET_BASE, target + 1, expect, LEVEL_INFO, "0x6b0d to an odd address");
    cmd_refused(fd, CMD_WRITE, 1, EINVAL, "write through an unaligned base");
    check(proc_int(knob) == orig, "nothing written through the unaligned base");
}

static void check_fixed_bases(int fd)
{
    cmd_logs(fd, CMD_WIRELESS, 0, "switch register base addr to wireless register 0xb0180000",
             LEVEL_INFO, "0x6b0e");
    expect_base(fd, 0xb0180000ul, "0x6b0c after 0x6b0e");
    cmd_logs(fd, CMD_SYSTEM, 0, "switch register base addr to system register 0xb0000000",
             LEVEL_INFO, "0x6b0f");
    expect_base(fd, 0xb0000000ul, "0x6b0c after 0x6b0f");

    static const unsigned long unknown[] = {0x6b00, 0x6b04, 0x6b10, 0x16b01, 0x1234};
    for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; i++) {
        struct kmsg_record recs[MAX_RECORDS];
        int rc, n;

        kmsg_mark();
        rc = ioctl(fd, unknown[i], 0x10ul);
        n = kmsg_new(recs, MAX_RECORDS);
        check(rc == 0 && log_quiet(recs, n), "unknown command 0x%lx: returns 0, logs nothing",
              unknown[i]);
    }
    expect_base(fd, 0xb0000000ul, "unknown commands left the base alone");
}

static void check_sharing(int *fd, unsigned long somewhere)
{
    char expect[96];
    int other;

    snprintf(expect, sizeof expect, "switch register base addr to 0x%08lx", somewhere);
    cmd_logs(*fd, CMD_SET_BASE, somewhere, expect, LEVEL_INFO, "0x6b0d before reopening");
    other = open(DEV, O_RDWR);
    check(other >= 0, "second open file");
    if (other >= 0) {
        expect_base(other, somewhere, "the base is shared with another open file");
        close(*fd);
        *fd = other;
    }
    close(*fd);
    *fd = open(DEV, O_RDWR);
    check(*fd >= 0, "reopened");
    expect_base(*fd, somewhere, "the base persists across close and open");
}

static void check_permissions(void)
{
    struct stat st;

    check(stat(DEV, &st) == 0 && (st.st_mode & 0006) == 0006,
          DEV " is world read-writable, so only the capability check can refuse");
    check(in_child(open_as_nobody) == 0, "open as user nobody fails with EPERM");
    check(in_child(open_without_rawio) == 0, "open as root without CAP_SYS_RAWIO fails with EPERM");
}

static void check_modules(int *fd, int major, const char *module, const char *twin,
                          unsigned long somewhere)
{
    struct kmsg_record recs[MAX_RECORDS];
    char params[64], line[64];
    int rc, e, n;

    /* A second copy of the module asking for the major that is taken. */
    snprintf(params, sizeof params, "zorb_major=%d", major);
    snprintf(line, sizeof line, "ps: can't get major %d", major);
    kmsg_mark();
    rc = load_module(twin, params);
    e = errno;
    n = kmsg_new(recs, MAX_RECORDS);
    check(rc == -1 && e == EBUSY, "second copy on major %d refused with EBUSY (%s)", major,
          rc == 0 ? "loaded" : strerror(e));
    check(log_has(recs, n, line, LEVEL_WARNING), "warning-level line \"%s\"", line);

    check(access("/sys/module/zorbdev/parameters/zorb_major", F_OK) != 0,
          "zorb_major is not visible in sysfs");

    /* Unload and load again on the same, explicit major: the base resets. */
    snprintf(line, sizeof line, "switch register base addr to 0x%08lx", somewhere);
    cmd_logs(*fd, CMD_SET_BASE, somewhere, line, LEVEL_INFO, "0x6b0d before reload");
    close(*fd);
    kmsg_mark();
    rc = (int)syscall(SYS_delete_module, "zorbdev", O_NONBLOCK);
    n = kmsg_new(recs, MAX_RECORDS);
    check(rc == 0 && log_has(recs, n, "zorb_exit", LEVEL_INFO), "unload logs \"zorb_exit\"");
    check(!has_device_line(major), "zorb0 gone from /proc/devices");
    *fd = open(DEV, O_RDWR);
    check(*fd < 0 && errno == ENXIO, "open without the module fails with ENXIO");

    snprintf(line, sizeof line, "zorb_major = %d", major);
    kmsg_mark();
    rc = load_module(module, params);
    e = errno;
    n = kmsg_new(recs, MAX_RECORDS);
    check(rc == 0 && log_has(recs, n, line, LEVEL_INFO), "reload with %s logs \"%s\" (%s)",
          params, line, rc == 0 ? "loaded" : strerror(e));
    check(has_device_line(major), "zorb0 registered again on %d", major);
    *fd = open(DEV, O_RDWR);
    check(*fd >= 0, "open after reload");
    if (*fd >= 0)
        expect_base(*fd, 0xb0180000ul, "the base is back to 0xb0180000 after reload");
}

static int run_checks(int major, const char *module, const char *twin)
{
    unsigned long banner, restrict_addr;
    int fd;

    kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (kmsg_fd < 0) {
        perror("zorbtest: /dev/kmsg");
        return 2;
    }
    check(proc_int("/proc/sys/kernel/kptr_restrict") == 0, "kptr_restrict is 0");
    banner = kallsyms_addr("linux_banner");
    restrict_addr = kallsyms_addr("dmesg_restrict");
    check(banner != 0 && restrict_addr != 0,
          "kallsyms shows linux_banner (0x%lx) and dmesg_restrict (0x%lx)", banner,
          restrict_addr);
    check(has_device_line(major), "/proc/devices lists \"%d zorb0\"", major);
    fd = open(DEV, O_RDWR);
    check(fd >= 0, "root opens " DEV);
    if (fd < 0 || banner == 0 || restrict_addr == 0)
        return 1;

    expect_base(fd, 0xb0180000ul, "the base starts at the wireless block");
    check_banner(fd, banner);
    check_bad_reads(fd);
    check_writes(fd, restrict_addr);
    check_fixed_bases(fd);
    check_sharing(&fd, banner & ~3ul);
    check_permissions();
    check_modules(&fd, major, module, twin, banner & ~3ul);
    if (fd >= 0)
        close(fd);

    printf("zorbtest: %d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}

/*
 * Built with -m32: the commands reach the module through its compat entry.
 * A 32-bit caller cannot name a kernel address, so only commands that touch
 * no register, or are refused before touching one, are run here.
 */
static int run_compat_checks(void)
{
    unsigned int word = 6;
    int fd;

    kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    fd = open(DEV, O_RDWR);
    check(kmsg_fd >= 0 && fd >= 0, "32-bit: open " DEV " and /dev/kmsg");
    if (kmsg_fd < 0 || fd < 0)
        return 1;
    check(sizeof(long) == 4, "32-bit: built as a 32-bit program");
    /* The argument is widened without sign extension. */
    cmd_logs(fd, CMD_SET_BASE, 0xb0000000ul, "switch register base addr to 0xb0000000",
             LEVEL_INFO, "32-bit: 0x6b0d with 0xb0000000");
    expect_base(fd, 0xb0000000ul, "32-bit: 0x6b0c");
    cmd_logs(fd, CMD_WIRELESS, 0, "switch register base addr to wireless register 0xb0180000",
             LEVEL_INFO, "32-bit: 0x6b0e");
    cmd_refused(fd, CMD_READ, 6, EINVAL, "32-bit: 0x6b01 at unaligned offset 6");
    cmd_refused(fd, CMD_READ_USER, (unsigned long)&word, EINVAL,
                "32-bit: 0x6b03 at unaligned offset 6");
    cmd_refused(fd, CMD_READ_USER, 16, EFAULT, "32-bit: 0x6b03 with a bad user pointer");
    cmd_refused(fd, (0x12u << 16) | CMD_WRITE, 1, EINVAL, "32-bit: write at unaligned offset");
    check(ioctl(fd, 0x6b04ul, 0ul) == 0, "32-bit: unknown command returns 0");
    close(fd);
    printf("zorbtest32: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc >= 3 && strcmp(argv[1], "--as-nobody") == 0) {
        if (become_nobody() != 0) {
            perror("zorbtest: drop to nobody");
            return 126;
        }
        execv(argv[2], argv + 2);
        perror("zorbtest: exec");
        return 127;
    }
    if (argc == 2 && strcmp(argv[1], "--compat") == 0)
        return run_compat_checks();
    if (argc != 4 || sizeof(long) != 8) {
        fprintf(stderr, "usage: zorbtest MAJOR MODULE.ko TWIN.ko\n"
                        "       zorbtest --as-nobody PROG [ARGS...]\n"
                        "       zorbtest --compat   (32-bit build)\n");
        return 2;
    }
    return run_checks(atoi(argv[1]), argv[2], argv[3]);
}
