// agent.conf: the agent's own settings (ACS URL and credentials, periodic
// inform, connection-request port and credentials, retry limit, reboot
// marker), thirteen text lines in a fixed order.
#pragma once

#include <cstdint>

constexpr int AGENT_TEXT_SIZE = 256;       // URL, user names, passwords
constexpr int AGENT_TIME_SIZE = 24;        // periodic-inform reference time
constexpr int AGENT_RESERVED_SIZE = 36;    // line 7, kept as it is
constexpr int AGENT_CMD_KEY_SIZE = 36;     // reboot command key (32 characters used)
constexpr int AGENT_CONF_READ_MAX = 4096;  // bytes of the file that are read

// One record per file; fields in file order.
struct agent_conf {
    char acs_url[AGENT_TEXT_SIZE];          // 1
    char acs_username[AGENT_TEXT_SIZE];     // 2
    char acs_password[AGENT_TEXT_SIZE];     // 3
    uint16_t period_enable;                 // 4
    int period_interval;                    // 5, seconds
    char period_time[AGENT_TIME_SIZE];      // 6, "0000-00-00T00:00:00" = none
    char reserved[AGENT_RESERVED_SIZE];     // 7
    int cr_port;                            // 8
    char cr_username[AGENT_TEXT_SIZE];      // 9
    char cr_password[AGENT_TEXT_SIZE];      // 10
    int max_try_time;                       // 11
    char reboot_cmd_key[AGENT_CMD_KEY_SIZE]; // 12
    int flag_reboot;                        // 13
};

// Creates agent.conf with the built-in defaults when it does not exist; 0 or -1.
int init_agent_conf();
// Fills *record from agent.conf (zeroed first); 0 or -1.
int get_agent_conf(agent_conf *record);
// Replaces agent.conf with the record (atomically, mode 0600); 0 or -1.
int set_agent_conf(const agent_conf *record);
// The defaults written into a new file.
void default_agent_conf(agent_conf *record);

// Characters of the connection-request password made when none is set.
constexpr int AGENT_CR_PASSWORD_LEN = 24;
// A gateway must never answer connection requests for a password that every
// device of its build shares (or for an empty one): when agent.conf has no
// connection-request password, one of AGENT_CR_PASSWORD_LEN random letters
// and digits is made (getrandom) and stored there, until the ACS sets its own
// (ConnectionRequestPassword) or the maker provisions one per device. 1 when
// a password was made, 0 when one was set already, -1 on failure (unreadable
// file, no randomness, write failed). The value is never printed.
int ensure_cr_password();
