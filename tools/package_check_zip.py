#!/usr/bin/env python3
"""Checks the Windows zip as a user gets it: unpacked, nettrainer.exe started
in its own folder under wine64 trains one epoch and saves a model there, and
netmodel.exe reads that model back. Both executables carry the version in
their version resource, and README.txt has Windows line ends.

usage: package_check_zip.py ZIP VERSION WORK_DIR WINE64 WINEPREFIX
  WORK_DIR  scratch folder; emptied and refilled
"""

import os
import shutil
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import windows_e2e as e2e  # noqa: E402  (the pseudo-terminal driver of the Windows tests)

EXAMPLES = ["bell", "formant", "organ", "pulse", "saw", "sine", "square", "triangle"]


def check_version_resource(exe, version):
    """The version as the file properties show it: the ProductVersion and
    FileVersion strings of the VERSIONINFO resource."""
    data = open(exe, "rb").read()
    for key in ("FileVersion", "ProductVersion"):
        entry = (key + "\0").encode("utf-16-le")
        at = data.find(entry)
        if at < 0:
            raise e2e.Failure("%s: no %s in a version resource" % (exe, key))
        at += len(entry)
        while data[at:at + 2] == b"\0\0":  # padding up to the value's 32-bit boundary
            at += 2
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        value = data[at:end].decode("utf-16-le")
        if value != version:
            raise e2e.Failure("%s: %s is %r, expected %r" % (exe, key, value, version))


def train_and_save(folder, wine64, prefix, log):
    exe = os.path.join(folder, "nettrainer.exe")
    run = e2e.Run(exe, wine64, prefix, log)
    try:
        run.expect(e2e.BANNER)
        run.expect(e2e.WAVE_HEADING)
        run.expect(r"7\) triangle\.wav", pattern=True)
        entries = e2e.menu_entries(run.text())
        if sorted(entries.values()) != [name + ".wav" for name in EXAMPLES]:
            raise e2e.Failure("menu lists %r" % entries)
        run._pump(0.5)  # let the trainer reach its first key read
        run.send("5")
        run.expect("Size: ")
        run.send("\r")
        run.expect("Initialized random 8x8x8 model.\n")
        run.expect(e2e.COMMAND_MENU)
        run.send("1")
        run.expect(r"Epoch 1 / 1:  Total Error: \d+\.\d\d%\n", pattern=True)
        run.expect(e2e.COMMAND_MENU)
        run.send("s")
        run.expect("Model filename? (should end with .net)     Wav is: sine.wav\n")
        run.send("lead.net\r")
        run.expect(e2e.SAVED.format(path=e2e.windows_path(folder) + "\\lead.net"))
        run.expect(e2e.PRESS_ANY_KEY)
        run.send(" ")
        status = run.wait_exit()
        if status != 0:
            raise e2e.Failure("exit status %d after a save, expected 0" % status)
    finally:
        run.close()
    e2e.check_model_file(os.path.join(folder, "lead.net"), 705,
                         bytes.fromhex("05000000 01000000 08000000 08000000 08000000 01000000"),
                         bytes.fromhex("0101010100"))


def netmodel(folder, wine64, prefix, *args):
    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=prefix, WINEDLLOVERRIDES="mscoree,mshtml=d")
    env.pop("DISPLAY", None)
    done = subprocess.run([wine64, os.path.join(folder, "netmodel.exe")] + list(args), cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=e2e.WAIT_SECONDS)
    return done.returncode, done.stdout.decode("latin-1").replace("\r\n", "\n")


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    zip_path, version = sys.argv[1], sys.argv[2]
    work_dir, wine64, prefix = (os.path.abspath(arg) for arg in sys.argv[3:])
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    top = "nettrainer-%s-windows-x64" % version
    expected = sorted([top + "/" + name for name in
                       ["nettrainer.exe", "netmodel.exe", "README.txt"] + [n + ".wav" for n in EXAMPLES]])
    try:
        with zipfile.ZipFile(zip_path) as archive:
            names = sorted(name for name in archive.namelist() if not name.endswith("/"))
            if names != expected:
                raise e2e.Failure("the zip holds %r, expected %r" % (names, expected))
            archive.extractall(work_dir)
        folder = os.path.join(work_dir, top)

        readme = open(os.path.join(folder, "README.txt"), "rb").read()
        if b"\r\n" not in readme or b"\n" in readme.replace(b"\r\n", b""):
            raise e2e.Failure("README.txt does not end its lines with CR LF")
        if version.encode() not in readme:
            raise e2e.Failure("README.txt does not name version %s" % version)
        for exe in ("nettrainer.exe", "netmodel.exe"):
            check_version_resource(os.path.join(folder, exe), version)

        with open(os.path.join(work_dir, "console.log"), "wb") as log:
            train_and_save(folder, wine64, prefix, log)

        status, out = netmodel(folder, wine64, prefix, "--version")
        if status != 0 or out != "netmodel %s\n" % version:
            raise e2e.Failure("netmodel.exe --version: status %d, %r" % (status, out))
        status, out = netmodel(folder, wine64, prefix, "info", "lead.net")
        if status != 0 or "Checks: all passed\n" not in out:
            raise e2e.Failure("netmodel.exe info lead.net: status %d, %r" % (status, out))
    except e2e.Failure as failure:
        print("FAIL  zip: %s" % failure)
        return 1
    print("zip: unpacked, version %s in both executables, a model trained and saved by nettrainer.exe "
          "under Wine and read back by netmodel.exe" % version)
    return 0


if __name__ == "__main__":
    sys.exit(main())
