// The simulated gateway's parameter and object functions: one descriptor per
// function that the sample param.xml names (devsim/params_table.cpp), and the
// shared code that serves them from the persistent state.
#pragma once

#include <cwmpd/devlib.h>
#include <string>
#include "devsim/state.h"

enum ParamKind {
    K_PLAIN,    // stored value, else the default
    K_PASSWORD, // stored, but always read back as empty text
    K_UPTIME,   // seconds since the simulated boot
    K_NOW,      // current local time
    K_COUNT,    // number of instances of the object list in src
    K_DIAG,     // IPPingDiagnostics.DiagnosticsState: only "Requested" may be set
    K_IPV4,     // stored dotted-quad IPv4 address, checked on set
};

struct ParamDesc {
    const char *key;   // full path, "%d" for each instance number (from locate)
    char type;         // s, u, i, b, d, B
    bool writable;
    ParamKind kind;
    const char *def;   // default value ("{i}": innermost instance number); K_COUNT: default list
    const char *enums; // allowed values separated by '|', or nullptr
    const char *src;   // K_COUNT: path of the counted object
    long long lo, hi;  // range of numeric values
    int maxlen;        // longest string value accepted
    bool reboot;       // a change takes effect after a reboot (set returns 1)
    // Defaults of particular instances, or nullptr: "1.1=10.20.30.41|2.1=..."
    // keyed by the instance numbers of locate, outermost first; the others
    // take def.
    const char *per;
};

enum AddMode { ADD_OK, ADD_REBOOT, ADD_REFUSE };

struct ObjectDesc {
    const char *pattern;  // path of the multi-instance object, "%d" per enclosing instance
    int max;              // same max as in param.xml
    AddMode add;          // what AddObject/DeleteObject do
    const char *def_list; // instances present before any change, e.g. "1,2"
};

int devsim_param(const ParamDesc &d, int op, void *value, void *locate);
int devsim_instances(const ObjectDesc &o, int *instances, int *locate);
int devsim_object(const ObjectDesc &o, int op, void *number, void *locate);

// ManagementServer parameters kept in the agent's agent.conf
// (devsim/params_mgmt.cpp). The file is found through $CWMPD_CONF_DIR, else
// the -F option of the process that loaded the library (the agent); when
// neither names a directory these parameters live in the simulator's state
// like any other. get: 1 and *value set, 0 not such a parameter, -1 the file
// cannot be read. set (value already checked against the model): 1 written
// (and, for the periodic-inform settings, the agent told through its control
// queue), 0 not such a parameter, -1 not written, DEVLIB_INVALID a value the
// file cannot hold.
int devsim_mgmt_get(const char *key, std::string *value);
int devsim_mgmt_set(const char *key, const std::string &checked);

// True when text is usable as the host of the ConnectionRequestURL given
// through DEVSIM_CR_HOST: an IPv4 literal, a bracketed IPv6 literal or a
// host name.
bool devsim_cr_host_valid(const char *host);
