// One ACS session: everything that lives from the Inform to the end of the
// session and nothing that outlives it. The event thread makes one per
// session and hands it to every step and to each RPC handler (Session &);
// no other thread touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "transport/acs_http.h"

// How a session ended, for the retry rule. The events reported by an
// Inform stay owed until its InformResponse: a session that fails before
// it is retried, whatever ended it. Lost (the connection ended, or the ACS
// fell silent) is retried at any point; Failed only before the
// InformResponse. Refused: the ACS itself gave up on the agent's request
// with a fault (an 8005 whose retries are used up): no retry, the next
// trigger opens the next session.
enum class SessionEnd { Running, Normal, Failed, Lost, Refused };

struct Session {
    explicit Session(AcsAuth &auth) : http(auth) {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    AcsHttp http; // the ACS, the connection, the cookies, the authentication
    SoapIn in;    // the ACS's current message
    SoapOut out;  // the document of the agent's next message

    // Envelopes: how many one message may carry (the ACS's MaxEnvelopes),
    // how many the document being built holds, whether the InformResponse
    // has come, and how many queued agent requests are still to be sent.
    int acs_max_envelopes = 1;
    int cpe_env_num = 0;
    int inform_flag = 0;
    int req_num = 0;

    // Received bytes not yet framed into a reply. A reply (head and decoded
    // body) may be as large as the message ceiling.
    std::string raw_in;
    // Raw bytes of a reply over the ceiling still to be dropped as they
    // arrive, whether its fault is owed once they have been, and the
    // cwmp:ID of that request when its first bytes showed it.
    size_t skip_left = 0;
    bool oversize_pending = false;
    std::string oversize_id;
    bool peer_gone = false;   // the ACS closed its side
    bool conn_failed = false; // a send or read failed: the connection is unusable
    int64_t reply_deadline_ms = 0; // when the reply to the last message must be complete (net_now_ms)
    int64_t started_ms = 0;        // when the connection to the ACS was begun (net_now_ms)

    SessionEnd end = SessionEnd::Running;
};
