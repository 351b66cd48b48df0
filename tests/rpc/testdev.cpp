// Device library of the RPC unit tests: each function keeps its value in the
// simulated gateway's key/value state (the library is reloaded for every
// call) and a few answer with the special results of a set, so that the
// handlers' reactions can be driven from a test.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/cwmpd/devlib.h"
#include "devsim/state.h"

namespace {

int rc_of(const char *key, int def)
{
    char buf[32];
    if (devsim_get(key, buf, sizeof buf) != 0)
        return def;
    return atoi(buf);
}

int text_param(int op, void *v, const char *key, const char *def, int set_rc)
{
    if (op == DEVLIB_OP_GET)
        return devsim_get_or(key, def, static_cast<char *>(v), DEVLIB_VALUE_SIZE);
    if (devsim_set(key, static_cast<const char *>(v)) != 0)
        return -1;
    return set_rc;
}

int int_param(int op, void *v, const char *key, const char *def, bool is_unsigned)
{
    if (op == DEVLIB_OP_GET) {
        char buf[32];
        if (devsim_get_or(key, def, buf, sizeof buf) != 0)
            return -1;
        if (is_unsigned)
            *static_cast<unsigned *>(v) = static_cast<unsigned>(strtoul(buf, nullptr, 10));
        else
            *static_cast<int *>(v) = static_cast<int>(strtol(buf, nullptr, 10));
        return 0;
    }
    char buf[32];
    if (is_unsigned)
        snprintf(buf, sizeof buf, "%u", *static_cast<unsigned *>(v));
    else
        snprintf(buf, sizeof buf, "%d", *static_cast<int *>(v));
    return devsim_set(key, buf) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int t_str(int op, void *v, void *) { return text_param(op, v, "str", "hello", 0); }
int t_time(int op, void *v, void *) { return text_param(op, v, "time", "2001-01-01T00:00:00", 0); }
int t_b64(int op, void *v, void *) { return text_param(op, v, "b64", "aGk=", 0); }
int t_int(int op, void *v, void *) { return int_param(op, v, "int", "-5", false); }
int t_uint(int op, void *v, void *) { return int_param(op, v, "uint", "4294967295", true); }
int t_bool(int op, void *v, void *) { return int_param(op, v, "bool", "1", false); }
int t_ro(int op, void *v, void *) { return text_param(op, v, "ro", "hw-1", 0); }
int t_secret(int op, void *v, void *) { return text_param(op, v, "secret", "s3cret", 0); }
// Set results driven by the test: 1 reboot, 2 diagnostic, 3 bootstrap, -2 invalid.
int t_special(int op, void *v, void *) { return text_param(op, v, "special", "x", rc_of("special.rc", 0)); }
int t_fail(int, void *, void *) { return -1; }
// Host.{i}.Name: the instance number from the locate vector.
int t_hostname(int op, void *v, void *loc)
{
    if (op != DEVLIB_OP_GET)
        return 0;
    snprintf(static_cast<char *>(v), DEVLIB_VALUE_SIZE, "host%d", static_cast<int *>(loc)[0]);
    return 0;
}
// Host object: add hands out the number in "host.next"; delete journals.
int t_host(int op, void *v, void *loc)
{
    int rc = rc_of("host.rc", 0);
    if (op == 0) {
        int n = rc_of("host.next", 1);
        *static_cast<int *>(v) = n;
        char buf[16];
        snprintf(buf, sizeof buf, "%d", n + 1);
        devsim_set("host.next", buf);
        devsim_journal("add host %d", n);
    } else {
        devsim_journal("delete host %d locate %d", *static_cast<int *>(v), static_cast<int *>(loc)[0]);
    }
    return rc;
}
// Instances of Host.{i}.Port when a test gives it rw 2: the numbers listed
// in "port.inst.<i>" ("3,5"), at most two.
int t_port_inst(int *instances, int *locate)
{
    devsim_journal("ports of %d", locate[0]);
    char key[32], buf[64];
    snprintf(key, sizeof key, "port.inst.%d", locate[0]);
    if (devsim_get_or(key, "", buf, sizeof buf) != 0)
        return -1;
    char *s = buf;
    for (int i = 0; i < 2 && *s; i++) {
        instances[i] = static_cast<int>(strtol(s, &s, 10));
        if (*s != ',')
            break;
        s++;
    }
    return 0;
}
int t_paramkey(int, void *v, void *)
{
    devsim_set("paramkey", static_cast<const char *>(v));
    return rc_of("paramkey.rc", 0);
}
int t_reboot(void) { return devsim_journal("reboot"); }
int t_factory(void) { return devsim_journal("factory reset"); }
int t_diag(void)
{
    devsim_journal("diagnostic");
    return rc_of("diag.rc", 0);
}

} // extern "C"
