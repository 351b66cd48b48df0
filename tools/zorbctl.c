/*
 * zorbctl: command-line access to the zorb0 register device for the
 * gateway's scripts: read or write one 32-bit register, show or move the base.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Command words of the device (fixed by its interface). */
#define ZORB_CMD_WRITE 0x6b02u /* low half; high half is the byte offset */
#define ZORB_CMD_READ_USER 0x6b03u
#define ZORB_CMD_SHOW_BASE 0x6b0cu
#define ZORB_CMD_SET_BASE 0x6b0du
#define ZORB_CMD_WIRELESS_BASE 0x6b0eu
#define ZORB_CMD_SYSTEM_BASE 0x6b0fu

#define ZORB_WRITE_MAX_OFFSET 0xfffful
#define DEFAULT_DEVICE "/dev/zorb0"

static const char *progname = "zorbctl";

static void usage(FILE *out)
{
    fprintf(out,
            "usage: %s [-d DEVICE] read OFFSET\n"
            "       %s [-d DEVICE] write OFFSET VALUE\n"
            "       %s [-d DEVICE] base\n"
            "       %s [-d DEVICE] base ADDRESS|wireless|system\n"
            "\n"
            "Reads or writes the 32-bit register at OFFSET bytes from the current\n"
            "register base of the zorbdev device (default " DEFAULT_DEVICE "), or shows\n"
            "or moves that base. Numbers are decimal, 0x hex or 0 octal; offsets\n"
            "are multiples of 4, at most 0xffff for a write. A read prints the\n"
            "value as 0x%%08x. Needs CAP_SYS_RAWIO (normally root).\n",
            progname, progname, progname, progname);
}

/* Parses a whole argument as an unsigned number no larger than max. */
static int parse_number(const char *text, unsigned long max, const char *what,
                        unsigned long *out)
{
    char *end = NULL;
    unsigned long v;

    if (text[0] == '\0' || text[0] == '-' || text[0] == '+') {
        fprintf(stderr, "%s: invalid %s '%s'\n", progname, what, text);
        return -1;
    }
    errno = 0;
    v = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0') {
        fprintf(stderr, "%s: invalid %s '%s'\n", progname, what, text);
        return -1;
    }
    if (v > max) {
        fprintf(stderr, "%s: %s '%s' is larger than 0x%lx\n", progname, what,
                text, max);
        return -1;
    }
    *out = v;
    return 0;
}

static int parse_offset(const char *text, unsigned long max, unsigned long *out)
{
    if (parse_number(text, max, "offset", out) != 0)
        return -1;
    if (*out % 4 != 0) {
        fprintf(stderr, "%s: offset 0x%lx is not a multiple of 4\n", progname,
                *out);
        return -1;
    }
    return 0;
}

static int open_device(const char *path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);

    if (fd >= 0)
        return fd;
    switch (errno) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        fprintf(stderr,
                "%s: %s: zorbdev module not loaded or device node missing "
                "(%s)\n",
                progname, path, strerror(errno));
        break;
    case EPERM:
    case EACCES:
        fprintf(stderr,
                "%s: %s: permission denied: register access needs "
                "CAP_SYS_RAWIO (run as root) (%s)\n",
                progname, path, strerror(errno));
        break;
    default:
        fprintf(stderr, "%s: %s: cannot open: %s\n", progname, path,
                strerror(errno));
        break;
    }
    return -1;
}

static int do_ioctl(int fd, unsigned long cmd, unsigned long arg)
{
    if (ioctl(fd, cmd, arg) == 0)
        return 0;
    if (errno == EINVAL)
        fprintf(stderr,
                "%s: refused by the device: register address not 4-byte "
                "aligned (check the base)\n",
                progname);
    else
        fprintf(stderr, "%s: ioctl 0x%lx failed: %s\n", progname, cmd,
                strerror(errno));
    return -1;
}

/*
 * The device reports its base only in the kernel log, so the show command
 * issues the request and picks the answer out of /dev/kmsg.
 */
static int show_base(int fd)
{
    static const char prefix[] = "current register base addr is ";
    char rec[2048];
    int kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (kmsg < 0) {
        fprintf(stderr, "%s: /dev/kmsg: %s\n", progname, strerror(errno));
        return -1;
    }
    if (lseek(kmsg, 0, SEEK_END) < 0) {
        fprintf(stderr, "%s: /dev/kmsg: %s\n", progname, strerror(errno));
        close(kmsg);
        return -1;
    }
    if (do_ioctl(fd, ZORB_CMD_SHOW_BASE, 0) != 0) {
        close(kmsg);
        return -1;
    }
    for (;;) {
        ssize_t n = read(kmsg, rec, sizeof rec - 1);
        char *msg, *nl;

        if (n < 0 && errno == EPIPE)
            continue; /* older records were overwritten; keep reading */
        if (n <= 0)
            break;
        rec[n] = '\0';
        msg = strchr(rec, ';');
        if (msg == NULL)
            continue;
        msg++;
        nl = strchr(msg, '\n');
        if (nl != NULL)
            *nl = '\0';
        if (strncmp(msg, prefix, sizeof prefix - 1) == 0) {
            printf("%s\n", msg + sizeof prefix - 1);
            close(kmsg);
            return 0;
        }
    }
    close(kmsg);
    fprintf(stderr, "%s: the device did not report its base in the kernel log\n",
            progname);
    return -1;
}

enum action { ACT_READ, ACT_WRITE, ACT_SHOW_BASE, ACT_COMMAND };

struct request {
    enum action action;
    unsigned long cmd; /* ACT_WRITE, ACT_COMMAND */
    unsigned long arg; /* ACT_READ: offset; others: ioctl argument */
};

/* Turns the words of the command line into one device request. */
static int parse_request(int argc, char **argv, struct request *req)
{
    const char *op = argv[0];
    unsigned long off, val;

    if (strcmp(op, "read") == 0 && argc == 2) {
        if (parse_offset(argv[1], 0xfffffffful, &off) != 0)
            return -1;
        req->action = ACT_READ;
        req->arg = off;
        return 0;
    }
    if (strcmp(op, "write") == 0 && argc == 3) {
        if (parse_offset(argv[1], ZORB_WRITE_MAX_OFFSET, &off) != 0 ||
            parse_number(argv[2], 0xfffffffful, "value", &val) != 0)
            return -1;
        req->action = ACT_WRITE;
        req->cmd = (off << 16) | ZORB_CMD_WRITE;
        req->arg = val;
        return 0;
    }
    if (strcmp(op, "base") == 0 && argc == 1) {
        req->action = ACT_SHOW_BASE;
        return 0;
    }
    if (strcmp(op, "base") == 0 && argc == 2) {
        req->action = ACT_COMMAND;
        req->arg = 0;
        if (strcmp(argv[1], "wireless") == 0) {
            req->cmd = ZORB_CMD_WIRELESS_BASE;
            return 0;
        }
        if (strcmp(argv[1], "system") == 0) {
            req->cmd = ZORB_CMD_SYSTEM_BASE;
            return 0;
        }
        if (parse_number(argv[1], (unsigned long)-1, "address", &val) != 0)
            return -1;
        if (val % 4 != 0) {
            fprintf(stderr, "%s: address 0x%lx is not a multiple of 4\n",
                    progname, val);
            return -1;
        }
        req->cmd = ZORB_CMD_SET_BASE;
        req->arg = val;
        return 0;
    }
    usage(stderr);
    return -1;
}

static int execute(int fd, const struct request *req)
{
    unsigned int word;

    switch (req->action) {
    case ACT_READ:
        word = (unsigned int)req->arg;
        if (do_ioctl(fd, ZORB_CMD_READ_USER, (unsigned long)&word) != 0)
            return -1;
        printf("0x%08x\n", word);
        return 0;
    case ACT_SHOW_BASE:
        return show_base(fd);
    case ACT_WRITE:
    case ACT_COMMAND:
        return do_ioctl(fd, req->cmd, req->arg);
    }
    return -1;
}

int main(int argc, char **argv)
{
    const char *device = DEFAULT_DEVICE;
    struct request req;
    int first = 1, fd, rc;

    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 ||
                      strcmp(argv[1], "--help") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "-d") == 0) {
        device = argv[2];
        first = 3;
    }
    if (first >= argc) {
        usage(stderr);
        return 2;
    }
    /* Bad words are reported before the device is touched. */
    if (parse_request(argc - first, argv + first, &req) != 0)
        return 2;
    fd = open_device(device);
    if (fd < 0)
        return 1;
    rc = execute(fd, &req);
    close(fd);
    return rc == 0 ? 0 : 1;
}
