#!/usr/bin/env python3
"""End-to-end runs of the cross-built nettrainer.exe under wine64.

The trainer reads keys with _getch, which needs a real console: Wine gives
one when the program runs in a pseudo-terminal, so each run gets its own pty.
Wine's console draws through terminal escape sequences (cursor hiding, runs
of spaces as cursor moves); the text is turned back into plain lines before
it is compared.

usage: windows_e2e.py BIN_DIR WORK_DIR WINE64 WINEPREFIX [--linux-netmodel PATH] [--only batch]
  BIN_DIR   the cross build's bin folder (nettrainer.exe, netmodel.exe and the example waveforms)
  WORK_DIR  scratch folder; emptied and refilled
  --linux-netmodel PATH   the Linux build's netmodel: the batch under Wine must
                          write the bytes it writes for the same command
  --only batch            run the batch check alone
"""

import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

WAIT_SECONDS = 120  # Wine's first start in a fresh prefix can be slow on a busy machine
QUIET_SECONDS = 2.0

BANNER = ("Vellumstorm Synth - Neural Net Model Trainer\n"
          "--------------------------------------------\n\n")
WAVE_HEADING = "Single-cycle waveform to train on?\n\n"
COMMAND_MENU = ("1) train 1 epoch   2) 100   3) 1000   4) 5000   "
                "n) new model  s) save  q) quit\n")
PRESS_ANY_KEY = "\nPress any key to exit.\n"
SAVE_FAILED = "Couldn't save to:\n  {path}\nMake sure the folder has write permissions.\n"
SAVED = ("\nModel successfully saved:\n  {path}\n\n"
         "Select it via the Osc Model knob after reloading the VST plugin.\n")

# Twelve waveforms, so the menu has letter keys ('a' and 'b') and the first
# unused letter ('c') can be checked as ignored.
WAV_NAMES = ["sine", "triangle", "saw", "square", "pulse", "organ", "bell", "formant",
             "sine2", "saw2", "bell2", "square2"]


class Failure(Exception):
    pass


_CSI = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")
_OSC = re.compile(rb"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)")


def plain_text(raw):
    """The text a reader sees, from what Wine's console wrote to the tty."""
    raw = _OSC.sub(b"", raw)

    def csi(match):
        params, final = match.group(1), match.group(2)
        if final == b"C":  # cursor forward: Wine's way of writing spaces
            return b" " * (int(params) if params.isdigit() else 1)
        return b""  # cursor visibility, erase to end of line, positioning

    raw = _CSI.sub(csi, raw)
    raw = raw.replace(b"\r\n", b"\n").replace(b"\r", b"")
    text = raw.decode("latin-1")
    # Trailing blanks may be drawn as erasures rather than spaces.
    return "\n".join(line.rstrip(" ") for line in text.split("\n"))


def rstrip_lines(text):
    return "\n".join(line.rstrip(" ") for line in text.split("\n"))


class Run:
    """One trainer process in a pseudo-terminal."""

    def __init__(self, exe, wine64, prefix, log):
        env = dict(os.environ)
        env.update(WINEDEBUG="-all", WINEPREFIX=prefix, WINEDLLOVERRIDES="mscoree,mshtml=d",
                   TERM="xterm", LC_ALL="C")
        env.pop("DISPLAY", None)
        self.log = log
        self.raw = b""
        self.seen = 0  # characters of plain text already matched
        self.status = None
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                # Wine puts the terminal into raw mode only when the program
                # first reads a key; a key typed before that would be echoed
                # (and Return turned into a newline) by the terminal itself.
                attrs = termios.tcgetattr(0)
                attrs[0] &= ~termios.ICRNL
                attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON)
                termios.tcsetattr(0, termios.TCSANOW, attrs)
                os.chdir(os.path.dirname(exe))
                os.execve(wine64, [wine64, exe], env)
            finally:
                os._exit(127)
        # A screen larger than the plot, so nothing has to scroll sideways.
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 120, 0, 0))

    def _pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.2))
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return False
            if not data:
                return False
            self.raw += data
            self.log.write(data)
            self.log.flush()

    def text(self):
        return plain_text(self.raw)

    def expect(self, what, pattern=False):
        """Waits until `what` (text, or a regex) appears after what was matched last."""
        end = time.monotonic() + WAIT_SECONDS
        alive = True
        while True:
            fresh = self.text()[self.seen:]
            if pattern:
                match = re.search(what, fresh)
                if match:
                    self.seen += match.end()
                    return match
            else:
                at = fresh.find(rstrip_lines(what))
                if at >= 0:
                    self.seen += at + len(rstrip_lines(what))
                    return None
            if not alive or time.monotonic() > end:
                raise Failure("expected %r, got after the last match:\n%s" % (what, fresh))
            alive = self._pump(0.5)

    def expect_silence(self, why):
        """Nothing visible may be written for a while (an ignored key)."""
        self._pump(QUIET_SECONDS)
        fresh = self.text()[self.seen:]
        if fresh.strip("\n") != "":
            raise Failure("%s: expected no output, got %r" % (why, fresh))
        self.seen += len(fresh)

    def send(self, data):
        os.write(self.fd, data.encode("latin-1"))

    def wait_exit(self):
        end = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < end:
            self._pump(0.2)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
                self._pump(0.2)
                os.close(self.fd)
                return self.status
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        raise Failure("the trainer did not end")

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass


def windows_path(unix_path):
    """The path Wine shows for a Unix path (through drive Z:, which maps /)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def menu_entries(text):
    """Key label -> name, from the waveform menu."""
    return dict(re.findall(r"(?:^|\s)([0-9a-z ])\) (\S+\.wav)", text))


def check_model_file(path, size, header, trailer):
    if not os.path.isfile(path):
        raise Failure("no model file at %s" % path)
    data = open(path, "rb").read()
    if len(data) != size:
        raise Failure("%s: %d bytes, expected %d" % (path, len(data), size))
    if data[:len(header)] != header:
        raise Failure("%s: header %s, expected %s" % (path, data[:len(header)].hex(" "), header.hex(" ")))
    if data[-len(trailer):] != trailer:
        raise Failure("%s: trailer %s, expected %s" % (path, data[-len(trailer):].hex(" "), trailer.hex(" ")))


def train_and_save(exe, folder, wine64, prefix, log):
    """Menu keys (ignored and upper-case), default size, one epoch, a failed
    and a successful save, exit status 0."""
    run = Run(exe, wine64, prefix, log)
    try:
        run.expect(BANNER)
        run.expect(WAVE_HEADING)
        deadline = time.monotonic() + WAIT_SECONDS
        while len(menu_entries(run.text())) < len(WAV_NAMES) and time.monotonic() < deadline:
            run._pump(0.3)
        entries = menu_entries(run.text())
        if sorted(entries.values()) != sorted(n + ".wav" for n in WAV_NAMES):
            raise Failure("menu lists %r" % entries)
        # Give the trainer time to reach its first key read before typing.
        run._pump(0.5)
        run.seen = len(run.text())

        # Punctuation, Tab, Enter, and letters past the last entry name nothing.
        for key in ["!", "\t", "\r", "c", "z", "#"]:
            run.send(key)
        run.expect_silence("ignored menu keys")

        # Upper case counts as lower case: 'B' is entry 11.
        chosen = entries["b"]
        run.send("B")
        run.expect("Size: ")
        run.send("\r")  # default size
        run.expect("Initialized random 8x8x8 model.\n")
        run.expect(COMMAND_MENU)

        for key in ["x", "9", "\r"]:
            run.send(key)
        run.expect_silence("ignored command keys")

        run.send("1")
        run.expect(r"Epoch 1 / 1:  Total Error: \d+\.\d\d%\n", pattern=True)
        run.expect(COMMAND_MENU)

        # An empty name leaves the folder itself as the path: refused, the model stays.
        directory = windows_path(folder) + "\\"
        run.send("s")
        run.expect("Model filename? (should end with .net)     Wav is: %s\n" % chosen)
        run.send("\r")
        run.expect(SAVE_FAILED.format(path=directory))
        run.expect(COMMAND_MENU)

        run.send("S")
        run.expect("Model filename? (should end with .net)     Wav is: %s\n" % chosen)
        run.send("lead.net\r")
        run.expect(SAVED.format(path=directory + "lead.net"))
        run.expect(PRESS_ANY_KEY)
        run.send(" ")
        status = run.wait_exit()
        if status != 0:
            raise Failure("exit status %d after a save, expected 0" % status)
    finally:
        run.close()

    # 8x8x8: L = 5, P = 169.
    check_model_file(os.path.join(folder, "lead.net"), 705,
                     bytes.fromhex("05000000 01000000 08000000 08000000 08000000 01000000"),
                     bytes.fromhex("0101010100"))
    left = [name for name in os.listdir(folder) if name.endswith(".partial")]
    if left:
        raise Failure("temporary files were left behind: %r" % left)


def small_model_and_quit(exe, folder, wine64, prefix, log):
    """A typed size and 'Q' (upper case): exit status 0, nothing written."""
    before = set(os.listdir(folder))
    run = Run(exe, wine64, prefix, log)
    try:
        run.expect(WAVE_HEADING)
        run.send("0")
        run.expect("Size: ")
        run.send("4\r")
        run.expect("Initialized random 4 model.\n")
        run.expect(COMMAND_MENU)
        run.send("Q")
        run.expect(PRESS_ANY_KEY)
        run.send("q")
        status = run.wait_exit()
        if status != 0:
            raise Failure("exit status %d after 'q', expected 0" % status)
    finally:
        run.close()
    if set(os.listdir(folder)) != before:
        raise Failure("'q' changed the folder: %r" % (set(os.listdir(folder)) ^ before))


def names_in_any_script(bin_dir, work_dir, wine64, prefix, log):
    """Through a pipe: names outside the ANSI code page are listed, loaded and
    saved whole (the UTF-8 manifest); a folder named *.wav and a file x.wavx
    (which "*.wav" matches through its 8.3 name) are not listed."""
    folder = os.path.join(work_dir, "names")
    os.makedirs(folder)
    shutil.copy2(os.path.join(bin_dir, "nettrainer.exe"), folder)
    sine = os.path.join(bin_dir, "sine.wav")
    for name in ("Grüße.wav", "波形.wav", "x.wavx"):
        shutil.copy2(sine, os.path.join(folder, name))
    os.makedirs(os.path.join(folder, "folder.wav"))
    env = dict(os.environ)
    env.update(WINEDEBUG="-all", WINEPREFIX=prefix, WINEDLLOVERRIDES="mscoree,mshtml=d")
    script = "14\n1sété.net\nk".encode("utf-8")
    done = subprocess.run([wine64, os.path.join(folder, "nettrainer.exe")], input=script,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, cwd=folder,
                          timeout=WAIT_SECONDS)
    log.write(done.stdout)
    text = done.stdout.replace(b"\r\n", b"\n").decode("utf-8", "replace")
    if "0) Grüße.wav   1) 波形.wav    \n\n" not in text:
        raise Failure("the menu is not the two UTF-8 names alone:\n%s" % text)
    if "Wav is: 波形.wav\n" not in text:
        raise Failure("the save prompt lost the name:\n%s" % text)
    if done.returncode != 0:
        raise Failure("exit status %d after a save, expected 0" % done.returncode)
    if os.path.getsize(os.path.join(folder, "été.net")) != 71:
        raise Failure("été.net is not the 71-byte model")
    left = [name for name in os.listdir(folder) if name.endswith(".partial")]
    if left:
        raise Failure("temporary files were left behind: %r" % left)


# A small library for netmodel batch: two sub-folders, names outside ASCII
# (UTF-8 through the manifest, in the file names and in the report), and one
# file that isn't a WAV. 2x2 and 3 epochs keep each model well under a second.
BATCH_LIBRARY = {"keys/organ.wav": "organ.wav", "keys/clé.wav": "bell.wav",
                 "strings/пила.wav": "saw.wav", "strings/square.wav": "square.wav"}
BATCH_BROKEN = "strings/broken.wav"
BATCH_OPTIONS = ["--seed", "1765600000", "--size", "2x2", "--epochs", "3"]


def run_netmodel(command, args, cwd, env):
    """Exit status, standard output and standard error (UTF-8, Unix line ends).
    The streams go to files, not pipes: a wineserver started by the run would
    hold a pipe open, and the run would seem to last until it exits."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(command + args, cwd=cwd, stdout=out, stderr=err, env=env,
                                timeout=WAIT_SECONDS).returncode

        def text(stream):
            stream.seek(0)
            return stream.read().replace(b"\r\n", b"\n").decode("utf-8", "replace")
        return status, text(out), text(err)


def files_below(folder):
    """Relative path (with '/') -> bytes, for every file below `folder`."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder).replace(os.sep, "/")] = f.read()
    return files


def without_seconds(files):
    """The files of a batch folder as two runs of one command must write them:
    the seconds a try took (in the records and report.csv) are left out."""
    kept = {}
    for name, data in files.items():
        lines = data.split(b"\n")
        if name.endswith(".net.batch"):
            # try SEED ERROR WORST_PHASE WORST_ERROR SECONDS KEPT
            lines = [b" ".join(l.split(b" ")[:5] + l.split(b" ")[6:]) if l.startswith(b"try ") else l
                     for l in lines]
        elif name == "report.csv":
            lines = [b",".join(l.split(b",")[:8] + l.split(b",")[9:]) for l in lines]
        kept[name] = b"\n".join(lines)
    return kept


def differences(mine, theirs):
    names = sorted(set(mine) | set(theirs))
    return [n for n in names if mine.get(n) != theirs.get(n)]


def batch_library(bin_dir, work_dir, wine64, prefix, linux_netmodel):
    """netmodel.exe batch with two jobs: the refused file named and the rest
    trained, the models under their sources' paths, the report; the same
    command again skips what is done and changes no byte; the bytes are the
    Linux build's for the same command; two shards merged and reported are the
    unsharded run."""
    folder = os.path.join(work_dir, "batch")
    library = os.path.join(folder, "library")
    for name, source in BATCH_LIBRARY.items():
        os.makedirs(os.path.dirname(os.path.join(library, name)), exist_ok=True)
        shutil.copy2(os.path.join(bin_dir, source), os.path.join(library, name))
    with open(os.path.join(library, BATCH_BROKEN), "wb") as f:
        f.write(b"not a waveform\n")
    env = dict(os.environ)
    env.update(WINEDEBUG="-all", WINEPREFIX=prefix, WINEDLLOVERRIDES="mscoree,mshtml=d")
    windows = [wine64, os.path.join(bin_dir, "netmodel.exe")]

    def batch(command, out, *extra):
        return run_netmodel(command, ["batch", "library", "-o", out] + BATCH_OPTIONS + ["--jobs", "2"] + list(extra),
                            folder, env)

    status, out, refused = batch(windows, "models")
    if status != 1:
        raise Failure("exit status %d with a refused file, expected 1\n%s%s" % (status, out, refused))
    refusal = [line for line in refused.split("\n") if "broken.wav" in line]
    if len(refusal) != 1 or not refusal[0].endswith("broken.wav: not a wav file (no RIFF/WAVE header)"):
        raise Failure("the refused file is not named with its reason:\n%s" % refused)
    if "4 trained, 0 already done, 1 failed" not in out:
        raise Failure("the summary is not 4 trained, 1 failed:\n%s" % out)
    first = files_below(os.path.join(folder, "models"))
    expected = sorted(name[:-4] + ".net" for name in BATCH_LIBRARY)
    if sorted(n for n in first if n.endswith(".net")) != expected:
        raise Failure("models %r, expected %r" % (sorted(n for n in first if n.endswith(".net")), expected))
    csv = first.get("report.csv", b"").decode("utf-8")
    if sorted(line.split(",")[0] for line in csv.split("\n")[1:] if line) != sorted(BATCH_LIBRARY):
        raise Failure("report.csv does not list the four sources:\n%s" % csv)
    if b"</html>" not in first.get("index.html", b""):
        raise Failure("no whole index.html")

    status, again, err = batch(windows, "models")
    if status != 1 or "5 WAV files, 4 already done; training 1 models" not in again:
        raise Failure("the same command again (exit status %d) did not skip the four models:\n%s%s"
                      % (status, again, err))
    changed = differences(files_below(os.path.join(folder, "models")), first)
    if changed:
        raise Failure("the same command again changed %r" % changed)

    if linux_netmodel:
        status, linux_out, linux_err = batch([linux_netmodel], "models-linux")
        if status != 1:
            raise Failure("the Linux build's exit status %d, expected 1\n%s" % (status, linux_err))
        # The same message, but for the separators Windows puts in the path.
        if refused.replace("\\", "/") != linux_err:
            raise Failure("standard error differs from the Linux build's:\n%s---\n%s" % (refused, linux_err))
        changed = differences(without_seconds(first), without_seconds(files_below(os.path.join(folder, "models-linux"))))
        if changed:
            raise Failure("not the Linux build's bytes: %r" % changed)

    # Sorted, the files are dealt out in turn: clé, broken, пила to the first shard.
    for shard, files, expected_status in (("1/2", 3, 1), ("2/2", 2, 0)):
        status, out, err = batch(windows, "shard" + shard[0], "--shard", shard)
        if status != expected_status or "%d WAV files in shard %s (of 5)" % (files, shard) not in out:
            raise Failure("shard %s (exit status %d):\n%s%s" % (shard, status, out, err))
    merged = os.path.join(folder, "merged")
    shutil.copytree(os.path.join(folder, "shard1"), merged)
    shutil.copytree(os.path.join(folder, "shard2"), merged, dirs_exist_ok=True)
    status, out, err = run_netmodel(windows, ["report", "merged"], folder, env)
    if status != 0:
        raise Failure("report of the merged shards: exit status %d\n%s%s" % (status, out, err))
    changed = differences(without_seconds(files_below(merged)), without_seconds(first))
    if changed:
        raise Failure("the merged shards differ from the unsharded run: %r" % changed)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("work_dir")
    parser.add_argument("wine64")
    parser.add_argument("prefix")
    parser.add_argument("--linux-netmodel")
    parser.add_argument("--only", choices=["batch"])
    args = parser.parse_args()
    bin_dir, work_dir, wine64, prefix = (os.path.abspath(a) for a in
                                         (args.bin_dir, args.work_dir, args.wine64, args.prefix))
    linux_netmodel = os.path.abspath(args.linux_netmodel) if args.linux_netmodel else None
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    checks = []
    if args.only is None:
        # A folder name with spaces: the path handed to the plug-in user is shown and used whole.
        folder = os.path.join(work_dir, "trainer folder with spaces")
        os.makedirs(folder)
        shutil.copy2(os.path.join(bin_dir, "nettrainer.exe"), folder)
        for name in WAV_NAMES:
            source = os.path.join(bin_dir, name.rstrip("0123456789") + ".wav")
            shutil.copy2(source, os.path.join(folder, name + ".wav"))
        exe = os.path.join(folder, "nettrainer.exe")
        checks += [("train one epoch and save", lambda: train_and_save(exe, folder, wine64, prefix, log)),
                   ("small model and quit", lambda: small_model_and_quit(exe, folder, wine64, prefix, log)),
                   ("names in any script", lambda: names_in_any_script(bin_dir, work_dir, wine64, prefix, log))]
    batch_title = "batch of a small library" + ("" if linux_netmodel else
                                                 " (not compared with the Linux build: no --linux-netmodel)")
    checks.append((batch_title, lambda: batch_library(bin_dir, work_dir, wine64, prefix, linux_netmodel)))
    failed = 0
    with open(os.path.join(work_dir, "console.log"), "wb") as log:
        for title, check in checks:
            started = time.monotonic()
            try:
                check()
                print("PASS  %s (%.1f s)" % (title, time.monotonic() - started))
            except Failure as failure:
                failed += 1
                print("FAIL  %s: %s" % (title, failure))
    if failed:
        print("raw console output: %s" % os.path.join(work_dir, "console.log"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
