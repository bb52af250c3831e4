"""The result's InferenceData: built directly, it must be what ArviZ's from_dict builds from the same
groups (dims, coordinates, values, attributes), since users and PyMC's tools read it."""

import numpy as np
import pytest

az = pytest.importorskip("arviz")
xr = pytest.importorskip("xarray")

from orvik_chains._results import inference_data  # noqa: E402

RNG = np.random.default_rng(5)
POSTERIOR = {"mu": RNG.normal(size=(3, 7)), "beta": RNG.normal(size=(3, 7, 4)), "L": RNG.normal(size=(3, 7, 2, 2))}
STATS = {"diverging": RNG.random((3, 7)) < 0.1, "n_steps": RNG.integers(1, 9, (3, 7)), "lp": RNG.normal(size=(3, 7))}
WARM = ({"mu": RNG.normal(size=(3, 5)), "beta": RNG.normal(size=(3, 5, 4)), "L": RNG.normal(size=(3, 5, 2, 2))},
        {"diverging": RNG.random((3, 5)) < 0.1, "n_steps": RNG.integers(1, 9, (3, 5)), "lp": RNG.normal(size=(3, 5))})
OBSERVED = {"y": RNG.normal(size=6), "s": np.float64(2.0)}
CONSTANT = {"x": RNG.normal(size=(6, 4))}
LOGLIK = {"y": RNG.normal(size=(3, 7, 6))}
RUN_ATTRS = {"orvik_chains_state": "{}", "sampler": "orvik_chains NUTS"}
GROUP_ATTRS = {"sampling_time": 1.5, "tuning_steps": 5}


@pytest.mark.parametrize(
    "dims, coords, warmup, data",
    [
        ({}, {}, False, False),  # every dimension named by default
        ({}, {}, True, False),
        # the model's dims and coordinates, one left unnamed (None), one dim without coordinates
        ({"beta": ["feature"], "L": [None, "side"], "y": ["obs"], "x": ["obs", "feature"]},
         {"feature": ["a", "b", "c", "d"], "obs": np.arange(10, 16)}, True, True),
        ({"y": ["obs"]}, {}, False, True),
    ],
)
def test_groups_are_those_arviz_from_dict_builds(dims, coords, warmup, data):
    kwargs = {}
    groups = {"posterior": (POSTERIOR, WARM[0] if warmup else {}), "sample_stats": (STATS, WARM[1] if warmup else {})}
    if warmup:
        kwargs.update(warmup_posterior=WARM[0], warmup_sample_stats=WARM[1], save_warmup=True)
    if data:
        kwargs.update(observed_data=OBSERVED, constant_data=CONSTANT, log_likelihood=LOGLIK)
        groups.update(observed_data=(OBSERVED, {}), constant_data=(CONSTANT, {}), log_likelihood=(LOGLIK, {}))
    expected = az.from_dict(posterior=POSTERIOR, sample_stats=STATS, dims=dict(dims), coords=dict(coords),
                            attrs=dict(RUN_ATTRS), **kwargs)
    for name in ("posterior", "sample_stats"):
        getattr(expected, name).attrs.update(GROUP_ATTRS)
    # from_dict copies the run's attributes into the data groups too; the result keeps them once
    # (the continuation state among them is tens of kB)
    for name in ("observed_data", "constant_data"):
        if name in expected.groups():
            for key in RUN_ATTRS:
                getattr(expected, name).attrs.pop(key, None)

    built = inference_data(groups, dims, coords, dict(RUN_ATTRS), GROUP_ATTRS)

    assert built.groups() == expected.groups()
    assert built.attrs == expected.attrs
    for group in expected.groups():
        ours, theirs = getattr(built, group), getattr(expected, group)
        for ds in (ours, theirs):
            ds.attrs.pop("created_at")
        xr.testing.assert_identical(ours, theirs)
