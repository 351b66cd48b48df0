// Test helper: a TCP listener on the loopback address of one family.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "runtime/handles.h"

// Listens on 127.0.0.1 or ::1 at a port the kernel picks; *port gets it.
// An empty handle (and *port 0) when the machine has no such address.
inline UniqueFd listen_loopback(int family, int *port)
{
    *port = 0;
    UniqueFd fd(socket(family, SOCK_STREAM, 0));
    sockaddr_storage st{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&st);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof *a6;
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&st);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a4;
    }
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&st), len) != 0 || listen(fd.get(), 4) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&st), &len) != 0)
        return UniqueFd();
    *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&st)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&st)->sin_port);
    return fd;
}
