"""What each class adds to the shared protocol."""

import copy
import pickle
import time

import numpy as np
import pytest

import orvik
from support import Gaussian, run


@pytest.fixture
def target():
    return Gaussian(np.eye(2))


class TestAutoMALA:
    def test_n_adapt(self, target):
        obj = orvik.AutoMALA(np.zeros(2))
        assert obj.n_adapt == 0
        obj.n_adapt = 4
        assert (obj.n_adapt, obj.n_samples) == (4, 1000)
        with pytest.raises(ValueError, match="Number of samples"):
            run(obj, target, n_samples=0, n_adapt=5)
        assert obj.n_adapt == 5
        state = obj.__getstate__()
        assert len(state) == 9 and state[5] == 5 and state[6] == 1.0

    def test_rows_inside_the_window_hold_the_current_state(self, target):
        x0 = np.array([0.4, -0.3])
        draws = run(orvik.AutoMALA(x0, n_burnin=2, n_adapt=6, n_samples=10), target)
        np.testing.assert_array_equal(draws[:4], np.tile(x0, (4, 1)))
        with pytest.warns(RuntimeWarning, match="n_adapt"):
            all_window = run(orvik.AutoMALA(x0, n_adapt=50, n_samples=10), target)
        np.testing.assert_array_equal(all_window, np.tile(x0, (10, 1)))

    def test_scale_is_not_changed_by_sampling(self, target):
        obj = orvik.AutoMALA(np.zeros(2), n_samples=50, scale=0.7)
        run(obj, target)
        assert obj.scale == 0.7

    def test_flat_target_ends_quickly_with_a_clear_error(self):
        obj = orvik.AutoMALA(np.zeros(2), n_samples=10)
        start = time.perf_counter()
        with pytest.raises(RuntimeError, match="flat, or not finite"):
            obj.sample(lambda x: 0.0, lambda x: np.zeros(2))
        assert time.perf_counter() - start < 5.0
        assert obj.n_accept == 0

    def test_target_that_is_nan_away_from_the_start_ends_quickly(self):
        x0 = np.zeros(1)
        obj = orvik.AutoMALA(x0, n_samples=5)
        start = time.perf_counter()
        try:
            draws = obj.sample(lambda x: 0.0 if x[0] == 0.0 else float("nan"), lambda x: -x)
            np.testing.assert_array_equal(draws, np.zeros((5, 1)))
        except RuntimeError:
            pass
        assert time.perf_counter() - start < 5.0

    def test_precond_that_gives_no_position_step_matrix(self, target):
        obj = orvik.AutoMALA(np.zeros(2), precond=np.array([[1.0, 0.9], [0.9, 1.0]]))
        with pytest.raises(ValueError, match="cannot be used by AutoMALA"):
            run(obj, target)


class TestHMC:
    def test_constructor_order_and_defaults(self):
        obj = orvik.HMC(None, 1, 2, 3, 4, 0.5)
        assert (obj.n_burnin, obj.n_samples, obj.seed, obj.n_leap, obj.scale) == (1, 2, 3, 4, 0.5)
        assert orvik.HMC().n_leap == 32

    def test_no_per_call_leap_count(self, target):
        with pytest.raises(TypeError):
            run(orvik.HMC(np.zeros(2)), target, n_leap=3)

    def test_state(self, target):
        obj = orvik.HMC(np.zeros(2), n_leap=7, scale=0.3, n_samples=20)
        state = obj.__getstate__()
        assert len(state) == 9 and state[5] == 7 and state[6] == 0.3
        restored = pickle.loads(pickle.dumps(obj))
        assert restored.n_leap == 7
        np.testing.assert_array_equal(run(obj, target), run(restored, target))

    def test_leap_count_property(self):
        obj = orvik.HMC()
        obj.n_leap = 3
        assert obj.n_leap == 3
        with pytest.raises(ValueError, match="n_leap must be non-negative"):
            obj.n_leap = -1

    @pytest.mark.parametrize("n_leap", [0, 2**32, 2**32 + 3])
    def test_leapfrog_counts_that_cannot_work_are_refused(self, target, n_leap):
        # 0 would report every iteration accepted without moving; 2**32 + 3 used to run 3 steps
        obj = orvik.HMC(np.array([0.2, 0.1]), n_leap=n_leap, n_samples=30)
        with pytest.raises(ValueError, match="n_leap must be between 1 and 4294967295"):
            run(obj, target)
        assert target.log == []


class TestNUTS:
    def test_constructor_types_and_defaults(self):
        obj = orvik.NUTS()
        assert (obj.n_adapt, obj.target_accept, obj.max_tree_depth) == (0, 0.651, 10)
        assert (obj.gamma, obj.t0, obj.kappa) == (0.05, 10.0, 0.75)
        with pytest.raises(TypeError):
            orvik.NUTS(t0=10.5)
        obj.t0 = 10.5
        assert obj.t0 == 10.5
        with pytest.raises(TypeError):
            obj.max_tree_depth = -1
        obj.n_adapt = 9
        assert (obj.n_adapt, obj.n_samples) == (9, 1000)

    def test_state_carries_the_tree_depth_as_a_14th_element(self, target):
        obj = orvik.NUTS(np.zeros(2), max_tree_depth=5, target_accept=0.8, scale=0.3)
        state = obj.__getstate__()
        assert len(state) == 14 and state[6] == 0.8 and state[7] == 0.3 and state[13] == 5
        for restored in (pickle.loads(pickle.dumps(obj)), copy.copy(obj), copy.deepcopy(obj)):
            assert restored.max_tree_depth == 5
            assert (restored.target_accept, restored.scale) == (0.8, 0.3)
        # a 13-element state, as earlier versions wrote it, restores the default depth
        old = orvik.NUTS.__new__(orvik.NUTS)
        old.__setstate__(state[:13])
        assert old.max_tree_depth == 10 and old.scale == 0.3

    def test_scale_follows_the_sampler(self, target):
        obj = orvik.NUTS(np.zeros(2), n_samples=20, n_adapt=0, scale=0.3)
        run(obj, target)
        assert obj.scale == 0.3  # without adaptation the given step size is used and kept
        obj.n_adapt = 20
        run(obj, target)
        adapted = obj.scale
        assert adapted != 1.0

        # assigning scale sets where the next call's search starts
        a = orvik.NUTS(np.zeros(2), n_samples=5, scale=0.01)
        b = orvik.NUTS(np.zeros(2), n_samples=5, scale=2.0)
        assert not np.array_equal(run(a, target), run(b, target))

    def test_object_state_after_a_failing_call(self, target):
        obj = orvik.NUTS(np.zeros(2), n_samples=10, n_adapt=10)
        before = obj.__getstate__()[0]
        calls = {"n": 0}

        def log_density(x):
            calls["n"] += 1
            if calls["n"] > 30:
                raise ArithmeticError("late")
            return target.log_density(x)

        with pytest.raises(ArithmeticError):
            obj.sample(log_density, target.grad, n_adapt=3)
        assert obj.n_adapt == 3
        assert obj.x0 is not None and not obj.x0.any()
        # the engine and the step size stay as they were: only a completed call moves them
        assert obj.__getstate__()[0] == before
        assert obj.scale == 1.0
        # so the next call draws what it would have drawn without the failed one
        fresh = orvik.NUTS(np.zeros(2), n_samples=10, n_adapt=3)
        np.testing.assert_array_equal(run(obj, target), run(fresh, target))

    def test_tree_depth_zero_leaves_the_object_usable(self, target):
        obj = orvik.NUTS(np.array([0.3, 0.3]), n_samples=10, n_adapt=10, max_tree_depth=0)
        with pytest.warns(RuntimeWarning, match="none of the 10 kept draws moved"):
            draws = run(obj, target)
        np.testing.assert_array_equal(draws, np.tile([0.3, 0.3], (10, 1)))
        assert np.isfinite(obj.scale) and obj.scale > 0
        obj.max_tree_depth = 10
        assert not np.array_equal(run(obj, target), draws)


@pytest.mark.parametrize("cls", [orvik.AutoMALA, orvik.NUTS])
@pytest.mark.parametrize("scale", [0.0, -1.0, float("inf"), float("nan")])
def test_step_size_search_needs_a_positive_scale(target, cls, scale):
    with pytest.raises(ValueError, match="scale must be a positive finite number"):
        run(cls(np.zeros(2), scale=scale), target)
