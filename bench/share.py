"""Times ZARVELIN on a network share against bfs, bfs 4, fd and find.

The share is emulated by delayfs (tests/support/delayfs.cpp), a FUSE
pass-through of the benchmark's tree that adds a set delay to every request,
is served by many threads and counts the requests by kind. Each case is a
delay and the kernel's caching: off (entry, attribute and negative timeouts
0, no readdirplus: a cold client) or 1 s timeouts (closer to an NFS or SMB
client). The share is mounted afresh before every timed run and unmounted
after it; every run starts from the whole tree and is checked afterwards, as
in bench/run.

ZARVELIN runs drawing in an 80x25 pseudo-terminal (zarvelin-pty), and a
build of it whose walk never starts its I/O threads (zarvelin-alone) runs
beside it: built by this benchmark with -DZARVELIN_WALK_ALONE=ON unless
--alone-binary names one. bfs 4 is taken from PATH (bfs4) or --bfs4, and is
left out with a warning when neither has it.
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

import bench
import tree as benchtree

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DEFAULT_CASES = "1000:0,1000:1,200:0,5000:0"
ALL_PEERS = "bfs,bfs4,fd,find,alone"


def log(message):
    bench.log(message)


# -- the share ---------------------------------------------------------------


def build_delayfs(workdir, explicit):
    """The FUSE tool: given, built already beside the program, or compiled
    here from its source."""
    candidates = [explicit] if explicit else [
        os.path.join(REPO, "build", "tests", "support", "delayfs"),
        os.path.join(REPO, "build-bench", "tests", "support", "delayfs")]
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    if explicit:
        raise bench.BenchFailure(f"no delayfs at {explicit}")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True)
    if flags.returncode != 0:
        raise bench.BenchFailure("libfuse3 is missing (Debian: libfuse3-dev): cannot build delayfs")
    out = os.path.join(workdir, "delayfs")
    source = os.path.join(REPO, "tests", "support", "delayfs.cpp")
    cxx = os.environ.get("CXX", "c++")
    built = subprocess.run([cxx, "-std=c++20", "-O2", "-o", out, source, *flags.stdout.split(), "-lpthread"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        raise bench.BenchFailure(f"cannot build delayfs:\n{built.stderr}")
    return out


class Share:
    """delayfs serving the tree at one mount point, mounted for one run."""

    def __init__(self, delayfs, backing, mount_point, delay_us, cache_seconds):
        self.delayfs = delayfs
        self.backing = backing
        self.mount_point = mount_point
        self.delay_us = delay_us
        self.cache_seconds = cache_seconds
        self.counts_file = mount_point + ".counts"
        self.process = None

    def mount(self):
        if os.path.exists(self.counts_file):
            os.remove(self.counts_file)
        command = [self.delayfs, "--delay-us", str(self.delay_us), "--cache-seconds", str(self.cache_seconds),
                   "--counts", self.counts_file, self.backing, self.mount_point]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.ismount(self.mount_point):
            if self.process.poll() is not None:
                raise bench.BenchFailure("delayfs did not mount: " + self.process.stderr.read().decode())
            if time.monotonic() > deadline:
                raise bench.BenchFailure("delayfs did not mount within 10 s")
            time.sleep(0.005)

    def unmount(self):
        """Unmounts and returns the requests served, by kind."""
        subprocess.run(["fusermount3", "-u", self.mount_point], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            subprocess.run(["fusermount3", "-u", "-z", self.mount_point], check=False)
            self.process.kill()
            self.process.wait()
        errors = self.process.stderr.read().decode(errors="replace")
        self.process.stderr.close()
        if not os.path.exists(self.counts_file):
            raise bench.BenchFailure(f"delayfs ended (status {self.process.returncode}) without its counts: {errors}")
        with open(self.counts_file) as f:
            return {kind: int(count) for kind, count in (line.split() for line in f)}


class ShareRunner(bench.Runner):
    """A run of bench.Runner on a share mounted just before it."""

    def __init__(self, driver, workdir, tree, timeout, share):
        super().__init__(driver, workdir, tree, timeout)
        self.share = share

    def run(self, tool, wrapper=()):
        if not self.tree.thumbs_present:
            self.tree.restore(missing_only=False)
        self.share.mount()
        try:
            result = super().run(tool, wrapper)
        finally:
            requests = self.share.unmount()
        result["requests"] = sum(requests.values())
        result["requests_by_kind"] = requests
        return result


# -- the tools ---------------------------------------------------------------


def make_tools(binary, alone, bfs4, root, peers):
    tools = [bench.Tool("zarvelin-pty", "pty", [binary, root], True)]
    wanted = {
        "alone": lambda: bench.Tool("zarvelin-alone", "pty", [alone, root], False),
        "bfs": lambda: bench.Tool("bfs", "plain", bench.PEERS["bfs"].command(bench.PEERS["bfs"].program(), root),
                                  False),
        "bfs4": lambda: bench.Tool("bfs4-j8", "plain",
                                   [bfs4, "-j8", root, "-iname", "thumbs.db", "-type", "f", "-delete"], False),
        "fd": lambda: bench.Tool("fd-j8", "plain",
                                 [bench.PEERS["fd"].program(), "-j8", "-u", "-i", "-t", "f", "-g", "thumbs.db", root,
                                  "-X", "rm"], False),
        "find": lambda: bench.Tool("find", "plain",
                                   bench.PEERS["find"].command(bench.PEERS["find"].program(), root), False),
    }
    for name in peers:
        tools.append(wanted[name]())
    return tools


def find_bfs4(explicit):
    if explicit:
        if not (os.path.isfile(explicit) and os.access(explicit, os.X_OK)):
            raise bench.BenchFailure(f"no bfs 4 at {explicit}")
        return os.path.abspath(explicit)
    return shutil.which("bfs4")


def find_or_build_alone(explicit):
    """A ZARVELIN whose walk never starts its I/O threads."""
    if explicit:
        if not (os.path.isfile(explicit) and os.access(explicit, os.X_OK)):
            raise bench.BenchFailure(f"no ZARVELIN at {explicit}")
        return os.path.abspath(explicit)
    build = os.path.join(REPO, "build-alone")
    log(f"building the walk without I/O threads in {build}")
    for step in (["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DZARVELIN_TESTS=OFF",
                  "-DZARVELIN_WALK_ALONE=ON"],
                 ["cmake", "--build", build, "-j2", "--target", "zarvelin"]):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            raise bench.BenchFailure(f"cannot build the walk alone:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return os.path.join(build, "zarvelin")


# -- one case ----------------------------------------------------------------


def parse_case(text):
    delay, _, cache = text.partition(":")
    return int(delay), int(cache or "0")


def case_label(delay_us, cache_seconds):
    caching = f"{cache_seconds} s timeouts" if cache_seconds else "caching off"
    return f"{delay_us / 1000:g} ms per request, {caching}"


def run_case(args, driver, delayfs, tree, workdir, delay_us, cache_seconds, make):
    mount_point = tempfile.mkdtemp(prefix="zarvelin-share-", dir=workdir)
    share = Share(delayfs, tree.root, mount_point, delay_us, cache_seconds)
    runner = ShareRunner(driver, workdir, tree, args.timeout, share)
    tools = make(mount_point)
    rounds = bench.run_rounds(runner, tools, args.warmup, args.pairs, tree.size.seed + delay_us + cache_seconds)
    rows, ratios = bench.summarise(tools, rounds)
    directories = len(tree.layout.dirs)
    for tool in tools:
        rows[tool.name]["requests_per_directory"] = statistics.median(
            r[tool.name]["requests"] / directories for r in rounds)
        kinds = sorted({k for r in rounds for k in r[tool.name]["requests_by_kind"]})
        rows[tool.name]["requests_by_kind_median"] = {
            k: statistics.median(r[tool.name]["requests_by_kind"].get(k, 0) for r in rounds) for k in kinds}
    os.rmdir(mount_point)
    return rows, ratios, rounds


def print_case(label, rows, ratios):
    print()
    print(f"== {label}")
    print(f"{'tool':<17}{'runs':>5}{'wall med s':>12}{'wall min s':>12}{'u+s med s':>11}{'peak RSS KiB':>14}"
          f"{'requests/dir':>14}")
    for name, row in rows.items():
        print(f"{name:<17}{row['runs']:>5}{row['wall_median_s']:>12.3f}{row['wall_min_s']:>12.3f}"
              f"{row['cpu_median_s']:>11.3f}{row['peak_rss_kib']:>14}{row['requests_per_directory']:>14.2f}")
    print(f"{'pair (median of per-round ratios)':<40}{'wall':>8}{'min':>8}{'max':>8}")
    for name, ratio in ratios.items():
        if name.startswith("zarvelin-pty/"):
            print(f"{name:<40}{ratio['wall_ratio_median']:>8.3f}{ratio['wall_ratio_min']:>8.3f}"
                  f"{ratio['wall_ratio_max']:>8.3f}")
    print("requests by kind (median of the rounds):")
    kinds = sorted({k for row in rows.values() for k in row["requests_by_kind_median"]})
    print(f"  {'tool':<17}" + "".join(f"{k:>11}" for k in kinds))
    for name, row in rows.items():
        print(f"  {name:<17}" + "".join(f"{row['requests_by_kind_median'].get(k, 0):>11g}" for k in kinds))


# -- the whole benchmark -----------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="bench/share", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default=DEFAULT_CASES,
                        help="comma-separated DELAY_US:CACHE_SECONDS cases (default %(default)s)")
    parser.add_argument("--pairs", type=int, default=3, help="timed rounds per case (default 3)")
    parser.add_argument("--warmup", type=int, default=0, help="untimed rounds first (default 0)")
    parser.add_argument("--size", choices=sorted(benchtree.SIZES), default="quick",
                        help="the tree (default quick: 20,000 files in 2,000 directories)")
    parser.add_argument("--binary", help="ZARVELIN to time (default build-bench/zarvelin, else build/zarvelin)")
    parser.add_argument("--alone-binary", help="ZARVELIN built with -DZARVELIN_WALK_ALONE=ON "
                        "(default: build it in build-alone)")
    parser.add_argument("--bfs4", help="bfs 4 (default: bfs4 from PATH)")
    parser.add_argument("--delayfs", help="the delayfs program (default: built beside ZARVELIN, else compiled here)")
    parser.add_argument("--peers", default=ALL_PEERS, help=f"comma-separated, of {ALL_PEERS} (default all)")
    parser.add_argument("--tree-dir", default=os.environ.get("TMPDIR", "/tmp"),
                        help="where the tree is built and kept (default $TMPDIR or /tmp)")
    parser.add_argument("--timeout", type=float, default=600, help="seconds before a run counts as hung")
    parser.add_argument("--json", help="also write every result to this file")
    args = parser.parse_args(argv)
    unknown = [p for p in args.peers.split(",") if p and p not in ALL_PEERS.split(",")]
    if unknown:
        parser.error(f"unknown peers: {', '.join(unknown)}")
    if args.pairs < 1:
        parser.error("--pairs must be at least 1")
    return args


def main(argv):
    args = parse_args(argv)
    started = time.monotonic()
    if os.geteuid() != 0 and not shutil.which("fusermount3"):
        raise bench.BenchFailure("mounting the share needs fusermount3 (Debian: fuse3)")
    peers = [p for p in args.peers.split(",") if p]
    binary = bench.find_binary(args.binary)
    bfs4 = find_bfs4(args.bfs4) if "bfs4" in peers else None
    if "bfs4" in peers and not bfs4:
        log("WARNING: bfs 4 is not on PATH as bfs4 and --bfs4 names none; leaving it out")
        peers.remove("bfs4")
    for optional in ("bfs", "fd"):
        if optional in peers and not bench.ensure_peer(optional):
            peers.remove(optional)
    alone = find_or_build_alone(args.alone_binary) if "alone" in peers else None
    size = benchtree.SIZES[args.size]
    tree = benchtree.Tree(args.tree_dir, size)
    tree.ensure(log)
    report = {"binary": binary, "alone": alone, "bfs4": bfs4, "tree": tree.root, "cases": {}}
    with tempfile.TemporaryDirectory(prefix="zarvelin-share-bench-") as workdir:
        driver = bench.build_driver(workdir)
        delayfs = build_delayfs(workdir, args.delayfs)
        log(f"tree: {tree.root}: {size.files} files, {size.dirs} directories; delayfs {delayfs}")
        for text in args.cases.split(","):
            delay_us, cache_seconds = parse_case(text)
            label = case_label(delay_us, cache_seconds)
            log(f"case: {label}")
            rows, ratios, rounds = run_case(args, driver, delayfs, tree, workdir, delay_us, cache_seconds,
                                            lambda root: make_tools(binary, alone, bfs4, root, peers))
            print_case(label, rows, ratios)
            report["cases"][text] = {"label": label, "tools": rows, "ratios": ratios, "rounds": rounds}
            sys.stdout.flush()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    log(f"done in {time.monotonic() - started:.1f} s; every run deleted exactly the {size.thumbs} THUMBS.DB files")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except bench.BenchFailure as failure:
        log(f"BENCHMARK FAILED: {failure}")
        sys.exit(1)
