"""Type information and documentation for orvik, light-weight MCMC sampling in Python.

Five sampler classes share one protocol: construct with tuning values, call ``sample`` with the log
density (and, except RWMH, its gradient) as Python callables on 1-D float64 arrays, and get a
``(n_samples, n)`` float64 array. Each call continues the chain and its random stream; objects pickle
exactly. Bad arguments raise ValueError/TypeError before sampling; a chain that cannot be right gives a
RuntimeWarning. See the README for which sampler to use and for troubleshooting.
"""

from typing import Any, Callable, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["RWMH", "MALA", "HMC", "NUTS", "AutoMALA"]

LogDensity = Callable[[NDArray[np.float64]], float]
"""``log_density(x)``: the log density (up to a constant) at a fresh 1-D float64 array ``x``."""
GradLogDensity = Callable[[NDArray[np.float64]], ArrayLike]
"""``grad_log_density(x)``: the gradient at ``x``, a 1-D array (or sequence) of the same length."""
StateTuple = Tuple[Any, ...]
"""What ``__getstate__`` returns: (engine text, seed, x0 or None, the class's settings...)."""

class RWMH:
    """Random-walk Metropolis-Hastings: Gaussian proposals, no gradient needed.

    The chain continues across ``sample`` calls (last draw and random stream); objects pickle exactly."""

    def __init__(self, x0: Optional[ArrayLike] = None, n_burnin: int = 0, n_samples: int = 1000, seed: int = 42, scale: float = 1.0, precond: Optional[ArrayLike] = None) -> None:
        """Creates the sampler; the engine is seeded from ``seed``. Nothing is validated until ``sample``."""
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Starting point of the next ``sample`` call (1-D float64 array), or None before one was given.

        After a successful call it holds the last draw, so the next call continues the chain.
        Assigning None is refused (TypeError)."""
    @x0.setter
    def x0(self, value: NDArray[np.float64] | Sequence[float]) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Burn-in iterations run before the kept draws (not returned). Default 0."""
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws returned by ``sample``: rows of the result. Default 1000; must be >= 1 when sampling."""
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """Proposal scale: multiplies the Cholesky factor of ``precond``. Aim for an acceptance rate of 0.2 to 0.4.
        Must be finite and non-zero."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Proposal covariance (n x n); its lower Cholesky factor, times ``scale``, shapes the random-walk step.

        Reads as a (0, 0) array while never set, meaning the identity. Only the lower triangle is read."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Accepted proposals among the kept draws of the last call (NUTS: iterations that moved). Read-only."""
    @property
    def seed(self) -> int:
        """Seed of the random engine; assigning it re-seeds the engine (the same value replays the stream)."""
    @seed.setter
    def seed(self, value: int) -> None: ...
    def sample(
        self,
        log_density: LogDensity,
        grad_log_density: Optional[GradLogDensity] = None,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[int] = None,
        n_burnin: Optional[int] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain and returns an ``(n_samples, n)`` float64 array, one draw per row.

        ``log_density`` returns the log density; ``grad_log_density`` is never called by RWMH (accepted for a uniform calling form).
        ``x0`` starts this call only (default: the object's ``x0``). Counts given here are stored in the
        object. Raises ValueError "No starting point supplied." or "Number of samples n_samples needs to
        be larger equal 1.", and for unusable settings; your callables' exceptions pass unchanged.
        """
    def __getstate__(self) -> StateTuple:
        """The state tuple (8 elements) that pickling stores."""
    def __setstate__(self, state: StateTuple) -> None:
        """Restores from a state tuple (also the shorter ones written by earlier versions)."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickling support for every protocol."""

class MALA:
    """Metropolis-adjusted Langevin algorithm: proposals half a preconditioned gradient step away."""

    def __init__(self, x0: Optional[ArrayLike] = None, n_burnin: int = 0, n_samples: int = 1000, seed: int = 42, scale: float = 1.0, precond: Optional[ArrayLike] = None) -> None:
        """Creates the sampler; the engine is seeded from ``seed``. Nothing is validated until ``sample``."""
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Starting point of the next ``sample`` call (1-D float64 array), or None before one was given.

        After a successful call it holds the last draw, so the next call continues the chain.
        Assigning None is refused (TypeError)."""
    @x0.setter
    def x0(self, value: NDArray[np.float64] | Sequence[float]) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Burn-in iterations run before the kept draws (not returned). Default 0."""
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws returned by ``sample``: rows of the result. Default 1000; must be >= 1 when sampling."""
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """Step size h of the Langevin proposal. Aim for an acceptance rate of about 0.5 to 0.6. Finite, non-zero."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Preconditioning matrix P (n x n, symmetric positive definite): the proposal is
        ``x + scale**2/2 * P @ grad`` plus noise with covariance ``scale**2 * P``. (0, 0): identity."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Accepted proposals among the kept draws of the last call (NUTS: iterations that moved). Read-only."""
    @property
    def seed(self) -> int:
        """Seed of the random engine; assigning it re-seeds the engine (the same value replays the stream)."""
    @seed.setter
    def seed(self, value: int) -> None: ...
    def sample(
        self,
        log_density: LogDensity,
        grad_log_density: GradLogDensity,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[int] = None,
        n_burnin: Optional[int] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain and returns an ``(n_samples, n)`` float64 array, one draw per row.

        ``log_density`` returns the log density; ``grad_log_density`` is its gradient; called first, then ``log_density`` at the same point.
        ``x0`` starts this call only (default: the object's ``x0``). Counts given here are stored in the
        object. Raises ValueError "No starting point supplied." or "Number of samples n_samples needs to
        be larger equal 1.", and for unusable settings; your callables' exceptions pass unchanged.
        """
    def __getstate__(self) -> StateTuple:
        """The state tuple (8 elements) that pickling stores."""
    def __setstate__(self, state: StateTuple) -> None:
        """Restores from a state tuple (also the shorter ones written by earlier versions)."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickling support for every protocol."""

class HMC:
    """Hamiltonian Monte Carlo with ``n_leap`` leapfrog steps of size ``scale`` per iteration.

    A fixed path length can resonate on targets with very different scales: check R-hat, or use NUTS."""

    def __init__(self, x0: Optional[ArrayLike] = None, n_burnin: int = 0, n_samples: int = 1000, seed: int = 42, n_leap: int = 32, scale: float = 1.0, precond: Optional[ArrayLike] = None) -> None:
        """Creates the sampler; the engine is seeded from ``seed``. Nothing is validated until ``sample``."""
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Starting point of the next ``sample`` call (1-D float64 array), or None before one was given.

        After a successful call it holds the last draw, so the next call continues the chain.
        Assigning None is refused (TypeError)."""
    @x0.setter
    def x0(self, value: NDArray[np.float64] | Sequence[float]) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Burn-in iterations run before the kept draws (not returned). Default 0."""
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws returned by ``sample``: rows of the result. Default 1000; must be >= 1 when sampling."""
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """Leapfrog step size. With ``n_leap`` it fixes the path length; too large a value gives 0 acceptances
        (a RuntimeWarning says so). Finite, non-zero."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def n_leap(self) -> int:
        """Leapfrog steps per iteration (1 to 2**32 - 1; default 32). Each costs two gradient evaluations."""
    @n_leap.setter
    def n_leap(self, value: int) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Mass matrix (n x n, symmetric positive definite): momenta have covariance ``precond`` and positions move
        along ``inv(precond) @ p``; the inverse of the target's covariance is a good choice. (0, 0): identity."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Accepted proposals among the kept draws of the last call (NUTS: iterations that moved). Read-only."""
    @property
    def seed(self) -> int:
        """Seed of the random engine; assigning it re-seeds the engine (the same value replays the stream)."""
    @seed.setter
    def seed(self, value: int) -> None: ...
    def sample(
        self,
        log_density: LogDensity,
        grad_log_density: GradLogDensity,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[int] = None,
        n_burnin: Optional[int] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain and returns an ``(n_samples, n)`` float64 array, one draw per row.

        ``log_density`` returns the log density; ``grad_log_density`` is its gradient; called first, then ``log_density`` at the same point.
        ``x0`` starts this call only (default: the object's ``x0``). Counts given here are stored in the
        object. Raises ValueError "No starting point supplied." or "Number of samples n_samples needs to
        be larger equal 1.", and for unusable settings; your callables' exceptions pass unchanged.
        """
    def __getstate__(self) -> StateTuple:
        """The state tuple (9 elements) that pickling stores."""
    def __setstate__(self, state: StateTuple) -> None:
        """Restores from a state tuple (also the shorter ones written by earlier versions)."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickling support for every protocol."""

class NUTS:
    """No-U-Turn sampler with dual-averaging step-size adaptation during the first ``n_adapt`` iterations.

    The usual workflow: one call with ``n_adapt`` > 0 to warm up, then calls with ``n_adapt=0`` at the
    adapted step size. For several chains, diagnostics and ArviZ output see ``orvik_chains.sample``."""

    def __init__(self, x0: Optional[ArrayLike] = None, n_burnin: int = 0, n_samples: int = 1000, n_adapt: int = 0, seed: int = 42, target_accept: float = 0.651, max_tree_depth: int = 10, gamma: float = 0.05, t0: int = 10, kappa: float = 0.75, scale: float = 1.0, precond: Optional[ArrayLike] = None) -> None:
        """Creates the sampler; the engine is seeded from ``seed``. Nothing is validated until ``sample``."""
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Starting point of the next ``sample`` call (1-D float64 array), or None before one was given.

        After a successful call it holds the last draw, so the next call continues the chain.
        Assigning None is refused (TypeError)."""
    @x0.setter
    def x0(self, value: NDArray[np.float64] | Sequence[float]) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Burn-in iterations run before the kept draws (not returned). Default 0."""
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws returned by ``sample``: rows of the result. Default 1000; must be >= 1 when sampling."""
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def n_adapt(self) -> int:
        """Adaptation iterations of each call (NUTS: step-size adaptation; AutoMALA: iterations in which the
        chain stands still). Default 0."""
    @n_adapt.setter
    def n_adapt(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """Leapfrog step size: where the step-size search starts when ``n_adapt`` > 0, and the value used
        unchanged when ``n_adapt`` == 0. After a call with adaptation it reads the adapted value."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Mass matrix (n x n, symmetric positive definite), as for HMC. (0, 0): identity."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def target_accept(self) -> float:
        """Acceptance statistic the adaptation aims at, in (0, 1). Default 0.651."""
    @target_accept.setter
    def target_accept(self, value: float) -> None: ...
    @property
    def max_tree_depth(self) -> int:
        """A trajectory has at most 2**max_tree_depth - 1 leapfrog steps. Default 10; kept in pickles."""
    @max_tree_depth.setter
    def max_tree_depth(self, value: int) -> None: ...
    @property
    def gamma(self) -> float:
        """Dual-averaging gamma (positive): how strongly the step size is pulled towards mu. Default 0.05."""
    @gamma.setter
    def gamma(self, value: float) -> None: ...
    @property
    def t0(self) -> float:
        """Dual-averaging t0 (non-negative): damps the first adaptation steps. Default 10."""
    @t0.setter
    def t0(self, value: float) -> None: ...
    @property
    def kappa(self) -> float:
        """Dual-averaging kappa (positive): decay of the averaging weights. Default 0.75."""
    @kappa.setter
    def kappa(self, value: float) -> None: ...
    @property
    def n_accept(self) -> int:
        """Accepted proposals among the kept draws of the last call (NUTS: iterations that moved). Read-only."""
    @property
    def seed(self) -> int:
        """Seed of the random engine; assigning it re-seeds the engine (the same value replays the stream)."""
    @seed.setter
    def seed(self, value: int) -> None: ...
    def sample(
        self,
        log_density: LogDensity,
        grad_log_density: GradLogDensity,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[int] = None,
        n_burnin: Optional[int] = None, n_adapt: Optional[int] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain and returns an ``(n_samples, n)`` float64 array, one draw per row.

        ``log_density`` returns the log density; ``grad_log_density`` is its gradient; called first, then ``log_density`` at the same point.
        ``x0`` starts this call only (default: the object's ``x0``). Counts given here are stored in the
        object. Raises ValueError "No starting point supplied." or "Number of samples n_samples needs to
        be larger equal 1.", and for unusable settings; your callables' exceptions pass unchanged.
        """
    def __getstate__(self) -> StateTuple:
        """The state tuple (14 elements) that pickling stores."""
    def __setstate__(self, state: StateTuple) -> None:
        """Restores from a state tuple (also the shorter ones written by earlier versions)."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickling support for every protocol."""

class AutoMALA:
    """Langevin sampler that chooses its step size afresh at every iteration by doubling or halving ``scale``.

    During the first ``n_adapt`` iterations of a call the chain stands still."""

    def __init__(self, x0: Optional[ArrayLike] = None, n_burnin: int = 0, n_samples: int = 1000, n_adapt: int = 0, seed: int = 42, scale: float = 1.0, precond: Optional[ArrayLike] = None) -> None:
        """Creates the sampler; the engine is seeded from ``seed``. Nothing is validated until ``sample``."""
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Starting point of the next ``sample`` call (1-D float64 array), or None before one was given.

        After a successful call it holds the last draw, so the next call continues the chain.
        Assigning None is refused (TypeError)."""
    @x0.setter
    def x0(self, value: NDArray[np.float64] | Sequence[float]) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Burn-in iterations run before the kept draws (not returned). Default 0."""
    @n_burnin.setter
    def n_burnin(self, value: int) -> None: ...
    @property
    def n_samples(self) -> int:
        """Kept draws returned by ``sample``: rows of the result. Default 1000; must be >= 1 when sampling."""
    @n_samples.setter
    def n_samples(self, value: int) -> None: ...
    @property
    def n_adapt(self) -> int:
        """Adaptation iterations of each call (NUTS: step-size adaptation; AutoMALA: iterations in which the
        chain stands still). Default 0."""
    @n_adapt.setter
    def n_adapt(self, value: int) -> None: ...
    @property
    def scale(self) -> float:
        """Step size from which every iteration's doubling/halving search starts. Positive and finite."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Preconditioning matrix (n x n, symmetric positive definite); its Cholesky factor is the momentum
        factor. Strongly correlated matrices are refused. (0, 0): identity."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Accepted proposals among the kept draws of the last call (NUTS: iterations that moved). Read-only."""
    @property
    def seed(self) -> int:
        """Seed of the random engine; assigning it re-seeds the engine (the same value replays the stream)."""
    @seed.setter
    def seed(self, value: int) -> None: ...
    def sample(
        self,
        log_density: LogDensity,
        grad_log_density: GradLogDensity,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[int] = None,
        n_burnin: Optional[int] = None, n_adapt: Optional[int] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain and returns an ``(n_samples, n)`` float64 array, one draw per row.

        ``log_density`` returns the log density; ``grad_log_density`` is its gradient; called first, then ``log_density`` at the same point.
        ``x0`` starts this call only (default: the object's ``x0``). Counts given here are stored in the
        object. Raises ValueError "No starting point supplied." or "Number of samples n_samples needs to
        be larger equal 1.", and for unusable settings; your callables' exceptions pass unchanged.
        """
    def __getstate__(self) -> StateTuple:
        """The state tuple (9 elements) that pickling stores."""
    def __setstate__(self, state: StateTuple) -> None:
        """Restores from a state tuple (also the shorter ones written by earlier versions)."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickling support for every protocol."""
