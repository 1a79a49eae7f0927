"""How much CPU real terminal emulators spend showing a sweep: each emulator
(xterm, kitty) is started under Xvfb, 80 x 25, running ZARVELIN on the
benchmark tree through bench/relay.py, which answers the prompt and the
closing line and reads the emulator's own CPU time at Enter and a second
after the closing line. The second of idle time is measured the same way
with nothing drawn and taken off.

    bench/emulators [--binary PATH ...] [--rounds N] [--quick]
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


def log(message):
    print(message, file=sys.stderr, flush=True)


def emulator_command(name, relay_argv):
    if name == "xterm":
        return ["xterm", "-geometry", "80x25", "-e", *relay_argv]
    if name == "kitty":
        return ["kitty", "-o", "initial_window_width=80c", "-o", "initial_window_height=25c",
                "-o", "remember_window_size=no", "-o", "cursor_blink_interval=0",
                "-o", "placement_strategy=top-left", *relay_argv]
    raise SystemExit(f"unknown emulator {name}")


def run_once(name, argv, display, workdir, timeout):
    report = os.path.join(workdir, "report.json")
    if os.path.exists(report):
        os.unlink(report)
    relay = [sys.executable, os.path.join(HERE, "relay.py"), report, "--", *argv]
    env = dict(os.environ, DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1")
    subprocess.run(emulator_command(name, relay), env=env, timeout=timeout,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    with open(report) as f:
        result = json.load(f)
    return result["closing_cpu_s"] - result["enter_cpu_s"], result.get("sweep_s", 0.0)


def start_xvfb():
    for number in range(90, 120):
        if not os.path.exists(f"/tmp/.X{number}-lock"):
            display = f":{number}"
            server = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            return display, server
    raise SystemExit("no free X display")


def main(argv):
    parser = argparse.ArgumentParser(prog="bench/emulators", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append", help="ZARVELIN to run (repeat to compare; "
                        "default build-bench/zarvelin, else build/zarvelin)")
    parser.add_argument("--emulators", default="xterm,kitty")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="the 20,000-file tree")
    parser.add_argument("--tree-dir", default=os.environ.get("TMPDIR", "/tmp"))
    args = parser.parse_args(argv)
    binaries = args.binary or [next(p for p in (os.path.join(REPO, "build-bench", "zarvelin"),
                                                os.path.join(REPO, "build", "zarvelin"))
                                    if os.path.exists(p))]
    for tool in ("Xvfb", *args.emulators.split(",")):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed")
    tree = benchtree.Tree(args.tree_dir, benchtree.SIZES["quick" if args.quick else "default"])
    tree.ensure(log)
    display, server = start_xvfb()
    results = {}
    try:
        with tempfile.TemporaryDirectory(prefix="zarvelin-emulators-") as workdir:
            for name in args.emulators.split(","):
                idle = [run_once(name, IDLE, display, workdir, 60)[0] for _ in range(args.rounds)]
                results[(name, "idle")] = (idle, [0.0])
                for binary in binaries:
                    cpu, sweep = [], []
                    for number in range(args.rounds):
                        tree.restore(missing_only=True)
                        used, took = run_once(name, [binary, tree.root], display, workdir, 600)
                        cpu.append(used)
                        sweep.append(took)
                        log(f"{name} {binary} round {number + 1}: {used:.3f} s CPU, sweep {took:.2f} s")
                    results[(name, binary)] = (cpu, sweep)
    finally:
        server.terminate()
    print(f"{'emulator':<8} {'run':<44} {'CPU med s':>10} {'minus idle':>11} {'sweep med s':>12}")
    for (name, what), (cpu, sweep) in results.items():
        idle = statistics.median(results[(name, "idle")][0])
        print(f"{name:<8} {what[-44:]:<44} {statistics.median(cpu):>10.3f} "
              f"{statistics.median(cpu) - idle:>11.3f} {statistics.median(sweep):>12.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
