"""Helpers the benchmark scripts share."""

import os
import re
import socket


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that nothing listens on (free when asked)."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def callgrind_total(path):
    """The instruction count of a callgrind output file; ValueError when it
    has none."""
    with open(path) as f:
        m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
    if not m:
        raise ValueError(f"no totals in {path}")
    return int(m.group(1))


def trust_ca(conf, ca_file):
    """Points the param.xml of configuration directory conf at ca_file
    (ca_cert) and sets no client certificate (cl_cert, cl_key)."""
    path = os.path.join(conf, "param.xml")
    with open(path) as f:
        text = f.read()
    for element, value in (("ca_cert", ca_file), ("cl_cert", ""), ("cl_key", "")):
        text = re.sub(rf'<{element} name="[^"]*"/>', f'<{element} name="{value}"/>', text)
    with open(path, "w") as f:
        f.write(text)
