// What every TLS implementation checks the same way before its library sees
// anything: the certificate files of a connection, and whether the host of
// a URL is an IP address (no SNI, and matched against IP address names).
#pragma once

#include <cstddef>
#include <string>

#include "transport/tls.h"

// The system's CA bundle for a library that cannot find its own (Debian's
// and OpenWrt's path unless the build names another).
#ifndef CWMP_SYSTEM_CA_FILE
#define CWMP_SYSTEM_CA_FILE "/etc/ssl/certs/ca-certificates.crt"
#endif

// Checks files before a handshake: a named CA file must be readable (a file
// that is missing or unreadable is an error, never a fall-back to the
// system's store); the client certificate is used only when both cl_cert and
// cl_key are set, and then both must be readable; only one of them set is
// logged once per call and ignored. A key file that group or others can read
// is used, with a warning line. *use_client is set when a client certificate
// is to be presented. 0, or TLS_ERR_SETUP with *why naming the file and the
// reason (never its contents).
int tls_check_files(const TlsFiles &files, bool *use_client, std::string *why);

// When host is an IPv4 or IPv6 literal (no brackets): true, with its 4 or
// 16 bytes in addr (room for 16) and their count in *len.
bool tls_host_address(const char *host, unsigned char *addr, size_t *len);

// "host port": the key of a saved session.
std::string tls_resume_key(const char *host, const char *port);
// The certificate files as they are now (paths, and each named file's size
// and modification time): a saved session is offered only while this is
// unchanged, since a resumed handshake checks no certificate and a new CA
// file must not be bypassed by a session the old one accepted.
std::string tls_files_tag(const TlsFiles &files);

// The files named by param.xml's ca_cert, cl_cert and cl_key.
TlsFiles configured_tls_files();
