// The STUN client: the thread p_stun keeps a TR-111 binding open with a STUN
// server, publishes the public address it learns (UDPConnectionRequestAddress,
// NATDetected) and hands the UDP connection requests that arrive on the same
// socket to the checker of udp.h.
#pragma once

#include <cstddef>

#include "connreq/stun_msg.h"

// Starts p_stun, detached; 0 or -1. No thread is started when stun.conf
// does not enable STUN (0); the thread ends at once when it finds STUN
// disabled or its settings unreadable.
int init_stun();

// Classifies one received datagram: 1 a UDP connection request that was
// accepted (event queued), 0 a STUN message decoded into *decoded, -1
// anything else (logged).
int parse_msg(const unsigned char *datagram, size_t len, stun_decoded *decoded);
