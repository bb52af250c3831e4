"""The compiled engine: its build for CPUs with AVX2 and FMA where this CPU runs them, else the
portable build (the same code; the sums' last bits differ). ORVIK_ENGINE=portable loads the
portable build on any CPU."""

import importlib
import os
from types import ModuleType


def _load() -> ModuleType:
    portable = importlib.import_module("orvik_chains._engine_portable")
    if os.environ.get("ORVIK_ENGINE", "").strip().lower() != "portable" and portable.cpu_runs_avx2():
        try:
            return importlib.import_module("orvik_chains._engine_avx2")
        except ImportError:  # a build without it (another architecture, or a compiler without the flags)
            pass
    return portable


_module = _load()
build = _module.__name__.rsplit("_", 1)[1]  # "avx2" or "portable"
for _name in dir(_module):
    if not _name.startswith("__"):
        _value = getattr(_module, _name)
        if isinstance(_value, type):
            _value.__module__ = __name__  # pickles and reprs name this module, whichever build
        globals()[_name] = _value
