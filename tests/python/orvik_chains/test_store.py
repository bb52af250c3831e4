"""Draws streamed to a zarr store while they are drawn: read back, continued, and kept by a killed run."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import orvik_chains
from support import quiet_sample

pytest.importorskip("zarr")
pytest.importorskip("arviz")


def gaussian(x):
    return -0.5 * float(x @ x), -x


def same_groups(a, b, groups=("posterior", "sample_stats")):
    for group in groups:
        for name in a[group].data_vars:
            if name == "perf_counter_diff":  # wall-clock seconds
                continue
            np.testing.assert_array_equal(np.asarray(a[group][name].values), np.asarray(b[group][name].values),
                                          err_msg=f"{group}.{name}")


# every execution mode writes the same draws into the store as the run returns without one
@pytest.mark.parametrize("mode", ["serial", "processes"])
def test_a_stored_run_reads_back_identical_to_the_same_run_in_memory(tmp_path, mode):
    kwargs = dict(draws=120, tune=80, chains=2, seed=4, save_warmup=True, bounds=[(0.0, None), (None, None), (-2, 3)])
    in_memory = quiet_sample(gaussian, np.full(3, 0.5), cores=1, **kwargs)
    stored = quiet_sample(gaussian, np.full(3, 0.5), cores=1 if mode == "serial" else 2, store=tmp_path / "run.zarr",
                   store_block=32, **kwargs)
    same_groups(in_memory, stored, ("posterior", "sample_stats", "warmup_posterior", "warmup_sample_stats"))
    again = orvik_chains.open_store(tmp_path / "run.zarr")
    same_groups(in_memory, again)
    assert again.attrs["orvik_chains_state"] == in_memory.attrs["orvik_chains_state"]


# blocks that fill whole chunks, blocks that end inside one (a slow chain's flush every few seconds),
# chunks cut by the array's edge, in both the draw and a variable's own dimensions, and booleans
@pytest.mark.parametrize("shape, chunks, dtype, blocks", [
    ((2, 60, 10), (1, 20, 4), "f8", [(0, 20), (20, 40), (40, 60)]),
    ((2, 60, 10), (1, 25, 4), "f8", [(0, 7), (7, 30), (30, 31), (31, 60)]),
    ((2, 50, 3, 2), (1, 16, 1, 2), "f8", [(0, 16), (16, 40), (40, 50)]),
    ((2, 45), (1, 16), "bool", [(0, 5), (5, 45)]),
    ((2, 45), (1, 16), "i8", [(0, 32), (32, 45)]),
])
def test_chunk_files_read_back_through_zarr_as_written(tmp_path, shape, chunks, dtype, blocks):
    import zarr

    from orvik_chains._zarr_files import ChunkFiles as _ChunkFiles

    fill = np.nan if dtype == "f8" else None
    root = zarr.open_group(tmp_path / "s.zarr", mode="w-", zarr_format=2)
    root.create_array("x", shape=shape, chunks=chunks, compressors=None, dtype=dtype, fill_value=fill)
    files = _ChunkFiles.open(str(tmp_path / "s.zarr" / "x"))
    assert files is not None
    rng = np.random.default_rng(1)
    expected = rng.normal(size=shape) > 0 if dtype == "bool" else rng.normal(size=shape).astype(dtype) * 100
    for chain in (1, 0):
        for lo, hi in blocks:
            files.write(chain, lo, expected[chain, lo:hi])
    np.testing.assert_array_equal(zarr.open_array(tmp_path / "s.zarr" / "x", mode="r")[...], expected)


def test_a_failed_block_write_reaches_the_chain():
    from orvik_chains._zarr_files import BlockThread as _BlockThread

    def write(item):
        raise OSError(f"disk full at {item}")

    thread = _BlockThread(write)
    thread.submit("block 1")
    with pytest.raises(OSError, match="disk full at block 1"):
        thread.close()
    quiet = _BlockThread(write)
    quiet.submit("block 1")
    quiet.close(quiet=True)  # the chain's own error goes first


def test_a_zarr_store_object_takes_the_run_through_zarr(tmp_path):
    import zarr

    kwargs = dict(draws=60, tune=40, chains=2, seed=2)
    in_memory = quiet_sample(gaussian, np.zeros(2), **kwargs)
    stored = quiet_sample(gaussian, np.zeros(2), store=zarr.storage.LocalStore(str(tmp_path / "obj.zarr")),
                          store_block=16, **kwargs)
    same_groups(in_memory, stored)


@pytest.mark.xdist_group("threads")
def test_a_model_run_stores_its_variables_dims_data_and_log_likelihood(tmp_path):
    pm = pytest.importorskip("pymc")
    with pm.Model(coords={"school": ["a", "b", "c"], "obs": list(range(6))}) as model:
        mu = pm.Normal("mu", 0, 1)
        tau = pm.HalfNormal("tau", 1)
        theta = pm.Normal("theta", mu, tau, dims="school")
        pm.Deterministic("twice", 2 * theta, dims="school")
        pm.Normal("y", theta[[0, 1, 2, 0, 1, 2]], 1, observed=np.arange(6.0), dims="obs")
    kwargs = dict(tune=100, chains=2, seed=3, log_likelihood=True)
    in_memory = quiet_sample(model, 100, **kwargs)
    stored = quiet_sample(model, 100, store=str(tmp_path / "model.zarr"), **kwargs)
    same_groups(in_memory, stored, ("posterior", "log_likelihood"))
    assert stored.posterior["theta"].dims == ("chain", "draw", "school")
    assert list(stored.posterior["school"].values) == ["a", "b", "c"]
    np.testing.assert_array_equal(stored.observed_data["y"].values, np.arange(6.0))


# Chains in threads write their blocks at once, each finishing its draws (constrained values,
# deterministics) through the model's PyTensor function: called from two threads, it handed one
# chain's values to another (tau of eight schools wrong or NaN in the store).
@pytest.mark.parametrize("cores", [1, 4])
def test_a_models_stored_draws_are_its_draws_in_memory(tmp_path, cores):
    # (a PyMC model's compiled function cannot go to worker processes or a cluster: those modes refuse it)
    pm = pytest.importorskip("pymc")
    y = np.array([28, 8, -3, 7, -1, 1, 18, 12.0])
    sigma = np.array([15, 10, 16, 11, 9, 11, 10, 18.0])
    with pm.Model() as model:
        mu = pm.Normal("mu", 0, 5)
        tau = pm.HalfCauchy("tau", 5)
        z = pm.Normal("z", 0, 1, shape=8)
        pm.Deterministic("theta", mu + tau * z)
        pm.Normal("obs", mu + tau * z, sigma, observed=y)
    kwargs = dict(tune=200, chains=4, seed=9, log_likelihood=True)
    in_memory = quiet_sample(model, 10000, cores=1, **kwargs)
    stored = quiet_sample(model, 10000, store=str(tmp_path / "m.zarr"), store_block=400, cores=cores, **kwargs)
    same_groups(in_memory, stored, ("posterior", "sample_stats", "log_likelihood"))


def test_a_run_continues_from_its_store(tmp_path):
    first = quiet_sample(gaussian, np.zeros(2), draws=60, tune=60, chains=2, seed=8, store=tmp_path / "a.zarr")
    from_store = quiet_sample(gaussian, init=tmp_path / "a.zarr", draws=40, tune=0)
    from_result = quiet_sample(gaussian, init=first, draws=40, tune=0)
    same_groups(from_store, from_result)


@pytest.mark.parametrize("store, error, message", [
    ("exists", ValueError, "already exists and holds data"),
    ("read-only store", PermissionError, "cannot be written"),
    ("read-only folder", PermissionError, "cannot be written"),
    ("memory, worker processes", ValueError, "lives in this process's memory"),
])
def test_a_store_that_cannot_take_the_run_is_refused_before_sampling(tmp_path, store, error, message):
    calls = []

    def counted(x):
        calls.append(1)
        return gaussian(x)

    if store == "exists":
        path = tmp_path / "taken.zarr"
        quiet_sample(gaussian, np.zeros(2), draws=10, tune=10, chains=1, store=path)
    elif store == "read-only store":
        zarr = pytest.importorskip("zarr")
        (tmp_path / "ro.zarr").mkdir()
        path = zarr.storage.LocalStore(str(tmp_path / "ro.zarr"), read_only=True)
    elif store == "memory, worker processes":
        zarr = pytest.importorskip("zarr")
        path = zarr.storage.MemoryStore()
    else:
        if os.geteuid() == 0:
            pytest.skip("root writes anywhere")
        locked = tmp_path / "locked"
        locked.mkdir()
        locked.chmod(0o500)
        path = locked / "run.zarr"
    chains = 2 if store.startswith("memory") else 1
    with pytest.raises(error, match=message):
        quiet_sample(counted, np.zeros(2), draws=10, tune=10, chains=chains, cores=chains, store=path)
    assert len(calls) < 10  # the start's checks only: a chain would take 20 or more


def test_store_needs_a_new_path_and_a_positive_block(tmp_path):
    with pytest.raises(ValueError, match="store_block must be at least 1"):
        quiet_sample(gaussian, np.zeros(2), draws=10, tune=10, chains=1, store=tmp_path / "x.zarr", store_block=0)
    with pytest.raises(ValueError, match="there is no store there"):
        quiet_sample(gaussian, init=tmp_path / "never.zarr", draws=10, tune=0)


KILLED_RUN = textwrap.dedent("""
    import sys, time
    import numpy as np
    import orvik_chains

    def slow(x):
        time.sleep(0.001)
        return -0.5 * float(x @ x), -x

    orvik_chains.sample(slow, np.zeros(2), draws=100000, tune=20, chains=2, cores=int(sys.argv[2]), seed=1,
                        progressbar=False, store=sys.argv[1], store_block=25)
""")


def test_a_store_still_being_laid_out_holds_no_draws(tmp_path):
    # the posterior is laid out before the statistics that say which rows were written: a reader in
    # between saw every planned draw (NaN) as written
    import shutil

    path = tmp_path / "laid_out.zarr"
    quiet_sample(gaussian, np.zeros(2), draws=30, tune=10, chains=2, seed=1, store=path, save_warmup=True)
    shutil.rmtree(path / "sample_stats")
    shutil.rmtree(path / "warmup_sample_stats" / "lp")
    partial = orvik_chains.open_store(path)
    assert partial.posterior.sizes["draw"] == 0 and partial.warmup_posterior.sizes["draw"] == 0


@pytest.mark.parametrize("cores", [1, 2])
def test_a_killed_run_leaves_every_block_it_wrote(tmp_path, cores):
    script = tmp_path / "run.py"
    script.write_text(KILLED_RUN)
    path = tmp_path / "killed.zarr"
    errors = tmp_path / "stderr.txt"
    with open(errors, "w") as stderr:
        proc = subprocess.Popen([sys.executable, str(script), str(path), str(cores)], start_new_session=True,
                                stderr=stderr)
    try:
        deadline = time.monotonic() + 120
        written, last_error = 0, None
        while written < 50 and time.monotonic() < deadline:
            time.sleep(0.5)
            assert proc.poll() is None, f"the run ended before it was killed: {errors.read_text()[-3000:]}"
            try:
                written = orvik_chains.open_store(path).posterior.sizes["draw"]
            except Exception as error:  # not laid out yet
                written, last_error = 0, error
        assert written >= 50, f"the run wrote no blocks (the last read: {last_error!r}; its errors: " \
                              f"{errors.read_text()[-3000:]})"
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    partial = orvik_chains.open_store(path)
    draws = partial.posterior["x"].values
    assert draws.shape[1] >= written
    assert np.all(np.isfinite(draws)) and np.all(np.isfinite(partial.sample_stats["lp"].values))
    with pytest.raises(ValueError, match="holds no finished run"):
        quiet_sample(gaussian, init=path, draws=10, tune=0)


# A kill between two files of a block (simulated: the writer stops after its k-th chunk file of the
# second block) leaves only rows whose every array was written.
@pytest.mark.parametrize("stop_after", range(0, 14, 2))
def test_a_block_cut_between_its_files_shows_no_row_of_it(tmp_path, monkeypatch, stop_after):
    from orvik_chains import _zarr_files

    put, calls = _zarr_files.ChunkFiles._put, {"n": 0}

    class Killed(Exception):
        pass

    def cut(self, key, chunk):
        if os.path.basename(self.folder) == "x" and key.split(".")[1] == "1":
            calls["n"] = 1  # the second block's first file
        if calls["n"]:
            if calls["n"] > stop_after:
                raise Killed()
            calls["n"] += 1
        put(self, key, chunk)

    monkeypatch.setattr(_zarr_files.ChunkFiles, "_put", cut)
    path = tmp_path / "cut.zarr"
    with pytest.raises(Killed):
        quiet_sample(gaussian, np.zeros(2), draws=60, tune=0, chains=1, cores=1, store=path, store_block=20)
    stored = orvik_chains.open_store(path)
    assert stored.posterior.sizes["draw"] in (20, 40)  # the first block, and the second only when complete
    stats = stored.sample_stats
    assert np.all(stats["tree_depth"].values > 0) and np.all(stats["n_steps"].values > 0)
    assert np.all(np.isfinite(stats["energy"].values)) and np.all(np.isfinite(stored.posterior["x"].values))
