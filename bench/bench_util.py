"""Helpers the benchmark scripts share."""

import socket


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that nothing listens on (free when asked)."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
