"""How sample runs its chains: worker processes, threads and Dask give the serial draws, targets
travel (or are refused with the cause), Ctrl-C of this process alone stops every mode, and workers
end with their parent."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import orvik_chains
from support import interrupt_script, quiet_sample, unit_gaussian


az = pytest.importorskip("arviz")


def test_worker_processes_give_the_serial_draws():
    serial = quiet_sample(unit_gaussian, np.zeros(3), draws=40, tune=40, chains=3, seed=4)
    parallel = quiet_sample(unit_gaussian, np.zeros(3), draws=40, tune=40, chains=3, seed=4, cores=2)
    np.testing.assert_array_equal(serial.posterior["x"].values, parallel.posterior["x"].values)
    np.testing.assert_array_equal(serial.sample_stats["energy"].values, parallel.sample_stats["energy"].values)


def test_lambdas_travel_to_workers_and_the_default_runs_chains_in_parallel(monkeypatch):
    scale = 2.0
    local = lambda x: (-0.5 * float(x @ x) / scale, -x / scale)  # noqa: E731
    serial = quiet_sample(local, np.zeros(2), draws=30, tune=30, chains=2, seed=3, cores=1)
    pools = []
    real_pool = orvik_chains._executors.WorkerProcesses
    monkeypatch.setattr(orvik_chains._executors, "available_cores", lambda: 2)
    monkeypatch.setattr(orvik_chains._executors, "fork_unsafe", lambda: False)  # JAX may be loaded by now
    monkeypatch.setattr(orvik_chains._executors, "WorkerProcesses",
                        lambda tasks, cores, *a: pools.append(cores) or real_pool(tasks, cores, *a))
    default = quiet_sample(local, np.zeros(2), draws=30, tune=30, chains=2, seed=3)
    assert pools == [2]
    np.testing.assert_array_equal(serial.posterior["x"].values, default.posterior["x"].values)


class _HoldsALock:
    def __init__(self):
        self.lock = threading.Lock()

    def __call__(self, x):
        return unit_gaussian(x)


def test_a_target_that_cannot_travel_runs_here_by_default_and_is_refused_when_cores_are_asked_for(monkeypatch):
    monkeypatch.setattr(orvik_chains._executors, "available_cores", lambda: 2)
    monkeypatch.setattr(orvik_chains._executors, "fork_unsafe", lambda: False)
    idata = quiet_sample(_HoldsALock(), np.zeros(2), draws=10, tune=10, chains=2)
    assert idata.posterior["x"].shape == (2, 10, 2)
    with pytest.raises(TypeError, match=r"cannot be sent to worker processes \(TypeError: cannot pickle"):
        quiet_sample(_HoldsALock(), np.zeros(2), draws=5, tune=5, chains=2, cores=2)


def test_dask_cluster_gives_the_serial_draws():
    distributed = pytest.importorskip("distributed")
    serial = quiet_sample(unit_gaussian, np.zeros(2), draws=30, tune=30, chains=2, seed=6)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            remote = quiet_sample(unit_gaussian, np.zeros(2), draws=30, tune=30, chains=2, seed=6, client=client)
    np.testing.assert_array_equal(serial.posterior["x"].values, remote.posterior["x"].values)


def test_an_unpicklable_target_for_a_cluster_gets_the_workers_message():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            with pytest.raises(TypeError, match=r"cannot be sent to worker processes"):
                quiet_sample(_HoldsALock(), np.zeros(2), draws=5, tune=5, chains=2, client=client)


MODES_SCRIPT = textwrap.dedent(
    """
    import math, sys, time, warnings
    import numpy as np
    import orvik_chains
    import arviz  # imported up front: the time measured is stopping and assembling the result

    def slow(x):
        time.sleep(0.0002)
        return -0.5 * float(x @ x), -x

    for mode in sys.argv[1:]:
        kwargs = dict(draws=10**6, tune=10, chains=4, progressbar=False, seed=1)
        target = slow
        if mode == "serial":
            kwargs["cores"] = 1
        elif mode == "threads":
            from numba import carray, cfunc, types
            P = types.CPointer(types.float64)

            @cfunc(types.float64(P, types.int64, P))
            def target(q, n, g):
                x = carray(q, (n,))
                out = carray(g, (n,))
                lp = 0.0
                for i in range(n):
                    out[i] = -x[i]
                    lp -= 0.5 * x[i] * x[i]
                # tens of microseconds a call: a fast machine would otherwise finish all 4e6 draws
                # before the interrupt, which then lands in building the result
                burn = 0.0
                for k in range(20000):
                    burn += math.sqrt(k + x[0] * x[0])
                return lp + 0.0 * burn

            kwargs["cores"] = 2
        elif mode == "processes":
            kwargs["cores"] = 2
        elif mode == "stuck":
            # worker processes inside a call of the target that does not return
            calls = [0]

            def target(x):
                calls[0] += 1
                if calls[0] > 2000:
                    time.sleep(10**6)
                return -0.5 * float(x @ x), -x

            kwargs["cores"] = 2
        elif mode == "batched":
            # a thread per chain, the chains waiting for one another's round
            def rows(points):
                time.sleep(0.0002)
                return np.hstack([-0.5 * np.sum(points**2, axis=1, keepdims=True), -points])

            target = orvik_chains.ModelTarget(logp_and_grad=slow, initial_point=np.zeros(5), variables=[("x", (5,))],
                                              threads=True, batched=rows)
        elif mode == "dask":
            from distributed import Client, LocalCluster
            client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None))
            kwargs["client"] = client
        print("started", flush=True)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            idata = orvik_chains.sample(target, np.zeros(5), **kwargs)
        messages = [str(w.message) for w in caught if "interrupted" in str(w.message)]
        print("result", idata.posterior["x"].shape[0], idata.posterior["x"].shape[1] > 0, len(messages), flush=True)
    """
)


def test_ctrl_c_of_this_process_alone_stops_chains_in_every_mode(tmp_path):
    # the signal goes to the sampling process only (a notebook's "interrupt kernel", kill -INT):
    # chains in threads (also batched ones), worker processes (also inside a call that never
    # returns: their finished rows are kept and the workers ended) and on the cluster must stop too,
    # and the two queued chains of four on two cores must never start; one process runs every mode
    # in turn
    pytest.importorskip("numba")
    pytest.importorskip("distributed")
    modes = ["serial", "threads", "batched", "processes", "stuck", "dask"]
    script = tmp_path / "interrupt_modes.py"
    script.write_text(MODES_SCRIPT)
    answers = interrupt_script(script, *modes, wait_before=2.0, rounds=len(modes))
    for mode, (line, waited) in zip(modes, answers):
        assert line[:1] == ["result"], (mode, line)
        assert int(line[1]) >= 1, (mode, line)
        if mode == "serial":
            # one core: the running chain stops and the three after it never start
            assert line[1] == "1", line
        assert line[2] == "True" and line[3] == "1", (mode, line)
        assert waited < 2.5, (mode, waited)


ORPHAN_SCRIPT = textwrap.dedent(
    """
    import os, sys, threading, time
    import numpy as np
    import orvik_chains

    def target(x):
        time.sleep(1e-4)  # the run outlasts the test on any machine with a small file of rows
        return -0.5 * float(x @ x), -x

    def tell():
        time.sleep(1.5)
        children = os.popen(f"pgrep -P {os.getpid()}").read().split()
        print("workers", *children, flush=True)

    threading.Thread(target=tell, daemon=True).start()
    orvik_chains.sample(target, np.zeros(3), draws=10**5, tune=10, chains=2, cores=2, progressbar=False)
    """
)


def _running(pid):
    """Alive and not a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM])
def test_worker_processes_end_with_their_parent(tmp_path, how):
    script = tmp_path / "orphans.py"
    script.write_text(ORPHAN_SCRIPT)
    # the run's file of rows is made in the test's own directory, so that what is left is seen
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, TMPDIR=str(tmp_path)))
    try:
        words = proc.stdout.readline().split()
        assert words[:1] == ["workers"] and len(words) >= 3, words
        workers = [int(w) for w in words[1:]]
        proc.send_signal(how)
        proc.wait(timeout=30)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and any(_running(w) for w in workers):
            time.sleep(0.1)
        assert not any(_running(w) for w in workers)
        # the file was unlinked once mapped: however the run ended, no row file remains (a killed
        # run of d = 100 and 4 x 1e6 draws left 3.5 GB)
        assert not list(tmp_path.glob("orvik-chains-*")), list(tmp_path.glob("orvik-chains-*/*"))
    finally:
        proc.kill()


def _refuse_to_unpickle():
    raise ImportError("this target cannot be restored in a worker")


class _FailsInWorkers:
    """Pickles, but cannot be restored in a worker process."""

    def __call__(self, x):
        return unit_gaussian(x)

    def __reduce__(self):
        return (_refuse_to_unpickle, ())


def test_a_target_that_fails_in_the_workers_names_the_cause():
    # it used to surface as a bare BrokenProcessPool
    with pytest.raises(TypeError, match="cannot be restored from its pickle \\(ImportError: this target cannot"):
        quiet_sample(_FailsInWorkers(), np.zeros(2), draws=5, tune=5, chains=2, cores=2)


@pytest.mark.parametrize("cores", [1, 2])
def test_a_chains_own_error_stops_the_other_chains_at_once(cores):
    # the other chain ran on to its last draw (here 200,000 of them) before the error was raised
    import threading

    calls = {"n": 0, "after": 0}
    lock = threading.Lock()

    def target(x):
        with lock:
            calls["n"] += 1
            if calls["n"] == 3000:
                raise ValueError("mine")
            if calls["n"] > 3000:
                calls["after"] += 1
        return -0.5 * float(x @ x), -x

    model = orvik_chains.ModelTarget(logp_and_grad=target, initial_point=np.zeros(2), variables=[("x", (2,))],
                                     threads=True)
    with pytest.raises(ValueError, match="mine"):
        orvik_chains.sample(model, draws=200_000, tune=10, chains=2, cores=cores, seed=1, progressbar=False)
    assert calls["after"] < 20_000, calls
