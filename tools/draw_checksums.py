"""Checksums of draws: the five classes and orvik_chains with each metric, bounded and not. Run it before
and after a change that must not move a single draw; the two tables must be identical."""
import hashlib, pickle, sys, warnings
import numpy as np
import orvik, orvik_chains as oc

def h(a): return hashlib.sha256(np.ascontiguousarray(a, dtype=np.float64).tobytes()).hexdigest()[:16]
A = np.array([[2.0, 0.6, 0.1], [0.6, 1.0, 0.3], [0.1, 0.3, 0.5]])
P = np.linalg.inv(A)
def lp(x): return -0.5 * x @ P @ x
def gr(x): return -(P @ x)
rows = []
x0 = np.array([0.3, -0.2, 0.1])
for name, kw in [("RWMH", {}), ("MALA", {"scale": 0.5}), ("AutoMALA", {"n_adapt": 50}), ("HMC", {"scale": 0.3, "n_leap": 8}), ("NUTS", {"n_adapt": 100})]:
    s = getattr(orvik, name)(x0=x0, n_burnin=100, n_samples=300, seed=7, **kw)
    d = s.sample(lp, None if name == "RWMH" else gr) if name == "RWMH" else s.sample(lp, gr)
    d2 = s.sample(lp, gr) if name != "RWMH" else s.sample(lp)
    rows.append((name, h(d) + " " + h(d2) + " " + hashlib.sha256(pickle.dumps(s.__getstate__())).hexdigest()[:12]))
def lg(x): return lp(x), gr(x)
for metric in ["diag", "dense", "low_rank", "auto", "identity"]:
    for bounds in [None, [(0.0, None), (None, None), (-3.0, 3.0)]]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                r = oc.sample(lg, np.array([0.5, 0.1, 0.2]), draws=200, tune=300, chains=2, seed=3, metric=metric, progressbar=False, cores=1, bounds=bounds, compute_convergence_checks=False)
                post = np.asarray(r.posterior["x"] if "x" in r.posterior else list(r.posterior.data_vars.values())[0])
                ss = np.asarray(r.sample_stats["step_size"])
                rows.append((f"chains {metric} {'bounded' if bounds else ''}", h(post) + " " + h(ss)))
            except Exception as e:
                rows.append((f"chains {metric}", "error " + str(e)[:60]))
for n, v in rows: print(f"| {n} | {v} |")
