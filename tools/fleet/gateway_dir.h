// Making the fleet directory and one gateway's directories and files in it.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>

// What every gateway shares: the model made once (its library entry already
// pointing at FLEETDIR/lib.so) and the agent.conf settings.
struct FleetTemplate {
    std::string model_text; // param.xml
    std::string root;       // InternetGatewayDevice or Device
    std::string acs_url, acs_user, acs_password;
    long periodic = 0;
    double jitter = 0;
    long long start_time = 0; // seconds since 1970
    std::string cr_user, cr_password, cr_host;
    std::string serial_prefix;
    long count = 0;
};

struct GatewayFiles {
    std::string dir, conf_dir, devsim_dir, torvo_dir, mq_key, serial, cr_url;
};

// Reads the model, checks it has one library entry and names its root, and
// points the entry at lib (and, for an https ACS, the certificate entries
// at ca_file, no client certificate). false and *why when it cannot.
bool prepare_model(const std::string &path, const std::string &lib, bool https, const std::string &ca_file,
                   std::string *text, std::string *root, std::string *why);

// The state keys and values seeding gateway index's identity under root.
std::string seed_state(const std::string &root, const std::string &serial, long index);

// agent.conf of one gateway; jitter_offset is its periodic phase in s.
std::string agent_conf(const FleetTemplate &t, int port, double jitter_offset);

// Makes FLEETDIR/agent-NNNNNN with everything the agent needs. keys holds
// the control-queue keys taken so far (the new one is added).
bool make_gateway(const std::string &fleetdir, const FleetTemplate &t, long index, int port,
                  std::set<key_t> &keys, GatewayFiles *out, std::string *why);

// Writes a file of the given mode, not replacing one; false on error.
bool write_new_file(const std::string &path, const std::string &text, mode_t mode);

// Removes a tree (not following symlinks); false when some of it stays.
bool remove_tree(const std::string &path);
