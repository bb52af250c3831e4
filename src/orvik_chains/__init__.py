"""orvik_chains: several NUTS chains with warm-up, sample statistics and ArviZ output.

The companion package of orvik. Its engine is multinomial NUTS with the generalised U-turn
criterion, one fused value-and-gradient call per leapfrog step, and warm-up of the step size and of a metric
chosen from the draws and a fixed cost model (diagonal, low-rank or dense); see :func:`sample`.
:mod:`orvik_chains.pymc` offers ``pm.sample``'s call; :func:`from_stan` takes Stan programs.
"""

from importlib.metadata import PackageNotFoundError, version

from ._config import WarmupSchedule
from ._gradient_check import GradientCheck, check_gradient
from ._jax import from_jax
from ._model import ModelTarget
from ._pymc import from_pymc
from ._stan import from_stan
from ._background import RunHandle
from ._sampling import INTEGRATORS, METRICS, STAT_NAMES, ChainsResult, SampleResult, SamplingWarning, sample
from ._store import open_store
from . import pymc

__all__ = [
    "sample",
    "open_store",
    "RunHandle",
    "check_gradient",
    "from_jax",
    "from_pymc",
    "from_stan",
    "pymc",
    "ModelTarget",
    "GradientCheck",
    "SampleResult",
    "ChainsResult",
    "SamplingWarning",
    "WarmupSchedule",
    "METRICS",
    "INTEGRATORS",
    "STAT_NAMES",
    "__version__",
]

try:
    __version__: str = version("orvik")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "unknown"
