// The ACS connection: URL parsing, the connect (IPv6 and IPv4) with its
// bound, the blocking send and read with deadlines that the session's own
// thread calls, and the random back-off before a retry session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/acs_http.h"

// Seconds to wait before the retry session: set when a retry is scheduled,
// read by the event thread's back-off timer.
extern std::atomic<int> retry_interval;

// Splits an ACS URL: host (an IPv6 literal is written in brackets,
// "http://[::1]:7547/acs", and stored without them), port (80 for http and
// no scheme, 443 for https when none is named), path ("/" when none) and
// scheme. Nothing is resolved. 0, or -1 with a log line.
int split_acs_url(const char *url, char *name_out, char *port_out, char *path_out, int *scheme_out,
                  int *no_port_out);
// split_acs_url, and the host resolved (IPv6 or IPv4; the first address
// the resolver gives, as text into ip_out). 0 or -1.
int dev_get_acs_ip_path(const char *url, char *name_out, char *ip_out, char *port_out, char *path_out,
                        int *scheme_out, int want_name, int *no_port_out);

// Opens the connection to the ACS of agent.conf into http (its target
// filled from the URL): every address of its host in the resolver's order
// (IPv6 and IPv4), each within the connect bound. 0; on failure a retry is
// scheduled (post_retry) and the step's non-zero result returned. The
// session's own thread then reads and writes it.
int start_comm(AcsHttp &http);
// Replaces the connection with a new one to the same ACS (a challenge on a
// connection the ACS closes): 0, or -1 with nothing open.
int reconnect_comm(AcsHttp &http);
// Closes the connection (logs "comm stop." when one was open).
void stop_comm_io(AcsHttp &http);

// Sends a whole message, each wait for room bounded by the send bound
// (30 s): 0, or -1 (logged) when the connection cannot take it.
int comm_send(AcsHttp &http, const char *data, size_t len);
// Waits for bytes from the ACS until deadline_ms (CLOCK_MONOTONIC, see
// net_now_ms) and appends what one read gives to *into: the count (> 0),
// COMM_CLOSED when the ACS closed its side, COMM_TIMEOUT, or COMM_FAILED
// (logged).
enum { COMM_CLOSED = 0, COMM_TIMEOUT = -1, COMM_FAILED = -2 };
int comm_recv(AcsHttp &http, std::string *into, int64_t deadline_ms);

// Schedules the retry session ("M RETRY CONNECT" + SEM_INFORM): 0, or -1
// when the retries are used up.
int post_retry();
int get_random_time(int lo, int hi);
int my_pow(int base, int exp);

// The event list lives above this layer; the session engine registers how a
// retry is queued and withdrawn (add_event / del_event of "M RETRY CONNECT").
using comm_event_fn = int (*)(const char *code, const char *command_key);
using comm_del_event_fn = int (*)(const char *code);
void set_comm_event_hooks(comm_event_fn add, comm_del_event_fn del);

// Copy of an HTTP message with credential values replaced by "***" before it
// is logged: the value of Authorization lines after the scheme (Basic and
// Digest); cookie values of Cookie, Cookie2, Set-Cookie and Set-Cookie2
// lines (names and attributes stay); Value texts of parameters whose name
// ends in a password, passphrase or key component; Username and Password
// elements (Download, Upload).
std::string mask_secrets(const char *text);
// The same for a message of len bytes (it may hold NUL bytes). Masking is
// done once on a whole message, never on a single read of it.
std::string mask_secrets(const char *text, size_t len);
// True when the last component of a parameter path names a secret.
bool is_secret_param_name(const char *name);
