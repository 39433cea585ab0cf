"""tolk-updater-cli against simulated devices (the stored simulator library
and jlsim), as a person or a script runs it: exit statuses, the lines on a
pipe, the JSON lines, a pseudo-terminal, interruption, and nothing left in
the temporary folder.

TOLK_UPDATER_CLI and JLSIM name the two programs."""

import fcntl
import json
import os
import pty
import re
import queue
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

CLI = os.environ.get("TOLK_UPDATER_CLI")
JLSIM = os.environ.get("JLSIM")

# Colour escapes and cursor movements: none may reach a pipe.
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


class Simulated:
    """A drive root and temporary folder of one test's own."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tolk-cli-")
        # The state folder (flash journal, locks) of the test's own too.
        self.env = dict(os.environ, TOLK_DRIVES=os.path.join(self.root, "drives"), TMPDIR=os.path.join(self.root, "tmp"),
                        XDG_STATE_HOME=os.path.join(self.root, "state"))
        self.env.pop("NO_COLOR", None)
        os.mkdir(self.env["TMPDIR"])

    def jlsim(self, *args):
        subprocess.run([JLSIM, *args], env=self.env, check=True, stdout=subprocess.DEVNULL)

    def start(self, *args):
        process = subprocess.Popen([CLI, *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        return Lines(process)

    def run(self, *args, timeout=30):
        return subprocess.run([CLI, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def left_behind(self):
        """What the program left in its temporary folder (tolk-<uid>, tmp.dll)."""
        found = []
        for folder, folders, files in os.walk(self.env["TMPDIR"]):
            found += [os.path.join(folder, name) for name in folders + files]
        return found

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


def run_in_terminal(argv, env, columns=None):
    """Runs argv on a pseudo-terminal (of `columns` columns when given) and
    returns its exit status and everything it wrote there."""
    pid, terminal = pty.fork()
    if pid == 0:
        if columns is not None:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.execve(argv[0], argv, env)
    seen = b""
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        seen += chunk
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    return os.waitstatus_to_exitcode(status), seen.decode()


class Lines:
    """The standard output of a running program, read line by line by a
    thread of its own (a select() on a buffered pipe misses buffered lines)."""

    def __init__(self, process):
        self.process = process
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def until(self, pattern, timeout=20):
        """Lines up to the first that matches."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s; seen: {seen!r}")
            seen.append(line)
            if re.search(pattern, line):
                return seen

    def rest(self, timeout=20):
        """The remaining lines and the standard error, once the program has ended."""
        self.process.wait(timeout=timeout)
        self.thread.join(timeout=timeout)
        rest = []
        while (line := self.lines.get()) is not None:
            rest.append(line)
        return "".join(rest), self.process.stderr.read()


@unittest.skipUnless(CLI and JLSIM, "TOLK_UPDATER_CLI and JLSIM are not set")
class CliTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulated()
        self.addCleanup(self.sim.close)

    def assertNothingLeft(self):
        self.assertEqual(self.sim.left_behind(), [])

    def test_update_outcomes_and_exit_statuses(self):
        # (device, exit status, outcome line on a pipe)
        cases = [
            (["E", "body"], 0, r"^Updated: the guitar body on drive E was updated in \d+\.\d s\.$"),
            (["F", "receiver", "--fail-at", "40"], 1, r"^Failed: .* drive F failed \(FAILED_DEVICE_DISCONNECTED at 40 %\)"),
            (["G", "R75_W382_245K", "--stall-at", "99"], 1, r"^Failed: .* drive G failed \(the flash ended at 99 %"),
        ]
        for device, status, outcome in cases:
            with self.subTest(device=device):
                self.sim.jlsim("plug", *device, "--duration-ms", "300")
                family = "receiver" if device[1] == "receiver" else "body"
                done = self.sim.run("update", family)
                self.assertEqual(done.returncode, status, done.stderr)
                lines = done.stdout.splitlines()
                self.assertRegex(lines[-1], outcome)
                # A pipe: whole lines, one per ten percent, no control characters.
                self.assertIsNone(CONTROL.search(done.stdout.replace("\n", "")), repr(done.stdout))
                tenths = [line for line in lines if re.fullmatch(rf"{device[0]}: \d+ %.*", line)]
                # (A stalled flash is tried twice: its tenths come twice.)
                self.assertTrue(all(a != b for a, b in zip(tenths, tenths[1:])), tenths)
                expected_top = {"E": "100", "F": "40", "G": "90"}[device[0]]
                self.assertTrue(tenths[-1].startswith(f"{device[0]}: {expected_top} %"), tenths)
                self.assertNothingLeft()
                self.sim.jlsim("unplug", device[0])

    def test_json_lines(self):
        self.sim.jlsim("plug", "F", "receiver", "--fail-at", "40", "--duration-ms", "300")
        done = self.sim.run("update", "receiver", "--json")
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = json_lines(done.stdout)
        self.assertTrue(all(list(line)[0] == "event" for line in lines), lines)
        statuses = [line["status"] for line in lines if line["event"] == "status"]
        self.assertEqual(statuses, ["CONNECTED", "UPDATING", "FAILED_DEVICE_DISCONNECTED"])
        for line in lines[:-1]:
            self.assertEqual((line["drive"], line["family"]), ("F", "receiver"))
        percents = [line["percent"] for line in lines if line["event"] == "progress"]
        self.assertEqual(percents[:21], list(range(0, 42, 2)))
        outcome = lines[-1]
        self.assertEqual(outcome["event"], "outcome")
        self.assertEqual((outcome["result"], outcome["status"], outcome["percent"]),
                         ("failed", "FAILED_DEVICE_DISCONNECTED", 40))
        self.assertRegex(outcome["finished"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertGreater(outcome["seconds"], 0)

        self.sim.jlsim("plug", "E", "body")
        self.sim.jlsim("plug", "H", "R99_UNKNOWN")
        listed = self.sim.run("list", "--json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(json_lines(listed.stdout), [
            {"event": "device", "drive": "E", "family": "body", "identity": "R73_9E16_245K"},
            {"event": "device", "drive": "F", "family": "receiver", "identity": "KRW_7QM42_318F"},
            {"event": "device", "drive": "H", "family": None, "identity": "R99_UNKNOWN"},
        ])
        self.assertNothingLeft()

    def test_waiting_for_a_device(self):
        # Nothing comes within --wait: 3, soon after the time.
        started = time.monotonic()
        done = self.sim.run("update", "body", "--wait", "1")
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn("No guitar body in update mode within 1 s.", done.stderr)
        self.assertLess(time.monotonic() - started, 10)
        self.assertNothingLeft()

        # A device of the other family is not taken; one on another drive
        # than --drive neither; the device that comes on it after a while is.
        self.sim.jlsim("plug", "E", "receiver")
        self.sim.jlsim("plug", "F", "body", "--duration-ms", "300")
        waiting = self.sim.start("update", "body", "--drive", "g", "--wait", "30", "--json")
        time.sleep(1.5)
        self.assertIsNone(waiting.process.poll())
        self.sim.jlsim("plug", "G", "body", "--duration-ms", "300")
        out, err = waiting.rest(timeout=30)
        self.assertEqual(waiting.process.returncode, 0, err)
        drives = {line["drive"] for line in json_lines(out)}
        self.assertEqual(drives, {"G"})
        self.assertNothingLeft()

    def test_usage_errors(self):
        for args, message in [
            (["update", "guitar"], "unknown family 'guitar': use body or receiver"),
            (["update", "body", "--frobnicate"], "--frobnicate"),
            (["update"], "family is required"),
            (["update", "body", "--drive", "EF"], "a drive is one letter"),
            (["update", "body", "--wait", "soon"], "--wait"),
            ([], "A subcommand is required"),
        ]:
            with self.subTest(args=args):
                done = self.sim.run(*args)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertIn(message, done.stderr)
                self.assertEqual(done.stdout, "")
        done = self.sim.run("--version")
        self.assertEqual(done.returncode, 0)
        self.assertRegex(done.stdout, r"^\d+\.\d+\.\d+\n$")

    def test_watch_flashes_each_plug_once(self):
        watch = self.sim.start("watch", "body", "--json")
        outcomes = []

        def next_outcome():
            line = json.loads(watch.until(r'"event":"outcome"')[-1])
            outcomes.append((line["drive"], line["result"]))

        # A device that stays in update mode after its update...
        self.sim.jlsim("plug", "E", "body", "--stay", "--duration-ms", "300")
        next_outcome()
        # ...is not flashed again while it stays plugged in, and another comes.
        time.sleep(1.5)
        self.sim.jlsim("plug", "F", "body", "--duration-ms", "300")
        next_outcome()
        # A new plug on the same drive is a new device (this one fails).
        self.sim.jlsim("unplug", "E")
        time.sleep(1.5)
        self.sim.jlsim("plug", "E", "R75_2BC8_245K", "--fail-at", "50", "--duration-ms", "300")
        next_outcome()
        time.sleep(1.5)
        watch.process.send_signal(signal.SIGINT)
        out, err = watch.rest()
        self.assertEqual(outcomes, [("E", "updated"), ("F", "updated"), ("E", "failed")])
        lines = json_lines(out)
        self.assertEqual([line["event"] for line in lines], ["summary"], "nothing flashed twice")
        summary = lines[0]
        self.assertEqual([entry["drive"] for entry in summary["updated"]], ["E", "F"])
        self.assertEqual([entry["drive"] for entry in summary["failed"]], ["E"])
        self.assertEqual(watch.process.returncode, 1, err)
        self.assertNothingLeft()

    def test_flash_guard(self):
        # A second program refuses the device the first one flashes: status 4
        # and the first one's process id; nothing flashed.
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "4000")
        first = self.sim.start("update", "body")
        first.until(r"^E: 10 %")
        second = self.sim.run("update", "body", "--wait", "20")
        self.assertEqual(second.returncode, 4, second.stderr)
        self.assertIn(f"Drive E is being updated by another TOLK Updater (process {first.process.pid}).",
                      second.stderr)
        self.assertNotIn("Flashing", second.stdout)

        # Killed mid-flash (no code of its own runs): the next program finds
        # the flash cut off, lists it, says so and flashes it again.
        first.until(r"^E: 30 %")
        first.process.kill()
        first.process.wait()
        listed = self.sim.run("list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        stopped = re.search(r"^E  body +R73_9E16_245K  last update stopped at (\d+) %$", listed.stdout, re.M)
        self.assertIsNotNone(stopped, listed.stdout)
        percent = int(stopped.group(1))
        self.assertGreaterEqual(percent, 20)
        listed = self.sim.run("list", "--json")
        self.assertEqual(json_lines(listed.stdout)[0]["last_flash"], {"outcome": "interrupted", "percent": percent})

        again = self.sim.run("update", "body")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn(f"The last update of drive E stopped at {percent} % when the updater closed.", again.stderr)
        journal_file = os.path.join(self.sim.env["XDG_STATE_HOME"], "com.tolk.ui", "flash-journal.json")
        with open(journal_file) as journal:
            flashes = json.load(journal)["flashes"]
        self.assertEqual([(f["outcome"], f.get("cause")) for f in flashes], [("interrupted", "ended"), ("updated", None)])
        self.assertEqual(flashes[0]["pid"], first.process.pid)
        self.assertNothingLeft()

    def test_interruption(self):
        # While waiting: ends at once with 130.
        waiting = self.sim.start("update", "receiver")
        waiting.until("Waiting for a receiver")
        waiting.process.send_signal(signal.SIGINT)
        _, err = waiting.rest(timeout=10)
        self.assertEqual(waiting.process.returncode, 130)
        self.assertIn("no device was flashed", err)
        self.assertNothingLeft()

        # During a flash: the flash goes on to its end, and so does the status.
        for signal_sent in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_sent):
                self.sim.jlsim("plug", "E", "body", "--duration-ms", "2000")
                flashing = self.sim.start("update", "body")
                flashing.until(r"^E: 10 %")
                flashing.process.send_signal(signal_sent)
                out, err = flashing.rest()
                self.assertEqual(flashing.process.returncode, 0, err)
                self.assertIn("The flash of drive E goes on; the program ends when it ends.", err)
                self.assertIn("was updated", out)
                self.assertNothingLeft()

        # A second Ctrl+C ends now, with a warning, and the library file goes.
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "4000")
        flashing = self.sim.start("update", "body")
        flashing.until(r"^E: 10 %")
        flashing.process.send_signal(signal.SIGINT)
        time.sleep(0.3)
        flashing.process.send_signal(signal.SIGINT)
        out, err = flashing.rest(timeout=5)
        self.assertEqual(flashing.process.returncode, 130, err)
        self.assertIn("Ending now: the device on drive E may need another update.", err)
        self.assertNotIn("was updated", out)
        self.assertNothingLeft()

    def test_terminal(self):
        """A pseudo-terminal: one line redrawn in place, colour unless NO_COLOR."""
        for no_color in (False, True):
            with self.subTest(no_color=no_color):
                self.sim.jlsim("plug", "E", "body", "--duration-ms", "1500")
                env = dict(self.sim.env, TERM="xterm", COLUMNS="200")
                if no_color:
                    env["NO_COLOR"] = "1"
                status, text = run_in_terminal([CLI, "update", "body"], env)
                self.assertEqual(status, 0, text)
                # Every progress drawing starts with a carriage return, and
                # the line ends only once: no line per percentage.
                drawings = re.findall(r"\rE: +(\d+) % \[([#-]{20})\]", text)
                self.assertGreater(len(drawings), 10, repr(text))
                self.assertEqual(drawings[-1], ("100", "#" * 20))
                self.assertEqual(text.count("\n"), text.count("\r\n"))  # the terminal's own line ends
                progress_lines = [line for line in text.split("\r\n") if "%" in line]
                self.assertEqual(len(progress_lines), 1, progress_lines)
                self.assertRegex(text, r"about \d+ s left")
                self.assertEqual("\x1b[" in text, not no_color, repr(text))
                self.assertIn("the guitar body on drive E was updated", text)
                self.sim.jlsim("unplug", "E")

    def test_narrow_terminal(self):
        """The redrawn line never wraps on a narrow terminal."""
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "1500")
        _, text = run_in_terminal([CLI, "update", "body"], dict(self.sim.env, TERM="xterm", NO_COLOR="1"), columns=30)
        drawings = re.findall(r"\r(E: [^\r\n]*)", text)
        self.assertTrue(drawings)
        self.assertLessEqual(max(len(d) for d in drawings), 29, drawings)


if __name__ == "__main__":
    unittest.main()
