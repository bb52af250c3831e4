"""Targets, the table of sampler classes and helpers shared by the tests."""

import signal
import subprocess
import sys
import threading
import time
import warnings
from typing import NamedTuple

import numpy as np
import orvik


class SamplerKind(NamedTuple):
    cls: type
    state_len: int  # length of the pickled state tuple
    needs_grad: bool
    kwargs: dict  # constructor arguments that make it move on the test targets


SAMPLERS = {
    "RWMH": SamplerKind(orvik.RWMH, 8, False, {"scale": 0.8}),
    "MALA": SamplerKind(orvik.MALA, 8, True, {"scale": 0.6}),
    "HMC": SamplerKind(orvik.HMC, 9, True, {"scale": 0.2, "n_leap": 8}),
    "NUTS": SamplerKind(orvik.NUTS, 14, True, {"n_adapt": 20}),
    "AutoMALA": SamplerKind(orvik.AutoMALA, 9, True, {}),
}


def mean_and_mcse(values, n_batches=40):
    values = np.asarray(values)
    batch = len(values) // n_batches
    means = values[: batch * n_batches].reshape(n_batches, batch, *values.shape[1:]).mean(axis=1)
    return values.mean(axis=0), means.std(axis=0, ddof=1) / np.sqrt(n_batches)


class Gaussian:
    """Zero-mean normal target with the given covariance, counting its calls."""

    def __init__(self, cov):
        self.cov = np.asarray(cov, dtype=float)
        self.prec = np.linalg.inv(self.cov)
        self.log = []

    def log_density(self, x):
        self.log.append(("ld", x.copy()))
        return -0.5 * float(x @ self.prec @ x)

    def grad(self, x):
        self.log.append(("grad", x.copy()))
        return -(self.prec @ x)


def run(obj, target, **kwargs):
    """Calls sample with the callables the class needs."""
    return obj.sample(target.log_density, target.grad, **kwargs)


def interrupt_script(script_path, *args, wait_before=1.0, rounds=1):
    """Runs a script that prints "started", sends it Ctrl-C, and returns the words of the next
    line it prints and the seconds that took; with rounds > 1 the script starts again after each
    answer, and a list of (words, seconds) comes back."""
    # a shell that starts jobs in the background leaves SIGINT ignored in them, and an ignored
    # SIGINT stays ignored in Python: give the script the default disposition, as a terminal would
    proc = subprocess.Popen([sys.executable, str(script_path), *args], stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # a script that never answers must fail the test, not hang the suite
    watchdog = threading.Timer(60 * rounds, proc.kill)
    watchdog.start()
    answers = []
    try:
        for _ in range(rounds):
            assert proc.stdout.readline().strip() == "started"
            time.sleep(wait_before)
            sent = time.perf_counter()
            proc.send_signal(signal.SIGINT)
            line = proc.stdout.readline().split()
            answers.append((line, time.perf_counter() - sent))
        proc.wait(timeout=20)
    finally:
        watchdog.cancel()
        proc.kill()
    return answers[0] if rounds == 1 else answers


def quiet_sample(*args, **kwargs):
    """orvik_chains.sample without a progress bar and its SamplingWarnings: short runs may warn
    about their ESS, and the tests that use this look at other things."""
    import warnings

    import orvik_chains

    kwargs.setdefault("progressbar", False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvik_chains.SamplingWarning)
        return orvik_chains.sample(*args, **kwargs)


def gaussian(variances):
    """The log density and gradient of N(0, diag(variances))."""
    variances = np.asarray(variances, dtype=float)

    def logp_and_grad(x):
        return -0.5 * float(x @ (x / variances)), -x / variances

    return logp_and_grad


# module level, so that worker processes can unpickle it
def unit_gaussian(x):
    return -0.5 * float(x @ x), -x


def messages(fn, *args, **kwargs):
    """Runs fn and returns the messages of the warnings it gave, with its result."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args, **kwargs)
    return [str(w.message) for w in caught], result
