// The agent built without TLS (CWMP_TLS=off): every handshake is refused
// with the reason, so an https:// URL fails with a log line that says why
// instead of ever being tried over plain HTTP.
#include "transport/net_conn.h"
#include "transport/tls.h"

struct TlsResume::Saved {};
struct TlsLink::State {};

TlsResume::TlsResume() = default;
TlsResume::~TlsResume() = default;
void TlsResume::clear()
{
    saved.reset();
    key.clear();
}

TlsLink::TlsLink() = default;
TlsLink::~TlsLink() = default;

int TlsLink::handshake(int, const char *, const char *, const TlsFiles &, TlsResume *, int64_t, std::string *why)
{
    *why = "this agent was built without TLS (CWMP_TLS=off): https:// URLs cannot be used";
    return TLS_ERR_UNAVAILABLE;
}

int TlsLink::send_all(const char *, size_t, int) { return NET_ERR_SEND; }
int TlsLink::read_some(char *, size_t, int, int64_t) { return NET_ERR_READ; }
void TlsLink::close() {}
bool TlsLink::active() const { return false; }
bool TlsLink::resumed() const { return false; }
std::string TlsLink::description() const { return ""; }

const std::string &TlsLink::error() const
{
    static const std::string none;
    return none;
}

const char *tls_library() { return ""; }
