/*
 * Vets the certificate paths before a TLS library loads them, tells an address literal from a host
 * name, and builds the two strings that decide whether a saved session may be offered again. A
 * handshake takes the key and the tag first, then runs the check, whose use_client answer decides
 * whether the client pair is loaded. No state is kept here between calls.
 */
#include "transport/tls_files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datamodel/TRF_param.h"
#include "runtime/log.h"

namespace {

// 0 when path names a regular file this process can open for reading,
// else errno's text (or "not a regular file") in *why.
bool readable_file(const std::string &path, struct stat *st, std::string *why)
{
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the S_ISREG test then
    // refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    bool ok = fstat(fd, st) == 0;
    if (!ok)
        *why = strerror(errno);
    else if (!S_ISREG(st->st_mode)) {
        *why = "not a regular file";
        ok = false;
    }
    close(fd);
    return ok;
}

} // namespace

int tls_check_files(const TlsFiles &files, bool *use_client, std::string *why)
{
    *use_client = false;
    struct stat st;
    std::string reason;
    if (!files.ca_file.empty() && !readable_file(files.ca_file, &st, &reason)) {
        *why = "the CA certificate file " + files.ca_file + " cannot be read: " + reason;
        return TLS_ERR_SETUP;
    }
    bool cert = !files.cert_file.empty();
    bool key = !files.key_file.empty();
    if (cert != key) {
        LOG(LVL_WARN, LOG_M_COMM, "Only the client %s is set (cl_cert and cl_key go together): no client certificate\n",
            cert ? "certificate" : "key");
        return 0;
    }
    if (!cert)
        return 0;
    if (!readable_file(files.cert_file, &st, &reason)) {
        *why = "the client certificate file " + files.cert_file + " cannot be read: " + reason;
        return TLS_ERR_SETUP;
    }
    if (!readable_file(files.key_file, &st, &reason)) {
        *why = "the client key file " + files.key_file + " cannot be read: " + reason;
        return TLS_ERR_SETUP;
    }
    // st was refilled by each readable_file call, so here it describes the key file: 0640 leaves
    // 040 and warns, 0600 leaves 0.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        LOG(LVL_WARN, LOG_M_COMM, "The client key file %s can be read by group or others (mode %03o): make it 0600\n",
            files.key_file.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    *use_client = true;
    return 0;
}

bool tls_host_address(const char *host, unsigned char *addr, size_t *len)
{
    // Only full dotted-decimal passes here; "::1" falls through to the IPv6 attempt, and for a
    // name *len stays untouched.
    if (inet_pton(AF_INET, host, addr) == 1) {
        *len = 4;
        return true;
    }
    if (inet_pton(AF_INET6, host, addr) == 1) {
        *len = 16;
        return true;
    }
    return false;
}

std::string tls_resume_key(const char *host, const char *port)
{
    return std::string(host) + " " + port;
}

std::string tls_files_tag(const TlsFiles &files)
{
    std::string tag;
    // Each path ends its own line even when empty, so the same file in another role gives another
    // tag. A file of 1200 bytes modified at 5 s 7 ns adds " 1200 5.7" after its path; one that
    // stat cannot reach adds the path alone, so its later appearance changes the tag.
    for (const std::string *path : {&files.ca_file, &files.cert_file, &files.key_file}) {
        tag += *path;
        struct stat st;
        if (!path->empty() && stat(path->c_str(), &st) == 0)
            tag += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec);
        tag += '\n';
    }
    return tag;
}

TlsFiles configured_tls_files()
{
    TlsFiles f;
    f.ca_file = cert_paths.ca_cert;
    f.cert_file = cert_paths.client_cert;
    f.key_file = cert_paths.client_key;
    return f;
}
