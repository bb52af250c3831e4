"""Compiled targets: numba cfuncs and ctypes function pointers called without the interpreter."""

import copy
import ctypes
import textwrap
import threading
import time
import warnings

import arviz as az
import numpy as np
import pytest

import orvik
import orvik_chains
from support import interrupt_script

numba = pytest.importorskip("numba")
from numba import carray, cfunc, types  # noqa: E402

P = types.CPointer(types.float64)
VAR = np.array([1.0, 2.0, 4.0])


@cfunc(types.float64(P, types.int64))
def c_log_density(x, n):
    a = carray(x, (n,))
    s = 0.0
    for i in range(n):
        s += a[i] * a[i] / (i + 1.0)
    return -0.5 * s


@cfunc(types.void(P, types.int64, P))
def c_grad(x, n, g):
    a = carray(x, (n,))
    out = carray(g, (n,))
    for i in range(n):
        out[i] = -a[i] / (i + 1.0)


@cfunc(types.float64(P, types.int64, P, types.voidptr))
def c_fused_with_data(x, n, g, data):
    a = carray(x, (n,))
    out = carray(g, (n,))
    v = carray(data, (n,), dtype=np.float64)
    s = 0.0
    for i in range(n):
        out[i] = -a[i] / v[i]
        s += a[i] * a[i] / v[i]
    return -0.5 * s


# the same arithmetic in Python, in the same order
def py_log_density(x):
    s = 0.0
    for i in range(x.size):
        s += x[i] * x[i] / (i + 1.0)
    return -0.5 * s


def py_grad(x):
    return np.array([-x[i] / (i + 1.0) for i in range(x.size)])


def py_fused(x):
    s = 0.0
    for i in range(x.size):
        s += x[i] * x[i] / VAR[i]
    return -0.5 * s, -x / VAR


# the ctypes form of the same functions
LD_TYPE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.c_int64)
ctypes_log_density = LD_TYPE(c_log_density.address)


@pytest.mark.parametrize("form", ["numba", "ctypes"])
def test_compiled_draws_equal_the_python_draws(kind, form):
    log_density = c_log_density if form == "numba" else ctypes_log_density
    compiled = kind.cls(np.ones(3), n_samples=200, seed=4, **kind.kwargs)
    python = kind.cls(np.ones(3), n_samples=200, seed=4, **kind.kwargs)
    np.testing.assert_array_equal(compiled.sample(log_density, c_grad), python.sample(py_log_density, py_grad))
    assert compiled.__getstate__()[0] == python.__getstate__()[0]
    # mixed: one compiled, one Python
    mixed = kind.cls(np.ones(3), n_samples=200, seed=4, **kind.kwargs)
    again = kind.cls(np.ones(3), n_samples=200, seed=4, **kind.kwargs)
    np.testing.assert_array_equal(mixed.sample(log_density, py_grad), again.sample(py_log_density, py_grad))


def test_chains_with_compiled_target_and_data_equal_python_whatever_cores():
    quiet = {"progressbar": False, "draws": 300, "tune": 200, "chains": 3, "seed": 8}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
        python = orvik_chains.sample(py_fused, np.zeros(3), **quiet)
        serial = orvik_chains.sample((c_fused_with_data, VAR), np.zeros(3), **quiet)
        threads = orvik_chains.sample((c_fused_with_data, VAR), np.zeros(3), cores=2, **quiet)
        separate = orvik_chains.sample(None, np.zeros(3), log_density=c_log_density, grad_log_density=c_grad,
                                       **quiet)
    x = python.posterior["x"].values
    np.testing.assert_array_equal(serial.posterior["x"].values, x)
    np.testing.assert_array_equal(threads.posterior["x"].values, x)
    assert separate.posterior["x"].shape == x.shape


# a few divergences in 8,000 trajectories are the steep tail's (see below), not a fault
@pytest.mark.filterwarnings("ignore:\\d divergent transitions")
def test_bounds_with_a_compiled_target_on_threads_give_half_normals():
    # the bounds are applied in the engine, so compiled targets keep running without the interpreter;
    # on the log scale a half-normal's upper tail is steep, and even at target_accept 0.9 a trajectory
    # in 8,000 may diverge there
    idata = orvik_chains.sample((c_fused_with_data, VAR), np.ones(3), bounds=[(0, None)] * 3, cores=2,
                                draws=2000, progressbar=False, seed=2, target_accept=0.9)
    x = idata.posterior["x"].values
    assert x.min() > 0
    sd = np.sqrt(VAR * (1 - 2 / np.pi))
    ess = np.array([float(az.ess(x[..., i])) for i in range(3)])
    assert np.all(np.abs(x.mean(axis=(0, 1)) - np.sqrt(2 * VAR / np.pi)) < 4 * sd / np.sqrt(ess))


@pytest.mark.parametrize(
    "args, message",
    [
        ((c_grad, c_grad), "log_density: the compiled function's signature void"),
        ((c_log_density, c_log_density), "grad_log_density: the compiled function's signature double"),
        (((c_log_density, VAR), c_grad), "has no void\\* user_data argument"),
        (((py_log_density, VAR), c_grad), "needs a compiled function"),
        ((ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double)(lambda v: v), c_grad), "expected double f\\(const double\\* x"),
    ],
)
def test_compiled_functions_with_the_wrong_signature_are_refused(args, message):
    obj = orvik.MALA(np.ones(3), n_samples=5)
    with pytest.raises(TypeError, match=message):
        obj.sample(*args)
    with pytest.raises(TypeError):
        orvik_chains.sample((c_log_density, VAR), np.zeros(3), progressbar=False)


NULL_FUSED = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.c_int64,
                              ctypes.POINTER(ctypes.c_double))(0)


@pytest.mark.parametrize(
    "target, message",
    [
        (c_fused_with_data, "takes a void\\* user_data argument, but no data was given"),
        ((c_fused_with_data, None), "takes a void\\* user_data argument, but no data was given"),
        (NULL_FUSED, "pointer is NULL"),
    ],
)
def test_compiled_targets_that_would_crash_are_refused(target, message):
    # each of these used to end the process with a segmentation fault
    with pytest.raises(TypeError, match=message):
        orvik_chains.sample(target, np.zeros(3), draws=5, tune=5, chains=1, progressbar=False)


def test_two_samplers_in_two_threads():
    results = {}

    def run(key):
        obj = orvik.NUTS(np.ones(3), n_samples=3000, n_adapt=200, seed=11)
        results[key] = obj.sample(c_log_density, c_grad)

    threads = [threading.Thread(target=run, args=(k,)) for k in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    serial = orvik.NUTS(np.ones(3), n_samples=3000, n_adapt=200, seed=11).sample(c_log_density, c_grad)
    np.testing.assert_array_equal(results["a"], serial)
    np.testing.assert_array_equal(results["b"], serial)


INTERRUPT_SCRIPT = textwrap.dedent(
    """
    import time
    import numpy as np
    from numba import carray, cfunc, types
    import orvik

    @cfunc(types.float64(types.CPointer(types.float64), types.int64))
    def flat(x, n):
        return 0.0

    obj = orvik.RWMH(np.zeros(2), n_burnin=10**13, n_samples=1)
    before = obj.__getstate__()
    print("started", flush=True)
    start = time.perf_counter()
    try:
        obj.sample(flat)
    except KeyboardInterrupt:
        print("interrupted", obj.__getstate__()[0] == before[0], flush=True)
    """
)


def test_ctrl_c_stops_a_compiled_target(tmp_path):
    script = tmp_path / "interrupt.py"
    script.write_text(INTERRUPT_SCRIPT)
    line, waited = interrupt_script(script)
    assert line == ["interrupted", "True"]
    assert waited < 2.0


def test_one_object_runs_one_call_at_a_time():
    # compiled targets release the interpreter lock, so another thread can reach a running object
    import threading

    obj = orvik.NUTS(np.ones(3), n_samples=400000, n_adapt=100, seed=3)
    errors = []
    thread = threading.Thread(target=lambda: obj.sample(c_log_density, c_grad))
    thread.start()
    try:
        deadline = time.monotonic() + 10
        while thread.is_alive() and time.monotonic() < deadline and len(errors) < 2:
            try:
                obj.scale = 0.5
            except RuntimeError as err:
                errors.append(str(err))
            try:
                obj.sample(c_log_density, c_grad, n_samples=5)
            except RuntimeError as err:
                errors.append(str(err))
            time.sleep(0.01)
    finally:
        thread.join()
    assert any("settings cannot change until that call returns" in e for e in errors)
    assert any("already sampling in another thread" in e for e in errors)
    # idle again afterwards; a copy is independent
    obj.scale = 0.5
    copy.copy(obj).sample(c_log_density, c_grad, n_samples=5)


@cfunc(types.float64(P, types.int64, P, types.voidptr))
def c_slow_once_told(x, n, g, data):
    # N(0, 1); once data[0] is set, every call spins for about data[1] seconds of arithmetic,
    # counting the slow calls begun (data[2]) and ended (data[3])
    a = carray(x, (n,))
    out = carray(g, (n,))
    d = carray(data, (4,), dtype=np.float64)
    spin = 0.0
    if d[0] > 0.0:
        d[2] += 1.0
        for k in range(int(d[1] * 1.6e9)):
            spin += 1e-300 * k
        d[3] += 1.0
    s = 0.0
    for i in range(n):
        out[i] = -a[i]
        s += a[i] * a[i]
    return -0.5 * s + spin


def test_ctrl_c_returns_the_finished_draws_of_chains_in_threads_inside_long_compiled_calls():
    # two chains in threads, each inside a compiled call of several seconds when Ctrl-C comes: the
    # run returns the draws they finished at once (it waited 30 s per chain, then raised a bare
    # TimeoutError and lost them all)
    import _thread
    import signal

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("Ctrl-C reaches the main thread")
    data = np.array([0.0, 6.0, 0.0, 0.0])
    interrupted_at = []

    def interrupt_when_slow():
        time.sleep(1.0)
        data[0] = 1.0
        time.sleep(0.5)  # both chains are inside a slow call now
        interrupted_at.append(time.monotonic())
        _thread.interrupt_main()
        time.sleep(20.0)
        data[0] = 0.0  # should the interrupt be lost, the run ends soon instead of never

    # pytest-xdist's workers ignore Ctrl-C, and interrupt_main() then does nothing
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Thread(target=interrupt_when_slow, daemon=True).start()
        with pytest.warns(orvik_chains.SamplingWarning, match="sampling was interrupted") as caught:
            idata = orvik_chains.sample((c_slow_once_told, data), np.zeros(2), draws=5 * 10**6, tune=100, chains=2,
                                        cores=2, seed=1, progressbar=False)
    finally:
        signal.signal(signal.SIGINT, handler)
    begun, ended = data[2], data[3]
    data[0] = 0.0  # the chains' threads end once their slow calls return
    assert interrupted_at, "the run ended before the interrupt"
    assert begun > ended, (begun, ended)  # it returned while the chains were still inside their calls
    # both chains' finished draws came back (the result keeps the chains and common length that
    # keep the most of them: under load one chain may be far ahead)
    message = next(str(w.message) for w in caught if "sampling was interrupted" in str(w.message))
    finished = [int(v) for v in message.rsplit("[", 1)[1].rstrip("]").split(",")]
    assert len(finished) == 2 and min(finished) > 0, message
    assert idata.posterior.sizes["draw"] > 100 and np.all(np.isfinite(idata.posterior["x"].values))
