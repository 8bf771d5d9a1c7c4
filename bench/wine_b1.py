#!/usr/bin/env python3
"""B1 of the Windows build under Wine beside the Linux build's, against the same paced
flashtx-sim: 500 records at 38400 baud, each run a batch run of its own (no screen drawn on
either side), the two builds taking turns, the median of each. The Windows build reaches the
sim's pseudo-terminal as COM1, mapped through HKLM\\Software\\Wine\\Ports.

  bench/wine_b1.py [--runs N] [--windows-build DIR] [--linux-build DIR]

Needs a Wine prefix of its own (WINEPREFIX); scripts/test-windows.sh makes one, and so does
this script when none is given. Prints both medians and their ratio."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402


def wine_env(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64")


def one_run(windows, env, flashtx, workdir, image, name):
    """One batch transfer against a paced sim of its own: the sim's report."""
    directory = os.path.join(workdir, name)
    copy = bench.station_copy(image, directory)
    sim = bench.Sim(["--pace=on"] + bench.SIM_COMMON, os.path.join(directory, "report.txt"))
    try:
        if windows:
            subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1",
                            "/d", sim.path, "/f"], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The ports are mapped when the wine server starts.
            subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
            command = ["wine", flashtx, "--batch", "--com1", "COM1", os.path.basename(copy)]
        else:
            command = [flashtx, "--batch", "--com1", sim.path, os.path.basename(copy)]
        result = subprocess.run(command, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=bench.RUN_TIMEOUT)
        if result.returncode != 0:
            raise bench.HarnessError("%s ended with %d: %s"
                                     % (name, result.returncode, result.stderr.decode()))
        sim.proc.wait(10)
    finally:
        sim.stop()
    report = sim.report()
    if report is None or report["wall_seconds"] <= 0:
        raise bench.HarnessError("%s: the sim reported no transfer" % name)
    return report["wire_seconds"] / report["wall_seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--windows-build", default=os.path.join(bench.ROOT, "build-windows"))
    parser.add_argument("--linux-build", default=bench.BUILD)
    args = parser.parse_args()
    bench.SIM = os.path.join(os.path.abspath(args.linux_build), "flashtx-sim")
    linux = os.path.join(os.path.abspath(args.linux_build), "flashtx")
    windows = os.path.join(os.path.abspath(args.windows_build), "flashtx.exe")
    with tempfile.TemporaryDirectory(prefix="flashtx-wine-b1-") as workdir:
        prefix = os.environ.get("WINEPREFIX") or os.path.join(workdir, "wine")
        env = wine_env(prefix)
        if not os.environ.get("WINEPREFIX"):
            subprocess.run(["wineboot", "--init"], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        image = bench.make_image(os.path.join(workdir, "images"), "B500", 500)
        figures = {"linux": [], "windows": []}
        try:
            for i in range(args.runs):
                figures["windows"].append(one_run(True, env, windows, workdir, image, "w%d" % i))
                figures["linux"].append(one_run(False, env, linux, workdir, image, "l%d" % i))
                bench.log("run %d: windows %.4f, linux %.4f"
                          % (i + 1, figures["windows"][-1], figures["linux"][-1]))
        finally:
            subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
            if not os.environ.get("WINEPREFIX"):
                shutil.rmtree(prefix, ignore_errors=True)
    w, lx = bench.median(figures["windows"]), bench.median(figures["linux"])
    print("B1 under Wine      %.4f  (runs %s)" % (w, " ".join("%.4f" % v for v in figures["windows"])))
    print("B1 of Linux build  %.4f  (runs %s)" % (lx, " ".join("%.4f" % v for v in figures["linux"])))
    print("ratio              %.4f  (goal >= 0.98)" % (w / lx))
    return 0


if __name__ == "__main__":
    sys.exit(main())
