// The ACS connection: URL parsing, the TCP connect with time-out, the send
// and receive threads with their SIGABRT stop protocol, the socket helpers
// and the random back-off before a retry session.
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
extern char acs_ip[ACS_IP_SIZE];         // dotted address; also the Host line
extern char http_port[HTTP_PORT_SIZE];   // port as text
extern char acs_path[ACS_PATH_SIZE];     // request target, begins with "/"
extern int conn_mode_flag;               // 0 http, 1 https, -1 no scheme
extern int no_port_flag;                 // 1 when the URL names no port
extern int conn_mode;                    // 0 plain TCP (1 is refused)
extern std::atomic<int> stop_flag;       // 1 tells both I/O threads to end
extern std::atomic<int> recv_thread_flag; // 1 while p_recv runs without p_send
extern pthread_t p_send;
extern pthread_t p_recv;
extern std::atomic<int> retry_interval;  // seconds to wait before the retry session

int start_comm();
int init_comm();
int dev_get_acs_ip_path(const char *url, char *name_out, char *ip_out, char *port_out, char *path_out,
                        int *scheme_out, int want_name, int *no_port_out);
int connect_auth(const char *ip, int port, int socket, int scheme, int *mode, int no_port);
int init_socket_http_mode(const char *ip, int port, int socket);
int set_abort_signal_cb();
int start_thread();
int init_comm_modules_res();
int destroy_comm_modules_res();

// Socket helpers: 0 / byte count on success; -1 send short or read failed;
// -2 mode 1 refused; -3 socket not reported ready; -4 time-out or interrupted.
int sock_send(int socket, const char *text, int timeout_s, int mode);
int sock_recv(int socket, char *buf, int size, int timeout_s, int mode);

// Schedules the retry session ("M RETRY CONNECT" + SEM_INFORM): 0, or -1
// when the retries are used up.
int post_retry();
int get_random_time(int lo, int hi);
int my_pow(int base, int exp);

// Asks one I/O thread to stop (SIGABRT), but only while it is still alive:
// signalling a detached thread that has ended is undefined. 0 or -1.
int comm_abort_send_thread();
int comm_abort_recv_thread();

// Tears down a connection whose I/O threads run without a session handler
// (the handler could not be started): both threads are told to stop, the
// socket is closed and SEM_CONNECTED comes back as after any session.
void stop_comm_without_handler();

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
// True when the last component of a parameter path names a secret.
bool is_secret_param_name(const char *name);
