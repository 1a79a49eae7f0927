"""How much CPU real terminal emulators spend showing a sweep, and how much
longer the sweep takes in them than with its output redirected: each
emulator (xterm, kitty, alacritty, urxvt, st) is started under Xvfb, 80 x
25, running ZARVELIN on the benchmark tree through bench/relay.py, which
answers the prompt and the closing line and reads the emulator's own CPU
time at Enter and a second after the closing line. The second of idle time
is measured the same way with nothing drawn and taken off. Every round also
sweeps once with standard output redirected (keys from a pseudo-terminal),
and each emulator's sweep is compared with that round's: the median of
those per-pair ratios is printed.

    bench/emulators [--binary PATH ...] [--emulators LIST] [--rounds N] [--quick]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import tree as benchtree

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
IDLE = [sys.executable, "-c", "print(' Press Enter - to DELETE, else Esc - quit?');"
        "input(); print(' Have a nice DOS ! press any key...'); input()"]
EMULATORS = ["xterm", "kitty", "alacritty", "urxvt", "st"]


def log(message):
    print(message, file=sys.stderr, flush=True)


def emulator_command(name, relay_argv):
    if name == "xterm":
        return ["xterm", "-geometry", "80x25", "-e", *relay_argv]
    if name == "kitty":
        return ["kitty", "-o", "initial_window_width=80c", "-o", "initial_window_height=25c",
                "-o", "remember_window_size=no", "-o", "cursor_blink_interval=0",
                "-o", "placement_strategy=top-left", *relay_argv]
    if name == "alacritty":
        return ["alacritty", "-o", "window.dimensions.columns=80", "-o", "window.dimensions.lines=25",
                "-o", "cursor.blink_interval=0", "-e", *relay_argv]
    if name == "urxvt":
        return ["urxvt", "-geometry", "80x25", "-e", *relay_argv]
    if name == "st":
        return ["st", "-g", "80x25", "-e", *relay_argv]
    raise SystemExit(f"unknown emulator {name}")


def relay(workdir, argv, *options):
    report = os.path.join(workdir, "report.json")
    if os.path.exists(report):
        os.unlink(report)
    return report, [sys.executable, os.path.join(HERE, "relay.py"), report, *options, "--", *argv]


def read_report(report):
    with open(report) as f:
        return json.load(f)


def run_in_emulator(name, argv, display, workdir, timeout):
    """The emulator's CPU seconds from Enter to a second after the closing
    line, and the sweep's seconds."""
    report, command = relay(workdir, argv)
    env = dict(os.environ, DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1")
    subprocess.run(emulator_command(name, command), env=env, timeout=timeout,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    result = read_report(report)
    return result["closing_cpu_s"] - result["enter_cpu_s"], result.get("sweep_s", 0.0)


def run_redirected(argv, workdir, timeout):
    report, command = relay(workdir, argv, "--redirected")
    subprocess.run(command, timeout=timeout, stdin=subprocess.DEVNULL, check=True)
    return read_report(report)["sweep_s"]


def start_xvfb():
    for number in range(90, 120):
        if not os.path.exists(f"/tmp/.X{number}-lock"):
            display = f":{number}"
            server = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            return display, server
    raise SystemExit("no free X display")


def print_table(results, emulators, binaries):
    print(f"{'emulator':<10} {'run':<40} {'CPU med s':>10} {'minus idle':>11} {'sweep med s':>12}"
          f" {'vs redirected':>14}")
    for binary in binaries:
        redirected = results[("redirected", binary)]
        print(f"{'(none)':<10} {binary[-40:]:<40} {'':>10} {'':>11} {statistics.median(redirected):>12.3f}"
              f" {'':>14}")
        for name in emulators:
            idle = statistics.median(results[(name, "idle")][0])
            cpu, sweep = results[(name, binary)]
            ratio = statistics.median(s / r for s, r in zip(sweep, redirected))
            print(f"{name:<10} {binary[-40:]:<40} {statistics.median(cpu):>10.3f} "
                  f"{statistics.median(cpu) - idle:>11.3f} {statistics.median(sweep):>12.3f}"
                  f" {ratio:>13.3f}x")


def main(argv):
    parser = argparse.ArgumentParser(prog="bench/emulators", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append", help="ZARVELIN to run (repeat to compare; "
                        "default build-bench/zarvelin, else build/zarvelin)")
    parser.add_argument("--emulators", default=",".join(EMULATORS))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="the 20,000-file tree")
    parser.add_argument("--tree-dir", default=os.environ.get("TMPDIR", "/tmp"))
    args = parser.parse_args(argv)
    binaries = args.binary or [next(p for p in (os.path.join(REPO, "build-bench", "zarvelin"),
                                                os.path.join(REPO, "build", "zarvelin"))
                                    if os.path.exists(p))]
    emulators = args.emulators.split(",")
    for tool in ("Xvfb", *emulators):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed")
    tree = benchtree.Tree(args.tree_dir, benchtree.SIZES["quick" if args.quick else "default"])
    tree.ensure(log)
    display, server = start_xvfb()
    results = {}
    try:
        with tempfile.TemporaryDirectory(prefix="zarvelin-emulators-") as workdir:
            for name in emulators:
                idle = [run_in_emulator(name, IDLE, display, workdir, 60)[0] for _ in range(args.rounds)]
                results[(name, "idle")] = (idle, [0.0])
            for number in range(args.rounds):
                for binary in binaries:
                    tree.restore(missing_only=True)
                    took = run_redirected([binary, tree.root], workdir, 600)
                    results.setdefault(("redirected", binary), []).append(took)
                    for name in emulators:
                        tree.restore(missing_only=True)
                        used, took = run_in_emulator(name, [binary, tree.root], display, workdir, 600)
                        cpu, sweep = results.setdefault((name, binary), ([], []))
                        cpu.append(used)
                        sweep.append(took)
                        log(f"round {number + 1} {name} {binary}: {used:.3f} s CPU, sweep {took:.2f} s")
    finally:
        server.terminate()
    print_table(results, emulators, binaries)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
