"""JAX log densities as targets: one jitted call gives the value and the gradient."""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, Tuple

import numpy as np
from numpy.typing import NDArray

from ._model import ModelTarget, split_names


def from_jax(log_density: Callable[[Dict[str, Any]], Any], example: Dict[str, Any]) -> ModelTarget:
    """A target for :func:`sample` from a log density written with ``jax.numpy``.

    Parameters
    ----------
    log_density : callable
        Takes a dict of named parameters (the names and shapes of ``example``) and returns the
        log density, up to a constant, as a JAX scalar. It is traced once and compiled; value and
        gradient come from one jitted call per leapfrog step.
    example : dict
        Parameter name to a value of the parameter's shape (a number or an array); the chains
        start near it unless ``x0`` is given.

    Returns
    -------
    ModelTarget
        Pass it to :func:`sample` in place of ``logp_and_grad``. The posterior is named and
        shaped after ``example``; ``bounds`` may be given per name, for example
        ``bounds={"sigma": (0, None)}``.

    Notes
    -----
    Enables JAX's 64-bit mode (``jax_enable_x64``): the chains compute in float64, and a
    gradient rounded to float32 would not match its log density. Also turns off asynchronous
    dispatch on the CPU (``jax_cpu_enable_async_dispatch``), which only slows a caller that waits
    for each result. Each call costs tens of microseconds of JAX dispatch, so the chains share
    it: in threads (the default, one per chain) they meet at every leapfrog step for one
    vectorised call that evaluates all their points; one after another (``cores=1``) each chain
    still reads its own row of such a call, so the draws are the same either way.
    """
    try:
        import jax
        import jax.numpy as jnp
    except ImportError:
        raise ImportError('orvik_chains.from_jax needs JAX; install it with: pip install "orvik[jax]"') from None
    if not callable(log_density):
        raise TypeError(f"log_density must be callable, got {type(log_density).__name__}")
    variables, start = split_names(example, "example")
    jax.config.update("jax_enable_x64", True)
    try:
        # the engine waits for every result at once: asynchronous dispatch only adds jitter (2-5x the
        # time per call on a small model)
        jax.config.update("jax_cpu_enable_async_dispatch", False)
    except AttributeError:  # an older JAX without the option
        pass

    slices = []
    offset = 0
    for name, shape in variables:
        size = math.prod(shape)
        slices.append((name, offset, offset + size, shape))
        offset += size

    def on_flat(flat: Any) -> Any:
        return log_density({name: flat[a:b].reshape(shape) for name, a, b, shape in slices})

    # JAX's errors for code it cannot trace (Python control flow or NumPy on traced values)
    untraceable = (
        jax.errors.ConcretizationTypeError,
        jax.errors.TracerArrayConversionError,
        jax.errors.TracerIntegerConversionError,
        jax.errors.TracerBoolConversionError,
    )
    try:
        out = jax.eval_shape(on_flat, jax.ShapeDtypeStruct(start.shape, jnp.float64))
    except untraceable as err:
        first_line = str(err).strip().splitlines()[0]
        raise TypeError(
            f"log_density cannot be traced by JAX ({type(err).__name__}: {first_line}); write it with jax.numpy, "
            "and jax.lax.cond or jnp.where instead of Python if on parameter values"
        ) from err
    if not hasattr(out, "shape") or tuple(out.shape) != () or not jnp.issubdtype(out.dtype, jnp.floating):
        raise TypeError(
            f"log_density must return a real scalar, got {getattr(out, 'dtype', type(out).__name__)} of shape "
            f"{getattr(out, 'shape', None)}"
        )
    value_and_grad = jax.value_and_grad(on_flat)

    def value_and_grad_packed(flat: Any) -> Any:
        # one array, so that one transfer brings value and gradient back (two cost twice as much)
        value, grad = value_and_grad(flat)
        return jnp.concatenate([jnp.reshape(value, (1,)).astype(jnp.float64), grad])

    packed: Callable[[Any], Any] = jax.jit(value_and_grad_packed)
    # chains in threads share one call per leapfrog step: JAX's dispatch, most of a small model's
    # cost, is paid once for all of them
    batched: Callable[[Any], Any] = jax.jit(jax.vmap(value_and_grad_packed))

    def logp_and_grad(x: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
        out = np.asarray(packed(x))
        return float(out[0]), out[1:]

    return ModelTarget(
        logp_and_grad=logp_and_grad, initial_point=start, variables=variables, threads=True, backend="jax",
        batched=batched,
    )
