"""What a long run costs in memory and how fast it gives its draws back: peak memory of a run
against the size of its draws (serial and in worker processes, in memory and streamed to a store),
the seconds from an interrupt of this process alone (as a notebook's "interrupt kernel" sends) to
the returned draws while a worker sits inside a call of the target that never returns, and whether
any worker outlives it; what writing to a store costs against the same run in memory; and how soon
a background run's abort() gives its draws back.

    python benchmarks/run_safety.py [--draws 200000] [--dim 100] [--repeats 3]

Each measurement runs in a fresh interpreter, so that the peak belongs to one run.
"""

import argparse
import os
import signal
import subprocess
import sys
import textwrap
import time

MEMORY = textwrap.dedent(
    """
    import resource, sys, warnings
    import numpy as np
    import arviz  # noqa: F401  (imported before the baseline: the run's own memory is measured)
    import orvik_chains
    warnings.simplefilter("ignore")
    n, draws, cores = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    store = sys.argv[4] if len(sys.argv) > 4 else None
    sd = np.linspace(0.5, 2.0, n)

    def target(x):
        return -0.5 * float(np.sum((x / sd) ** 2)), -x / sd**2

    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    orvik_chains.sample(target, np.zeros(n), draws=draws, tune=500, chains=2, cores=cores, seed=1,
                        progressbar=False, metric="diag", store=store)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print((peak - base) * 1024 / (2 * draws * n * 8))
    """
)

INTERRUPT = textwrap.dedent(
    """
    import sys, time, warnings
    import numpy as np
    import orvik_chains
    warnings.simplefilter("ignore")
    calls = [0]

    def target(x):
        calls[0] += 1
        if calls[0] == 3000:
            time.sleep(10**6)  # a call that never returns
        return -0.5 * float(x @ x), -x

    print("started", flush=True)
    idata = orvik_chains.sample(target, np.zeros(3), draws=10**6, tune=100, chains=2, cores=2, seed=1,
                                progressbar=False)
    print("returned", time.time(), idata.posterior.sizes["draw"], flush=True)
    """
)


STORE_COST = textwrap.dedent(
    """
    import shutil, sys, tempfile, time, warnings
    import numpy as np
    import orvik_chains
    warnings.simplefilter("ignore")
    n, draws, repeats = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    sd = np.linspace(0.5, 2.0, n)

    def target(x):
        return -0.5 * float(np.sum((x / sd) ** 2)), -x / sd**2

    def run(store):
        # wall time, and the CPU time of this thread, which runs the chains (the store's writer
        # thread works beside it): on a shared machine whose speed drifts, the second is steadier
        start, cpu = time.perf_counter(), time.thread_time()
        orvik_chains.sample(target, np.zeros(n), draws=draws, tune=1000, chains=2, cores=1, seed=1,
                            progressbar=False, metric="diag", store=store, compute_convergence_checks=False)
        return time.perf_counter() - start, time.thread_time() - cpu

    def stored_run():
        where = tempfile.mkdtemp()
        try:
            return run(where + "/run.zarr")
        finally:
            shutil.rmtree(where)

    # imports (zarr's, about 0.4 s, once per process) and first-call costs, paid once by either
    run(None)
    stored_run()
    plain, stored = [], []
    for r in range(repeats):  # in turns, each first in every other repeat, so drifts in load cancel
        for streamed in ((False, True) if r % 2 == 0 else (True, False)):
            if streamed:
                stored.append(stored_run())
            else:
                plain.append(run(None))
    plain, stored = np.array(plain), np.array(stored)
    print(*np.median(plain, axis=0), *np.median(stored, axis=0), np.median(stored[:, 0] / plain[:, 0]),
          np.median(stored[:, 1] / plain[:, 1]))
    """
)

ABORT = textwrap.dedent(
    """
    import time, warnings
    import numpy as np
    import orvik_chains
    warnings.simplefilter("ignore")

    def target(x):
        time.sleep(0.0005)
        return -0.5 * float(x @ x), -x

    for cores in (1, 2):
        handle = orvik_chains.sample(target, np.zeros(3), draws=10**6, tune=100, chains=2, cores=cores, seed=1,
                                     progressbar=False, blocking=False)
        time.sleep(3.0)
        start = time.perf_counter()
        result = handle.abort()
        print(cores, time.perf_counter() - start, result.posterior.sizes["draw"])
    """
)


def memory(dim, draws, cores, store=None):
    args = [str(dim), str(draws), str(cores)] + ([store] if store else [])
    out = subprocess.run([sys.executable, "-c", MEMORY, *args], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def interrupt():
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPT], stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert proc.stdout.readline().strip() == "started"
    time.sleep(4.0)
    workers = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
    sent = time.time()
    proc.send_signal(signal.SIGINT)
    line = proc.stdout.readline().split()
    proc.wait(timeout=60)
    time.sleep(2.0)
    alive = [w for w in workers if os.path.exists(f"/proc/{w}")]
    return float(line[1]) - sent, int(line[2]), len(workers), len(alive)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--draws", type=int, default=200000)
    parser.add_argument("--dim", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--parts", default="memory,store,abort,interrupt",
                        help="which measurements, comma-separated (memory, store, abort, interrupt)")
    args = parser.parse_args()
    parts = args.parts.split(",")
    size = 2 * args.draws * args.dim * 8 / 2**20
    print(f"d = {args.dim}, 2 chains x {args.draws} draws: {size:.0f} MB of draws")
    import tempfile

    for cores, mode in ((1, "serial"), (2, "worker processes")) if "memory" in parts else ():
        print(f"  peak memory above the interpreter's, / draws ({mode}): {memory(args.dim, args.draws, cores):.2f}")
        with tempfile.TemporaryDirectory() as where:
            streamed = memory(args.dim, args.draws, cores, where + "/run.zarr")
        print(f"  the same streamed to a store ({mode}): {streamed:.2f}")
    if "store" in parts:
        out = subprocess.run([sys.executable, "-c", STORE_COST, str(args.dim), "50000", str(args.repeats)],
                             capture_output=True, text=True, check=True)
        plain, plain_cpu, stored, stored_cpu, ratio, cpu_ratio = map(float, out.stdout.split())
        print(f"  a store's cost, d = {args.dim}, 2 x (1000 + 50000), medians of {args.repeats}: {plain:.2f} s in memory, "
              f"{stored:.2f} s streamed (median of the paired ratios {ratio:.3f}x); CPU time of the chains' thread "
              f"{plain_cpu:.2f} s against {stored_cpu:.2f} s ({cpu_ratio:.3f}x)")
    if "abort" in parts:
        out = subprocess.run([sys.executable, "-c", ABORT], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            cores, seconds, kept = line.split()
            print(f"  background run, cores={cores}: abort() returned {kept} draws per chain after {float(seconds):.2f} s")
    if "interrupt" in parts:
        seconds, kept, workers, alive = interrupt()
        print(f"  interrupt of this process alone, a worker inside a call that never returns: draws back after "
              f"{seconds:.2f} s ({kept} per chain); workers {workers}, alive 2 s later {alive}")


if __name__ == "__main__":
    main()
