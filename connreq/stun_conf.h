// stun.conf: the STUN client's settings and the UDP connection-request
// address it publishes, fourteen text lines in a fixed order. The file holds
// the STUN password, so it is written with mode 0600.
#pragma once

#include <cstdint>

constexpr int STUN_TEXT_SIZE = 256;         // address text, user name, password
constexpr int STUN_SERVER_SIZE = 258;       // server host name or dotted address
constexpr int STUN_CONF_LINES = 14;
constexpr int STUN_CONF_READ_MAX = 4096;    // bytes of the file that are read

// One record per file; fields in file order.
struct stun_conf {
    char udp_cr_address[STUN_TEXT_SIZE]; // 1  "a.b.c.d:port" learnt from the server
    int reserved_2;                      // 2  kept as it is
    uint16_t stun_enable;                // 3  1 enabled, else disabled
    char server[STUN_SERVER_SIZE];       // 4  empty: the ACS host (and ACS port)
    int server_port;                     // 5
    char username[STUN_TEXT_SIZE];       // 6
    char password[STUN_TEXT_SIZE];       // 7  never logged
    int reserved_8;                      // 8  kept as it is
    int keepalive;                       // 9  seconds between binding requests
    int nat_detected;                    // 10 1 when the mapped address is not ours
    int max_repeat;                      // 11 unanswered repetitions before StunError
    int wait_time;                       // 12 seconds to wait for a response
    int backoff;                         // 13 first pause after StunError, seconds
    int local_port;                      // 14 local UDP port of the STUN socket
};

// The defaults of a new file.
void default_stun_conf(stun_conf *record);
// Creates stun.conf with the defaults when it does not exist; 0 or -1.
int init_stun_conf();
// Fills *record from stun.conf (zeroed first; lines missing at the end stay
// zero or empty); 0 or -1 (missing file, unreadable, empty, over 14 lines).
int get_stun_conf(stun_conf *record);
// Replaces stun.conf with the record, atomically and with mode 0600; 0 or -1
// (a text field holding a newline is refused: it would shift every line).
int set_stun_conf(const stun_conf *record);
// Parses the text of a stun.conf into *record (zeroed first): 0, or -1 when
// it has more than 14 lines. Pure; used by get_stun_conf and the tests.
int parse_stun_conf_text(const char *text, unsigned long len, stun_conf *record);
