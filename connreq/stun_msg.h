// STUN (RFC 3489) messages of the TR-111 binding: building binding requests
// with the connection-request attributes and decoding the server's binding
// and error responses under a strict attribute rule. Pure functions over
// byte buffers; they log what they refuse.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int STUN_MSG_MAX = 2048;       // largest message built or accepted
constexpr int STUN_HEADER_LEN = 20;
constexpr int STUN_TID_LEN = 16;
constexpr int STUN_MAX_UNKNOWN = 20;     // types kept from UNKNOWN-ATTRIBUTES
constexpr int STUN_REASON_SIZE = 256;

enum : uint16_t {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_RESPONSE = 0x0101,
    STUN_BINDING_ERROR = 0x0111,

    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_REFLECTED_FROM = 0x000B,
    STUN_ATTR_CR_BINDING = 0xC001,
    STUN_ATTR_BINDING_CHANGE = 0xC002,
};

// The value TR-111 fixes for the connection-request binding attribute.
constexpr char STUN_CR_BINDING_VALUE[] = "dslforum.org/TR-111 ";

// An IPv4 address attribute; address and port in host byte order.
struct stun_address {
    bool present;
    uint32_t ip;
    uint16_t port;
};

// A decoded response.
struct stun_decoded {
    uint16_t type;
    uint16_t length;
    unsigned char tid[STUN_TID_LEN];
    stun_address mapped, source, changed, reflected;
    bool has_integrity;
    unsigned char integrity[20];
    bool has_error;
    int error_class;
    int error_number;
    char reason[STUN_REASON_SIZE];
    uint16_t unknown[STUN_MAX_UNKNOWN];
    int unknown_count;
};

// The request builder: the message and the switches that say which
// attributes go in.
struct stun_request {
    unsigned char msg[STUN_MSG_MAX];
    size_t len;                    // bytes of msg in use
    uint16_t attr_len;             // the message length field
    unsigned char tid[STUN_TID_LEN];
    bool cr_binding;               // connection-request binding (always on)
    bool binding_change;           // after a change of the public address
    bool username_on;              // USERNAME (always on)
    bool integrity;                // MESSAGE-INTEGRITY, after a 401 or 432
};

// Builds a binding request into req->msg with the transaction ID tid:
// the switched-on attributes in order, MESSAGE-INTEGRITY keyed with password.
// A user name whose length is not a multiple of 4 leaves out USERNAME and
// MESSAGE-INTEGRITY; a password whose length is not, MESSAGE-INTEGRITY.
// 0, or -1 when the message would not fit.
int encode_binding_request(stun_request *req, const unsigned char tid[STUN_TID_LEN], const char *username,
                           const char *password);

// Decodes a STUN message (a Binding Response or Binding Error Response) of
// len bytes: 0, or -1 with the reason logged.
int decode_stun_message(const unsigned char *msg, size_t len, stun_decoded *out);

// True when the HMAC-SHA1 keyed with password over the message except its
// last 24 bytes equals the MESSAGE-INTEGRITY value (which decode_stun_message
// has required to be the last attribute).
bool stun_integrity_ok(const unsigned char *msg, size_t len, const stun_decoded *d, const char *password);
