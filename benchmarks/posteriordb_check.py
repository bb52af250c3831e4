"""orvik on every posteriordb posterior with reference draws: each Stan program compiled with
from_stan and sampled at the defaults (4 chains, 1000 + 1000), its means against the reference's
(z from both Monte Carlo standard errors), the largest R-hat, and the warnings the run gave.

    python benchmarks/posteriordb_check.py --posteriordb PATH [--only NAME ...] [--draws 1000]

PATH is a checkout of github.com/stan-dev/posteriordb (its posterior_database folder). A posterior
passes when every mean is within |z| <= 4, or when the run warned why it cannot be trusted.
"""

import argparse
import json
import math
import pathlib
import time
import warnings
import zipfile

import numpy as np


def read_zipped(path):
    with zipfile.ZipFile(path) as z:
        return json.loads(z.read(z.namelist()[0]))


def reference(database, name):
    """Parameter name -> (mean, standard error) of posteriordb's reference draws (near-independent)."""
    chains = read_zipped(database / "reference_posteriors" / "draws" / "draws" / f"{name}.json.zip")
    out = {}
    for key in chains[0]:
        values = np.concatenate([np.asarray(c[key], dtype=float) for c in chains])
        out[key] = (values.mean(), values.std(ddof=1) / math.sqrt(values.size))
    return out


def values_of(idata, key):
    base, _, index = key.partition("[")
    values = idata.posterior[base].values
    if index:
        values = values[(slice(None), slice(None), *[int(i) - 1 for i in index.rstrip("]").split(",")])]
    return values


def check(database, name, draws, seed):
    import arviz as az

    import orvik_chains

    info = json.loads((database / "posteriors" / f"{name}.json").read_text())
    program = (database / "models" / "stan" / f"{info['model_name']}.stan").read_text()
    data = read_zipped(database / "data" / "data" / f"{info['data_name']}.json.zip")
    started = time.perf_counter()
    target = orvik_chains.from_stan(program, data, quiet=True)
    compiled = time.perf_counter() - started
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        idata = orvik_chains.sample(target, draws=draws, seed=seed, progressbar=False)
    said = [str(w.message).split(":")[0][:70] for w in caught if isinstance(w.message, orvik_chains.SamplingWarning)]
    worst, worst_key, rhat = 0.0, "", 1.0
    for key, (mean, se) in reference(database, name).items():
        values = values_of(idata, key)
        ours = float(np.ravel(az.mcse(values, method="mean"))[0])
        z = (values.mean() - mean) / math.hypot(ours, se) if math.hypot(ours, se) > 0 else 0.0
        if abs(z) > abs(worst):
            worst, worst_key = z, key
        rhat = max(rhat, float(np.ravel(az.rhat(values))[0]))
    seconds = idata.posterior.attrs["sampling_time"]
    return compiled, seconds, worst, worst_key, rhat, said


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--posteriordb", required=True, type=pathlib.Path)
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    database = args.posteriordb / "posterior_database" if (args.posteriordb / "posterior_database").exists() \
        else args.posteriordb
    names = sorted(p.name[: -len(".json.zip")] for p in (database / "reference_posteriors" / "draws" / "draws")
                   .glob("*.json.zip"))
    if args.only:
        names = [n for n in names if n in args.only]
    print(f"{'posterior':48} {'compile s':>9} {'sample s':>8} {'max |z|':>8} {'where':14} {'R-hat':>6}  verdict / "
          "warnings", flush=True)
    tally = {"ok": 0, "ok, warned": 0, "warned": 0, "wrong": 0, "failed": 0}
    for name in names:
        try:
            compiled, seconds, z, key, rhat, said = check(database, name, args.draws, args.seed)
        except Exception as err:  # noqa: BLE001  one posterior's failure is a row of the table
            tally["failed"] += 1
            print(f"{name:48} failed: {type(err).__name__}: {str(err).splitlines()[0][:120]}", flush=True)
            continue
        verdict = ("ok, warned" if said else "ok") if abs(z) <= 4 else ("warned" if said else "wrong")
        tally[verdict] += 1
        print(f"{name:48} {compiled:9.1f} {seconds:8.2f} {abs(z):8.2f} {key:14} {rhat:6.3f}  {verdict} "
              f"{'; '.join(dict.fromkeys(said))}", flush=True)
    print("tally:", tally, flush=True)


if __name__ == "__main__":
    main()
