// The refusals made before anything starts: each returns false and sets
// *why to one line saying what to change.
#pragma once

#include <string>
#include <sys/resource.h>
#include <vector>

struct AcsUrl {
    bool https = false;
    std::string host; // without brackets
    bool ipv6_literal = false;
    int port = 80;
};

// http(s)://HOST[:PORT][/path], HOST a name, an IPv4 literal or [IPv6].
bool parse_acs_url(const std::string &url, AcsUrl *out);

// Resolves the ACS and connects to it within timeout_ms; on success
// *local is the local address of that connection as it goes into a URL
// (IPv6 in brackets).
bool check_acs_reachable(const AcsUrl &u, int timeout_ms, std::string *local, std::string *why);

// Ports of lo..hi that can be bound on the wildcard address now, at most
// want of them.
std::vector<int> free_ports(int lo, int hi, size_t want);

bool check_dir_writable(const std::string &dir, std::string *why);

// Raises the soft RLIMIT_NOFILE to what count agents need (keeping the
// original in *orig for the agents); false when even the hard limit is too
// small.
bool check_fd_limit(long count, struct rlimit *orig, bool *raised, std::string *why);

// Room for count agents of tasks_per_agent tasks each under RLIMIT_NPROC
// (not root), kernel.pid_max and kernel.threads-max.
bool check_process_limits(long count, long tasks_per_agent, std::string *why);

bool check_binaries(const std::string &cwmpd, const std::string &devlib, std::string *why);

// First line of a file (the newline dropped); false when it cannot be read.
bool read_first_line(const std::string &path, std::string *out, std::string *why);
