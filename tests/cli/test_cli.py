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


def run_in_terminal(argv, env, columns=None, resize=None):
    """Runs argv on a pseudo-terminal (of `columns` columns when given) and
    returns its exit status and the very bytes it wrote there: the terminal
    does not turn "\\n" into "\\r\\n" (no ONLCR). `resize`: (pattern, columns),
    the terminal's new width once the output matches the pattern."""
    pid, terminal = pty.fork()
    if pid == 0:
        if columns is not None:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        attributes = termios.tcgetattr(0)
        attributes[1] &= ~termios.ONLCR
        termios.tcsetattr(0, termios.TCSANOW, attributes)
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
        if resize and re.search(resize[0], seen.decode(errors="replace")):
            fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resize[1], 0, 0))
            resize = None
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
        # The simulator's images carry these versions.
        body, receiver = "to firmware body-1\.0\.0", "to firmware receiver-1\.0\.0"
        # (device, exit status, outcome line on a pipe, the tenths on a pipe)
        cases = [
            (["E", "body"], 0,
             rf"^Updated: the guitar body on drive E \(R73_9E16_245K\) was updated {body} in \d+\.\d s\.$",
             list(range(0, 101, 10))),
            # A failed device stays in update mode: not called disconnected.
            (["F", "receiver", "--fail-at", "40"], 1,
             rf"^Failed: the update of the receiver on drive F \(KRW_7QM42_318F\) {receiver} failed \(the flash "
             r"failed at 40 %\); it is still in update mode: update it again\.$",
             [0, 10, 20, 30, 40]),
            # A stalled flash is tried twice, said between the two.
            (["G", "R75_W382_245K", "--stall-at", "99"], 1,
             rf"^Failed: the update of the guitar body on drive G \(R75_W382_245K\) {body} failed \(the flash "
             r"ended at 99 % without finishing\); it is still in update mode: update it again\.$",
             list(range(0, 91, 10)) + ["stopped at 99 %; trying once more"] + list(range(0, 91, 10))),
        ]
        for device, status, outcome, tenths in cases:
            with self.subTest(device=device):
                self.sim.jlsim("plug", *device, "--duration-ms", "300")
                family = "receiver" if device[1] == "receiver" else "body"
                done = self.sim.run("update", family)
                self.assertEqual(done.returncode, status, done.stderr)
                # Standard error: nothing after a success; after a failure only
                # the log's error lines of the flash's course.
                if status == 0:
                    self.assertEqual(done.stderr, "")
                for line in done.stderr.splitlines():
                    self.assertRegex(line, r"^\S+Z ERROR ui::guitar_korvel(_dongle)?::firmware: ")
                lines = done.stdout.splitlines()
                self.assertRegex(lines[-1], outcome)
                # A pipe: whole lines, one per ten percent, no control characters.
                self.assertIsNone(CONTROL.search(done.stdout.replace("\n", "")), repr(done.stdout))
                drive = device[0]
                seen = []
                for line in lines:
                    if match := re.fullmatch(rf"{drive}: (\d+) %.*", line):
                        seen.append(int(match.group(1)))
                    elif line.startswith(f"{drive}: "):
                        seen.append(line[len(drive) + 2:])
                self.assertEqual(seen, tenths, lines)
                self.assertNothingLeft()
                self.sim.jlsim("unplug", device[0])

    def test_time_left_and_took_follow_the_flash(self):
        """The time left at each tenth and the time taken, against the
        simulated flash's own pace (3 s from 0 to 100 %)."""
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "3000")
        done = self.sim.run("update", "body")
        self.assertEqual(done.returncode, 0, done.stderr)
        estimates = {int(p): int(s) for p, s in re.findall(r"^E: (\d+) % \(about (\d+) s left\)$", done.stdout, re.M)}
        self.assertTrue(estimates, done.stdout)
        for percent, left in estimates.items():
            # The flash has at least this much to go at that point (to the
            # nearest second); a slow machine only makes it longer.
            at_least = round(3.0 * (100 - percent) / 100 - 0.5)
            self.assertGreaterEqual(left, max(1, at_least), (percent, done.stdout))
            self.assertLessEqual(left, 3 * 3.0 * (100 - percent) / 100 + 2, (percent, done.stdout))
        took = float(re.search(r"was updated to firmware \S+ in (\d+\.\d) s\.", done.stdout).group(1))
        self.assertGreaterEqual(took, 2.9)
        self.assertNothingLeft()

    def test_json_lines(self):
        self.sim.jlsim("plug", "F", "receiver", "--fail-at", "40", "--duration-ms", "300")
        done = self.sim.run("update", "receiver", "--json")
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = json_lines(done.stdout)
        self.assertEqual({k: v for k, v in lines[0].items() if k != "time"},
                         {"event": "start", "schema": 1, "command": "update", "family": "receiver"})
        for line in lines:
            self.assertEqual(list(line)[:2], ["event", "time"], line)
            self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        statuses = [line["status"] for line in lines if line["event"] == "status"]
        self.assertEqual(statuses, ["CONNECTED", "UPDATING", "FAILED_DEVICE_DISCONNECTED"])
        for line in lines[1:]:
            self.assertEqual((line["drive"], line["family"], line["identity"]), ("F", "receiver", "KRW_7QM42_318F"))
            self.assertEqual(line["firmware"], "receiver-1.0.0")
        percents = [line["percent"] for line in lines if line["event"] == "progress"]
        self.assertEqual(percents, list(range(0, 42, 2)) + [0])
        outcome = lines[-1]
        self.assertEqual(outcome["event"], "outcome")
        self.assertEqual((outcome["result"], outcome["status"], outcome["percent"], outcome["in_update_mode"]),
                         ("failed", "FAILED_DEVICE_DISCONNECTED", 40, True))
        self.assertRegex(outcome["finished"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertGreater(outcome["seconds"], 0)

        # A stall: the retry is said between the attempts, and the outcome is
        # timed from the second attempt.
        self.sim.jlsim("plug", "G", "R75_W382_245K", "--stall-at", "98", "--duration-ms", "300")
        done = self.sim.run("update", "body", "--json")
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = json_lines(done.stdout)
        events = [line["event"] for line in lines]
        at = events.index("retry")
        self.assertEqual((lines[at]["attempt"], lines[at]["percent"], lines[at]["identity"]), (2, 98, "R75_W382_245K"))
        self.assertEqual([line["percent"] for line in lines[:at] if line["event"] == "progress"][-1], 98)
        self.assertEqual([line["percent"] for line in lines[at:] if line["event"] == "progress"][0], 0)
        self.assertEqual(events.count("retry"), 1)
        self.sim.jlsim("unplug", "G")

        # A pause of 7 s: a heartbeat (every 5 s, on the clock's 1 s ticks) during it.
        self.sim.jlsim("plug", "H", "body", "--pause-at", "40", "--pause-ms", "7000", "--duration-ms", "300")
        done = self.sim.run("update", "body", "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        beats = [line for line in json_lines(done.stdout) if line["event"] == "heartbeat"]
        self.assertTrue(beats, done.stdout)
        self.assertEqual(beats[0]["percent"], 40)
        self.assertGreaterEqual(beats[0]["elapsed_s"], 5)
        self.sim.jlsim("unplug", "H")

        self.sim.jlsim("plug", "E", "body")
        self.sim.jlsim("plug", "H", "R99_UNKNOWN")
        listed = self.sim.run("list", "--json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        untimed = [{k: v for k, v in line.items() if k != "time"} for line in json_lines(listed.stdout)]
        self.assertEqual(untimed, [
            {"event": "start", "schema": 1, "command": "list", "family": None},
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

        # --wait 0 looks at the drives once: a device plugged in is taken.
        # A flash longer than --wait is never cut.
        for wait, duration in (("0", "300"), ("1", "2500")):
            with self.subTest(wait=wait):
                self.sim.jlsim("plug", "E", "body", "--duration-ms", duration)
                done = self.sim.run("update", "body", "--wait", wait)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("was updated", done.stdout)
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
        drives = {line["drive"] for line in json_lines(out) if "drive" in line}
        self.assertEqual(drives, {"G"})
        self.assertNothingLeft()

    def test_usage_errors(self):
        # (arguments, text on standard error)
        for args, message in [
            (["update", "guitar"], "unknown family 'guitar': use body or receiver"),
            (["update", "bdy"], "unknown family 'bdy'; did you mean 'body'?"),
            (["update", "body", "--frobnicate"], "--frobnicate"),
            (["update"], "family is required"),
            (["update", "body", "--drive", "EF"], "a drive is one letter"),
            (["update", "body", "--wait", "soon"], "'soon' is not a number of seconds from 0 to 604800 (one week)"),
            (["update", "body", "--wait", "nan"], "'nan' is not a number of seconds"),
            (["update", "body", "--wait", "inf"], "'inf' is not a number of seconds"),
            (["update", "body", "--wait", "-1"], "'-1' is not a number of seconds"),
            (["update", "body", "--wait", "604801"], "'604801' is not a number of seconds"),
            (["updaet", "body"], "unknown command 'updaet'; did you mean 'update'?"),
            (["lst"], "unknown command 'lst'; did you mean 'list'?"),
            (["Update", "body"], "unknown command 'Update'; did you mean 'update'?"),
            (["--json", "wacht", "body"], "unknown command 'wacht'; did you mean 'watch'?"),
            (["frobnicate"], "unknown command 'frobnicate': use list, update, watch or help"),
            (["help", "updat"], "unknown command 'updat'; did you mean 'update'?"),
            (["--json"], "A subcommand is required"),
            ([], "Usage: tolk-updater-cli list"),
        ]:
            with self.subTest(args=args):
                done = self.sim.run(*args)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertIn(message, done.stderr)
                self.assertEqual(done.stdout, "")
        done = self.sim.run("--version")
        self.assertEqual(done.returncode, 0)
        self.assertRegex(done.stdout, r"^\d+\.\d+\.\d+\n$")
        # Help, on standard output: the whole of it with every exit status,
        # or one command's.
        for args, expected in [
            (["help"], ["list", "update", "watch", "Exit status:", "\n  3 ", "\n  129 ", "\n  130 ", "\n  143 ", "\n  740 "]),
            (["--help"], ["Exit status:"]),
            (["help", "update"], ["--wait", "--drive", "family"]),
            (["help", "watch"], ["--drive"]),
        ]:
            with self.subTest(args=args):
                done = self.sim.run(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                for text in expected:
                    self.assertIn(text, done.stdout)
                self.assertEqual(done.stderr, "")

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

    def test_watch_counts_takes_only_its_drive_and_logs(self):
        """watch --drive E --log FILE, every flash a success: the running count
        between devices, the other drive left alone, status 0, and the lines
        for people in the file, each after its time."""
        log = os.path.join(self.sim.root, "shop.log")
        with open(log, "w") as earlier:
            earlier.write("an earlier line\n")
        self.sim.jlsim("plug", "G", "body", "--duration-ms", "300")
        watch = self.sim.start("watch", "body", "--drive", "E", "--log", log)
        watch.until("Waiting for a guitar body in update mode on drive E")
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "300")
        watch.until(r"^Updated: the guitar body on drive E")
        self.assertEqual(watch.until(r"waiting for the next")[-1],
                         "1 updated, 0 failed; waiting for the next guitar body...\n")
        watch.process.send_signal(signal.SIGINT)
        out, err = watch.rest()
        self.assertEqual(watch.process.returncode, 0, err)
        self.assertTrue(out.startswith("Summary: 1 updated, 0 failed.\n"), out)
        self.assertRegex(out, r"\n  E  body      R73_9E16_245K  body-1\.0\.0  updated  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  \d+\.\d s\n")
        self.assertFalse(os.path.exists(os.path.join(self.sim.env["TOLK_DRIVES"], "G", "firmware.bin")))
        with open(log) as written:
            logged = written.read().splitlines()
        self.assertEqual(logged[0], "an earlier line")
        for line in logged[1:]:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ .")
        self.assertTrue(any("Updated: the guitar body on drive E (R73_9E16_245K) was updated" in line for line in logged))
        self.assertTrue(any(line.endswith(" E: 100 %") for line in logged), logged)
        self.assertTrue(any(line.endswith(" Summary: 1 updated, 0 failed.") for line in logged), logged)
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
        devices = [line for line in json_lines(listed.stdout) if line["event"] == "device"]
        self.assertEqual(devices[0]["last_flash"], {"outcome": "interrupted", "percent": percent})

        again = self.sim.run("update", "body")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn(f"The last update of drive E stopped at {percent} % when the updater closed.", again.stderr)
        journal_file = os.path.join(self.sim.env["XDG_STATE_HOME"], "com.tolk.ui", "flash-journal.json")
        with open(journal_file) as journal:
            flashes = json.load(journal)["flashes"]
        self.assertEqual([(f["outcome"], f.get("cause")) for f in flashes], [("interrupted", "ended"), ("updated", None)])
        self.assertEqual(flashes[0]["pid"], first.process.pid)
        self.assertNothingLeft()

    def test_other_family_is_named(self):
        self.sim.jlsim("plug", "F", "receiver")
        done = self.sim.run("update", "body", "--wait", "1")
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertEqual(done.stderr.count("A receiver is on drive F; this command updates guitar bodies.\n"), 1,
                         done.stderr)
        self.assertNothingLeft()

    def test_interruption(self):
        # While waiting: ends at once, with the signal's status.
        for signal_sent, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(waiting=signal_sent):
                waiting = self.sim.start("update", "receiver")
                waiting.until("Waiting for a receiver")
                waiting.process.send_signal(signal_sent)
                _, err = waiting.rest(timeout=10)
                self.assertEqual(waiting.process.returncode, status)
                if signal_sent != signal.SIGHUP:
                    self.assertIn("no device was flashed", err)
                self.assertNothingLeft()

        # During a flash: the flash goes on to its end, and so does the status;
        # after a hang-up nothing more is written (the terminal is gone).
        for signal_sent in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(flashing=signal_sent):
                self.sim.jlsim("plug", "E", "body", "--duration-ms", "2000")
                flashing = self.sim.start("update", "body")
                flashing.until(r"^E: 10 %")
                flashing.process.send_signal(signal_sent)
                out, err = flashing.rest()
                self.assertEqual(flashing.process.returncode, 0, err)
                if signal_sent == signal.SIGHUP:
                    self.assertEqual((out, err), ("", ""))
                else:
                    self.assertIn("The flash of drive E goes on; the program ends when it ends.", err)
                    self.assertIn("was updated", out)
                self.assertTrue(os.path.exists(os.path.join(self.sim.env["TOLK_DRIVES"], "E", "firmware.bin")))
                self.assertNothingLeft()

        # A second Ctrl+C soon after the first (a key pressed twice) does not
        # end the flash; one at least 2 s after the notice ends now, with a
        # warning, and the library file goes.
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "8000")
        flashing = self.sim.start("update", "body")
        flashing.until(r"^E: 10 %")
        flashing.process.send_signal(signal.SIGINT)
        time.sleep(0.3)
        flashing.process.send_signal(signal.SIGINT)
        time.sleep(0.5)
        self.assertIsNone(flashing.process.poll(), "a second Ctrl+C within 2 s ended the flash")
        # From 2 s after the first on, a Ctrl+C ends it (sent again until it
        # does: a slow machine may have taken the first one late).
        time.sleep(1.7)
        while flashing.process.poll() is None:
            flashing.process.send_signal(signal.SIGINT)
            time.sleep(0.5)
        out, err = flashing.rest(timeout=5)
        self.assertEqual(flashing.process.returncode, 130, err)
        self.assertIn("Ctrl+C ends the program only 2 s after the first", err)
        self.assertIn("Ending now: the device on drive E may need another update.", err)
        self.assertNotIn("was updated", out)
        self.assertNothingLeft()

    def test_two_programs_at_once(self):
        """Two programs on two families at once: each its own library file,
        both succeed, and neither says anything on standard error."""
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "1500")
        self.sim.jlsim("plug", "F", "receiver", "--duration-ms", "1500")
        body = self.sim.start("update", "body")
        receiver = self.sim.start("update", "receiver")
        for program in (body, receiver):
            out, err = program.rest(timeout=30)
            self.assertEqual(program.process.returncode, 0, err)
            self.assertIn("was updated", out)
            self.assertEqual(err, "")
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
                # the line ends only once, before the outcome: no line per
                # percentage.
                drawings = re.findall(r"\rE: +(\d+) % \[([#-]{20})\]  \d+ s", text)
                self.assertGreater(len(drawings), 10, repr(text))
                self.assertEqual(drawings[-1], ("100", "#" * 20))
                redrawn = text[text.index("\rE:"):text.index("the guitar body on drive E (R73_9E16_245K) was updated")]
                self.assertEqual(redrawn.count("\n"), 1, repr(redrawn))
                self.assertRegex(text, r"about \d+ s left")
                self.assertEqual("\x1b[" in text, not no_color, repr(text))
                self.sim.jlsim("unplug", "E")

    def test_resized_terminal(self):
        """A terminal narrowed during the flash: the drawings after it fit
        the new width, and the line is still one line."""
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "2500")
        status, text = run_in_terminal([CLI, "update", "body"], dict(self.sim.env, TERM="xterm", NO_COLOR="1"),
                                       columns=120, resize=(r"\rE: +[3-9]\d %", 30))
        self.assertEqual(status, 0, text)
        drawings = re.findall(r"\r(E: [^\r\n]*)", text)
        self.assertGreater(max(len(d) for d in drawings), 29, "drawn wider before the resize")
        self.assertEqual(drawings[-1], "E: 100 % [" + "#" * 19, drawings[-3:])
        self.assertLessEqual(len(drawings[-1]), 29)
        redrawn = text[text.index("\rE:"):text.index("Updated:")]
        self.assertEqual(redrawn.count("\n"), 1, repr(redrawn))

    def test_narrow_terminal(self):
        """The redrawn line never wraps on a narrow terminal."""
        self.sim.jlsim("plug", "E", "body", "--duration-ms", "1500")
        _, text = run_in_terminal([CLI, "update", "body"], dict(self.sim.env, TERM="xterm", NO_COLOR="1"), columns=30)
        drawings = re.findall(r"\r(E: [^\r\n]*)", text)
        self.assertTrue(drawings)
        self.assertLessEqual(max(len(d) for d in drawings), 29, drawings)


if __name__ == "__main__":
    unittest.main()
