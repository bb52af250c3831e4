"""What a long run costs in memory and how fast it gives its draws back: peak memory of a run
against the size of its draws (serial and in worker processes), and the seconds from an interrupt
of this process alone (as a notebook's "interrupt kernel" sends) to the returned draws while a
worker sits inside a call of the target that never returns; and whether any worker outlives it.

    python benchmarks/run_safety.py [--draws 200000] [--dim 100]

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
    sd = np.linspace(0.5, 2.0, n)

    def target(x):
        return -0.5 * float(np.sum((x / sd) ** 2)), -x / sd**2

    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    orvik_chains.sample(target, np.zeros(n), draws=draws, tune=500, chains=2, cores=cores, seed=1,
                        progressbar=False, metric="diag")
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


def memory(dim, draws, cores):
    out = subprocess.run([sys.executable, "-c", MEMORY, str(dim), str(draws), str(cores)], capture_output=True,
                         text=True, check=True)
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
    args = parser.parse_args()
    size = 2 * args.draws * args.dim * 8 / 2**20
    print(f"d = {args.dim}, 2 chains x {args.draws} draws: {size:.0f} MB of draws")
    for cores, mode in ((1, "serial"), (2, "worker processes")):
        print(f"  peak memory above the interpreter's, / draws ({mode}): {memory(args.dim, args.draws, cores):.2f}")
    seconds, kept, workers, alive = interrupt()
    print(f"  interrupt of this process alone, a worker inside a call that never returns: draws back after "
          f"{seconds:.2f} s ({kept} per chain); workers {workers}, alive 2 s later {alive}")


if __name__ == "__main__":
    main()
