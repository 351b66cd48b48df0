#!/usr/bin/env python3
"""UDP connection-request benchmark: the real cwmpd with its STUN client bound
to a local STUN peer, and the scripted ACS.

    python3 bench/udp_connreq_bench.py --build build [--requests 100]

Measures, over N requests, the time from a signed UDP connection request
(HMAC-SHA1 made here with Python's hmac) sent to the agent's STUN socket to
the complete Inform carrying "6 CONNECTION REQUEST" read by the ACS; the next
request goes once that session has ended. Prints median, p95 and max in
milliseconds. Standard library and tools/acs only; all on this machine."""

import argparse
import hashlib
import hmac
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "acs"))
import acs  # noqa: E402

USER, PASSWORD = "cpe", "bench-Secret-pw"
CR_USER, CR_PASSWORD = "acs", "acs-bench-pw"


def agent_conf(url):
    values = [url, USER, PASSWORD, 0, 300, "0000-00-00T00:00:00", "", 0, CR_USER, CR_PASSWORD,
              3, "", 0]
    return "".join(f"{v}\n" for v in values)


def stun_conf(port):
    # Keep-alive every 30 s: the binding stays quiet during the measurement.
    values = ["", 10, 1, "127.0.0.1", port, "", "", 10, 30, 0, 3, 2, 30, 0]
    return "".join(f"{v}\n" for v in values)


def stun_peer(sock, stop):
    """Answers every binding request with the sender's own address."""
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            data, peer = sock.recvfrom(2048)
        except socket.timeout:
            continue
        except OSError:
            return
        if len(data) < 20 or data[:2] != b"\x00\x01":
            continue
        value = struct.pack("!BBH", 0, 1, peer[1]) + socket.inet_aton(peer[0])
        body = struct.pack("!HH", 0x0001, 8) + value
        sock.sendto(struct.pack("!HH", 0x0101, len(body)) + data[4:20] + body, peer)


def signed(ts, msg_id):
    cn = "BENCHNONCE"
    sig = hmac.new(CR_PASSWORD.encode(), f"{ts}{msg_id}{CR_USER}{cn}".encode(),
                   hashlib.sha1).hexdigest().upper()
    return f"GET http://cpe?ts={ts}&id={msg_id}&un={CR_USER}&cn={cn}&sig={sig} HTTP/1.1\r\n\r\n".encode()


def cr_inform(s):
    return (s.messages and s.messages[0].method == "Inform"
            and "6 CONNECTION REQUEST" in s.messages[0].envelope.event_codes())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--requests", type=int, default=100)
    args = ap.parse_args()
    cwmpd = os.path.join(args.build, "cwmpd")
    devsim = os.path.join(args.build, "devsim", "libdevsim.so")

    tmp = tempfile.mkdtemp(prefix="cwmpd-udpbench-")
    server = acs.ScriptedACS({"sessions": [], "after": "default"}, username=USER,
                             password=PASSWORD, transcript=None, close_timeout=20)
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    stop = threading.Event()
    threading.Thread(target=stun_peer, args=(peer, stop), daemon=True).start()
    agent = None
    try:
        conf = os.path.join(tmp, "conf")
        subprocess.run([os.path.join(SOURCE, "tools", "make-confdir.sh"), conf, devsim],
                       check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, DEVSIM_STATE_DIR=os.path.join(tmp, "devsim"),
                   TORVO_DIR=os.path.join(tmp, "torvo"),
                   CWMPD_MQ_PATH=os.path.join(tmp, "param.xml"))
        os.makedirs(env["DEVSIM_STATE_DIR"])
        os.makedirs(env["TORVO_DIR"])
        server.start()
        for name, text in (("agent.conf", agent_conf(server.url)),
                           ("stun.conf", stun_conf(peer.getsockname()[1]))):
            with open(os.path.join(conf, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(conf, name), 0o600)
        # Log level 1 (errors only): debug logging would be measured too.
        agent = subprocess.Popen([cwmpd, "-F", conf + "/", "-P", conf + "/", "-M", "1",
                                  "-S", "100000", "-L", "1"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The published address, once the binding is confirmed.
        deadline = time.time() + 30
        target = None
        while time.time() < deadline and not target:
            with open(os.path.join(conf, "stun.conf")) as f:
                first = f.readline().strip()
            if ":" in first:
                ip, port = first.split(":")
                target = (ip, int(port))
            time.sleep(0.1)
        if not target:
            sys.exit("the agent published no UDP address within 30 s")
        # Let the boot session (and the value change it may carry) end.
        time.sleep(3)
        server.wait_for(lambda d: len(d) == len(server.sessions), 30)

        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        times = []
        base = int(time.time())
        for i in range(args.requests):
            seen = sum(1 for s in server.finished_sessions() if cr_inform(s))
            sent = time.time()
            sender.sendto(signed(base + i + 1, i + 1), target)
            done = server.wait_for(
                lambda d: sum(1 for s in d if cr_inform(s)) > seen
                and len(d) == len(server.sessions), 30)
            inform = [s for s in done if cr_inform(s)][-1].messages[0]
            times.append((inform.time - sent) * 1000)
        times.sort()
        p95 = times[int(0.95 * (len(times) - 1))]
        print("| measure | median ms | p95 ms | max ms | n |")
        print("|---|---|---|---|---|")
        print(f"| signed UDP request -> Inform read by the ACS | {statistics.median(times):.2f} | "
              f"{p95:.2f} | {times[-1]:.2f} | {len(times)} |")
    finally:
        stop.set()
        if agent is not None:
            agent.kill()
            agent.wait()
        server.stop()
        peer.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
