"""cwmpd as a service process: SIGTERM ends it cleanly, SIGHUP reopens its
log for logrotate, its log is private, and start-up errors explain
themselves (an unreachable ACS, a word where agent.conf wants a number), and
a first start with no connection-request password makes a private one."""

import os
import signal
import stat
import subprocess
import time

from harness import E2ECase, free_port
from acs import expect, reply


class Process(E2ECase):
    def wait_file_text(self, path, text, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    if text in f.read():
                        return
            except FileNotFoundError:
                pass
            time.sleep(0.2)
        self.fail(f"{text!r} not in {path} within {timeout} s\n{self.agent.diagnostics()}")

    def test_sighup_reopens_the_moved_log_and_sigterm_ends_with_status_0(self):
        self.start_acs({"sessions": [{"steps": [expect("Inform"), reply("InformResponse"),
                                                expect("empty"), reply("204")]}],
                        "after": "default"})
        agent = self.start_agent()
        self.assertClean(self.sessions(1)[0])
        self.assertEqual(stat.S_IMODE(os.stat(agent.log_path).st_mode), 0o640 & ~_umask(),
                         "the log is readable by owner and group only")

        moved = agent.log_path + ".1"
        os.rename(agent.log_path, moved)
        agent.proc.send_signal(signal.SIGHUP)
        self.wait_file_text(agent.log_path, "SIGHUP received: log file reopened\n")
        self.assertTrue(agent.alive())
        with open(moved, encoding="utf-8", errors="replace") as f:
            self.assertNotIn("SIGHUP received", f.read())

        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=10), 0, agent.diagnostics())
        log = agent.log()
        self.assertIn("SIGTERM received: cwmpd ends\n", log)
        # The logger was closed after that line, not cut off.
        self.assertGreater(log.index("(exit_logger): Closed logger\n"),
                           log.index("SIGTERM received: cwmpd ends\n"))

    def test_unreachable_acs_and_a_word_for_a_number_are_named(self):
        port = free_port()  # nothing listens there
        agent = self.start_agent(url=f"http://127.0.0.1:{port}/acs", periodic_enable=1,
                                 interval="five minutes")
        agent.wait_log('agent.conf line 5: "five minutes" is not a number, using 300\n')
        agent.wait_log(f"Cannot connect to the ACS at host 127.0.0.1 port {port}: "
                       "Connection refused\n")
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=10), 0, agent.diagnostics())

    def test_first_start_without_a_password_makes_one_that_curl_can_use(self):
        self.start_acs({"sessions": [{"steps": [expect("Inform"), reply("InformResponse"),
                                                expect("empty"), reply("204")]}] * 2,
                        "after": "default"})
        cr_port = free_port()
        agent = self.start_agent(cr_port=cr_port)
        self.sessions(1)
        agent.stop()
        # A maker's agent.conf without line 10, as a build without built-in
        # passwords leaves it: the agent makes one at its next start.
        path = os.path.join(agent.dir, "agent.conf")
        with open(path) as f:
            lines = f.read().split("\n")
        lines[9] = ""
        with open(path, "w") as f:
            f.write("\n".join(lines))
        agent.start()
        agent.wait_log("agent.conf had no connection-request password: a random one was stored there")
        with open(path) as f:
            password = f.read().split("\n")[9]
        self.assertRegex(password, r"^[A-Za-z0-9]{24}$")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        agent.wait_log("Connection request server listening")
        # The stored password is the one the server checks (curl reads it on
        # its standard input), and it never reaches the log.
        res = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
                              "--max-time", "10", "-K", "-", f"http://127.0.0.1:{cr_port}/0"],
                             input=f'user = "acs:{password}"\n', capture_output=True, text=True)
        self.assertEqual(res.stdout, "200", res.stderr)
        self.sessions(2)
        self.assertNotIn(password, agent.log() + agent.stdout())


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
