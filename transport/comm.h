// The ACS connection: URL parsing, the TCP connect with time-out, the send
// and receive threads with their stop protocol, the socket helpers and the
// random back-off before a retry session.
#pragma once

#include <atomic>
#include <pthread.h>
#include <string>

constexpr int ACS_IP_SIZE = 33;
constexpr int HTTP_PORT_SIZE = 64;
constexpr int ACS_PATH_SIZE = 100;
constexpr int ACS_NAME_SIZE = 128;

// Module state of the current connection.
extern int sockfd;                       // socket of the connection, -1 when none
extern char acs_ip[ACS_IP_SIZE];         // dotted address the socket connects to
extern char acs_host[ACS_NAME_SIZE];     // host as written in the URL (the Host line)
extern char http_port[HTTP_PORT_SIZE];   // port as text
extern char acs_path[ACS_PATH_SIZE];     // request target, begins with "/"
extern int conn_mode_flag;               // 0 http, 1 https, -1 no scheme
extern int no_port_flag;                 // 1 when the URL names no port
extern int conn_mode;                    // 0 plain TCP (1 is refused)
extern std::atomic<int> stop_flag;       // 1 tells both I/O threads to end
extern pthread_t p_send;
extern pthread_t p_recv;
extern std::atomic<int> retry_interval;  // seconds to wait before the retry session

// Takes SEM_CONNECTED, connects to the ACS and starts both I/O threads: 0.
// On failure a retry is scheduled, SEM_CONNECTED given back, and the step's
// non-zero result returned.
int start_comm();
int init_comm();
int dev_get_acs_ip_path(const char *url, char *name_out, char *ip_out, char *port_out, char *path_out,
                        int *scheme_out, int want_name, int *no_port_out);
int connect_auth(const char *ip, int port, int socket, int scheme, int *mode, int no_port);
int init_socket_http_mode(const char *ip, int port, int socket);
// Creates the two (joinable) I/O threads: 0 or -1.
int start_thread();
int init_comm_modules_res();
int destroy_comm_modules_res();

// Socket helpers: 0 / byte count on success; -1 send or read failed;
// -2 mode 1 refused; -3 socket not reported ready; -4 time-out. sock_send
// writes the whole text (waiting up to timeout_s for room each time);
// sock_recv waits up to timeout_s for data (for ever when negative).
int sock_send(int socket, const char *text, int timeout_s, int mode);
int sock_recv(int socket, char *buf, int size, int timeout_s, int mode);

// Schedules the retry session ("M RETRY CONNECT" + SEM_INFORM): 0, or -1
// when the retries are used up.
int post_retry();
int get_random_time(int lo, int hi);
int my_pow(int base, int exp);

// Ends the I/O of the current connection, whoever owns it: the socket is
// shut down (which wakes a read or send in progress), the send thread is
// woken, both threads are joined, the socket closed and every buffer of the
// connection returned to the pool. SEM_CONNECTED stays taken. Does nothing
// when no connection is open.
void stop_comm_io();
// Gives the connection slot (SEM_CONNECTED) back after stop_comm_io.
void release_comm();
// Replaces the connection of the running session with a new one to the same
// ACS (a challenge on a connection the ACS closes): 0, or -1 with nothing open.
int reconnect_comm();
// Tears down a connection whose I/O threads run without a session handler
// (the handler could not be started): stop_comm_io and release_comm.
void stop_comm_without_handler();

// Why the receive thread ended. It posts SEM_RECV one last time without a
// buffer after setting this: a session handler that finds the receive queue
// empty after a post and this not RECV_RUNNING knows the connection is gone.
enum { RECV_RUNNING = 0, RECV_PEER_CLOSED = 1, RECV_FAILED = 2 };
int comm_recv_end_reason();

// The event list lives above this layer; the session engine registers how a
// retry is queued and withdrawn (add_event / del_event of "M RETRY CONNECT").
using comm_event_fn = int (*)(const char *code, const char *command_key);
using comm_del_event_fn = int (*)(const char *code);
void set_comm_event_hooks(comm_event_fn add, comm_del_event_fn del);

// Copy of an HTTP message with credential values replaced by "***" before it
// is logged: Basic Authorization credentials; Value texts of parameters whose
// name ends in a password, passphrase or key component; Username and Password
// elements (Download, Upload).
std::string mask_secrets(const char *text);
// The same for a message of len bytes (it may hold NUL bytes). Masking is
// done once on a whole message, never on a single read of it.
std::string mask_secrets(const char *text, size_t len);
// True when the last component of a parameter path names a secret.
bool is_secret_param_name(const char *name);
