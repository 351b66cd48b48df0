// The event thread that decides when a session starts, the boot events and
// the periodic-inform timer. The event list itself is in events/.
#pragma once

#include "events/event.h"
#include "transport/auth.h"
#include "transport/tls.h"

// Reboot marker loaded from agent.conf by init_iv at start-up; read and
// cleared by the event thread alone.
extern int flag_reboot;
extern char reboot_cmd_key[EVENT_KEY_SIZE];

// What the event thread keeps from one pass to the next; its own, no other
// thread reads it.
struct EventThread {
    long periodic_next = 0;    // next periodic expiry (wall-clock seconds)
    long invalid_iv_until = 0; // when an invalid interval is looked at again
    // What the agent learnt of the ACS's authentication outlives each
    // session: the next one answers the same challenge at once.
    AcsAuth auth;
    // The last https:// session's TLS session, so that the next one to the
    // same ACS costs an abbreviated handshake. Memory only.
    TlsResume tls_resume;
};

// One pass of the event thread: waits until a timer fires or SEM_INFORM is
// posted, then, when a session is due, opens the connection and runs the
// session to its end.
int event_session(EventThread &et);
// Queues the boot events and runs the event thread for ever.
int init_event();
// Loads the periodic and retry settings from agent.conf.
int init_iv();

// First expiry of the periodic grid T + n*iv as seen at time `now` (absolute
// seconds). Pure function; iv must be at least 1.
long periodic_first_expiry(long now, long T, long iv);
// The same with the current clock and settings.
long init_first_time();
