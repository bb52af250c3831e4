"""A run ended one way in one executor, for test_run_endings.py and benchmarks/run_endings.py.

    python run_endings_script.py MODE ENDING MARKER_DIR

MODE: serial, threads, processes, dask. ENDING: press (Ctrl-C once), press2 (twice), worker_dies,
background_exit. One chain's call of the target never returns (serial: not before Ctrl-C); the
script prints "started" once that call has begun, then "result CHAINS DRAWS WARNINGS" or "last line".
drive() runs it as a terminal would and sends what the ending needs."""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

import orvik_chains

mode, ending, markers = (sys.argv[1:4] + ["", "", ""])[:3]  # a Dask worker imports this module too
stuck_marker = os.path.join(markers, "stuck")


def first_to(marker):
    """True in exactly one call of any process: the one that makes the marker."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
        return True
    except FileExistsError:
        return False


calls = [0]


def python_target(x):
    calls[0] += 1
    if ending == "worker_dies":
        if calls[0] > 200 and first_to(stuck_marker):
            os.kill(os.getpid(), 9)  # as the out-of-memory killer would
    elif calls[0] > 300 and first_to(stuck_marker):
        if mode == "serial":
            time.sleep(10**6)  # Ctrl-C ends the sleep: one thread has nowhere else to go
        while True:  # a call that never returns: it swallows Ctrl-C too
            try:
                time.sleep(1000)
            except KeyboardInterrupt:
                pass
    time.sleep(0.0002)
    return -0.5 * float(x @ x), -x


def compiled_target():
    from numba import carray, cfunc, types

    P = types.CPointer(types.float64)

    @cfunc(types.float64(P, types.int64, P, types.voidptr))
    def target(x, n, g, data):
        # N(0, 1); after 300 calls the first chain to see it spins for about ten minutes
        a = carray(x, (n,))
        out = carray(g, (n,))
        d = carray(data, (2,), dtype=np.float64)
        d[0] += 1.0
        spin = 0.0
        if d[0] > 300.0 and d[1] == 0.0:
            d[1] = 1.0
            for k in range(10**12):
                spin += 1e-300 * k
        s = 0.0
        for i in range(n):
            out[i] = -a[i]
            s += a[i] * a[i]
        for k in range(20000):  # tens of microseconds a call
            spin += 1e-300 * k
        return -0.5 * s + spin

    data = np.zeros(2)
    return (target, data), lambda: data[1] > 0


def tell_when_stuck(is_stuck):
    def watch():
        while not is_stuck():
            time.sleep(0.01)
        time.sleep(0.2)
        print("started", flush=True)

    threading.Thread(target=watch, daemon=True).start()


def main():
    kwargs = dict(draws=10**6, tune=10, chains=4, progressbar=False, seed=1)
    target = python_target
    is_stuck = lambda: os.path.exists(stuck_marker)  # noqa: E731
    if mode == "serial":
        kwargs["cores"] = 1
    elif mode == "threads":
        target, is_stuck = compiled_target()
        kwargs["cores"] = 2
    elif mode == "processes":
        kwargs["cores"] = 2
    elif mode == "dask":
        from distributed import Client, LocalCluster

        # the usual set-up: worker processes started from this script, in its process group
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None))
        kwargs["client"] = client
    if ending == "worker_dies":
        kwargs["draws"] = 400
    else:
        tell_when_stuck(is_stuck)

    import arviz  # noqa: E402,F401  imported up front: the time measured is stopping and the result

    if ending == "background_exit":
        handle = orvik_chains.sample(target, np.zeros(3), blocking=False, **kwargs)
        while not os.path.exists(stuck_marker) and not is_stuck():
            time.sleep(0.01)
        time.sleep(0.5)
        print("last line", flush=True)
    else:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            idata = orvik_chains.sample(target, np.zeros(3), **kwargs)
        messages = [str(w.message) for w in caught if isinstance(w.message, orvik_chains.SamplingWarning)]
        ended = [m for m in messages if "interrupted" in m or "worker process" in m]
        x = idata.posterior["x"]
        print("result", x.shape[0], x.shape[1], len(ended), repr(ended[0] if ended else ""), flush=True)
        if mode == "dask":
            client.close()


def drive(mode, ending, timeout=90.0):
    """Runs the script in a process group of its own, as a terminal would, and presses Ctrl-C there
    (SIGINT to the group) once its stuck call has begun. Returns the seconds from the last press to
    the result (or from the last line to the exit; for worker_dies the whole run) and the answer:
    the words of the result line, or ["exited", returncode, row files left]."""
    with tempfile.TemporaryDirectory() as markers:
        proc = subprocess.Popen([sys.executable, __file__, mode, ending, markers], stdout=subprocess.PIPE, text=True,
                                start_new_session=True, env=dict(os.environ, TMPDIR=markers))
        # a script that never answers must fail, not hang
        watchdog = threading.Timer(timeout, lambda: os.killpg(proc.pid, signal.SIGKILL))
        watchdog.start()
        try:
            if ending == "worker_dies":
                started = time.perf_counter()
                line = proc.stdout.readline().split(maxsplit=4)
                return time.perf_counter() - started, line
            first = proc.stdout.readline().strip()
            assert first == "started", f"the script did not start: {first!r}"
            if ending == "background_exit":
                assert proc.stdout.readline().strip() == "last line"
                sent = time.perf_counter()
                proc.wait()
                left = [n for n in os.listdir(markers) if n.startswith("orvik-chains-")]
                return time.perf_counter() - sent, ["exited", proc.returncode, left]
            for k in range(2 if ending == "press2" else 1):
                if k:
                    time.sleep(0.1)
                os.killpg(proc.pid, signal.SIGINT)
            sent = time.perf_counter()
            line = proc.stdout.readline().split(maxsplit=4)
            return time.perf_counter() - sent, line
        finally:
            watchdog.cancel()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


if __name__ == "__main__":
    main()
