// The pure parts of a fleet: identities of the gateways, the agents' session
// lines, percentiles. No I/O here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Serial number of gateway index (from 1) of a fleet of count: prefix and
// the index in at least six digits, more when count needs them.
std::string fleet_serial(const std::string &prefix, long index, long count);

// Locally administered unicast MAC address of interface iface (0..255) of
// gateway index (1..2^24-1): 02:00:II:II:II:FF, distinct for every pair.
std::string fleet_mac(long index, int iface);

// A "Session ended: <outcome> after <n> ms" line of the agent's log: true
// and the outcome and milliseconds when line holds one.
bool parse_session_line(const char *line, size_t len, std::string *outcome, long long *ms);

// Nearest-rank percentile p (0..100] of values (not sorted, may be
// reordered); -1 when there are none.
long long percentile(std::vector<long long> &values, double p);

// The UTC time t as agent.conf's periodic reference (YYYY-MM-DDTHH:MM:SS).
std::string utc_text(long long t);

// text as a JSON string literal, quotes included.
std::string json_string(const std::string &text);
