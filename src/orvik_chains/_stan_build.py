"""Building a Stan program into a library the chains call: the toolchain (stanc, Stan's headers and
libraries from httpstan), translation, compilation against a bridge compiled once per toolchain, and
a cache of both keyed by what went into them."""

from __future__ import annotations

import ctypes
import functools
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional, Tuple

_BRIDGE_SOURCE = Path(__file__).with_name("stan_bridge.cpp")

# Stan's own defines for a thread-safe model (a thread-local autodiff stack per chain)
_DEFINES = ["-DSTAN_THREADS", "-D_REENTRANT", "-DBOOST_DISABLE_ASSERTS", "-DBOOST_PHOENIX_NO_VARIADIC_EXPRESSION",
            # the shipped libraries were built with the old C++ string ABI
            "-D_GLIBCXX_USE_CXX11_ABI=0"]
_FLAGS = ["-O3", "-std=c++17", "-fPIC", "-w"]
# what the link adds, part of the cache key with the flags (a library linked without Sundials'
# solvers could not load an ODE model)
_LINK = ["sundials_cvodes", "sundials_idas", "sundials_kinsol", "sundials_nvecserial", "tbb"]


@dataclass(frozen=True)
class Toolchain:
    """Where stanc, Stan's headers and its libraries are, the C++ compiler, and an identity that
    changes whenever any of them does (part of every cache key)."""

    stanc: str
    include: str
    lib: str
    compiler: str
    identity: str


def toolchain() -> Toolchain:
    """httpstan's stanc, headers and libraries, and the C++ compiler (CXX, else g++ or clang++);
    found once per process and compiler (asking each tool its version costs a subprocess)."""
    return _toolchain(os.environ.get("CXX") or shutil.which("g++") or shutil.which("clang++"))


@functools.lru_cache(maxsize=None)
def _toolchain(compiler: Optional[str]) -> Toolchain:
    try:
        import httpstan  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise ImportError('Stan programs need Stan\'s compiler and headers: pip install "orvik[stan]" '
                          "(which installs httpstan)") from None
    package = Path(httpstan.__file__).parent
    stanc = package / "stanc"
    if not stanc.exists():
        raise RuntimeError(f"httpstan at {package} has no stanc; reinstall it: pip install --force-reinstall httpstan")
    if not compiler:
        raise RuntimeError("Stan programs are compiled to C++ and no C++ compiler was found (looked for $CXX, g++ "
                           "and clang++); install one, for example: apt-get install g++ (Debian, Ubuntu), "
                           "dnf install gcc-c++ (Fedora), xcode-select --install (macOS)")
    try:
        compiler_version = _first_line([compiler, "--version"])
    except RuntimeError as err:
        raise RuntimeError(f"could not run the C++ compiler {compiler} (from $CXX or the PATH): {err}") from None
    versions = [_first_line([str(stanc), "--version"]), compiler_version,
                getattr(httpstan, "__version__", "?"), sys.platform]
    identity = "|".join(versions + _DEFINES + _FLAGS + _LINK)
    return Toolchain(str(stanc), str(package / "include"), str(package / "lib"), compiler, identity)


def _first_line(command: List[str]) -> str:
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as err:
        raise RuntimeError(f"could not run {command[0]}: {err}") from None
    return (out.stdout or out.stderr).strip().splitlines()[0] if (out.stdout or out.stderr).strip() else ""


def cache_directory() -> Path:
    """ORVIK_CACHE, else the user's cache directory (XDG_CACHE_HOME or ~/.cache) / orvik / stan."""
    root = os.environ.get("ORVIK_CACHE")
    if root:
        return Path(root) / "stan"
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "orvik" / "stan"


def _digest(*parts: str) -> str:
    h = hashlib.sha256()
    for part in parts:
        h.update(part.encode())
        h.update(b"\0")
    return h.hexdigest()[:24]


def _say(quiet: bool, text: str) -> None:
    if not quiet:
        print(f"orvik_chains.from_stan: {text}", file=sys.stderr, flush=True)


def translate(tools: Toolchain, program: str, name: str, shown_as: str) -> str:
    """stanc's C++ for the program; its own message (with the line) when the program is wrong.
    shown_as: what messages, also those of the compiled model, call the program."""
    with tempfile.TemporaryDirectory(prefix="orvik-stanc-") as folder:
        source = Path(folder) / f"{name}.stan"
        source.write_text(program)
        out = Path(folder) / f"{name}.hpp"
        done = subprocess.run([tools.stanc, "--name", f"{name}_model", f"--filename-in-msg={shown_as}", "--o",
                               str(out), str(source)], capture_output=True, text=True)
        if done.returncode != 0:
            message = (done.stderr or done.stdout).strip().replace(str(source), shown_as)
            raise ValueError(f"the Stan program does not compile:\n{message}")
        return out.read_text()


def _compile(tools: Toolchain, source: Path, target: Path, what: str) -> None:
    command = [tools.compiler, *_FLAGS, *_DEFINES, f"-I{tools.include}", "-x", "c++", "-c", str(source),
               "-o", str(target)]
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except OSError as err:
        raise RuntimeError(f"could not run the C++ compiler {tools.compiler}: {err}") from None
    if done.returncode != 0:
        lines = [line for line in done.stderr.splitlines() if "error" in line][:8] or done.stderr.splitlines()[:8]
        raise RuntimeError(f"compiling {what} failed ({tools.compiler}):\n" + "\n".join(lines))


def _bridge(tools: Toolchain, folder: Path, quiet: bool) -> Path:
    """The bridge's object file, compiled once per toolchain."""
    key = _digest(tools.identity, _BRIDGE_SOURCE.read_text())
    target = folder / f"bridge-{key}.o"
    if not target.exists():
        _say(quiet, "compiling the bridge to Stan's model API (once per toolchain)")
        _atomic(target, lambda partial: _compile(tools, _BRIDGE_SOURCE, partial, "the Stan bridge"))
    return target


def _atomic(target: Path, make: Callable[[Path], None]) -> None:
    """Makes target through a file of its own, renamed into place: two processes building the same
    thing never read a half-written one."""
    partial = target.with_name(f".{target.name}.{os.getpid()}.{threading.get_ident()}.partial")
    try:
        make(partial)
        os.replace(partial, target)
    finally:
        if partial.exists():
            partial.unlink()


def model_library(program: str, quiet: bool = False, shown_as: str = "program") -> Path:
    """The shared library of the program, from the cache when the same program was built with the
    same toolchain before (well under a second), else translated, compiled and linked (tens of
    seconds; each stage is said on stderr unless quiet)."""
    tools = toolchain()
    folder = cache_directory()
    folder.mkdir(parents=True, exist_ok=True)
    key = _digest(program, shown_as, tools.identity, _BRIDGE_SOURCE.read_text())
    library = folder / f"model-{key}.so"
    if library.exists():
        return library
    name = "m" + key[:12]
    started = time.perf_counter()
    _say(quiet, f"translating the program with {tools.identity.split('|')[0]}")
    cpp = translate(tools, program, name, shown_as)
    bridge_box: List[Optional[Path]] = [None]
    bridge_error: List[BaseException] = []

    def build_bridge() -> None:
        try:
            bridge_box[0] = _bridge(tools, folder, quiet)
        except BaseException as err:  # raised below, in this thread
            bridge_error.append(err)

    # the bridge (first use only) compiles beside the model
    beside = threading.Thread(target=build_bridge, daemon=True)
    beside.start()
    with tempfile.TemporaryDirectory(prefix="orvik-stan-build-") as scratch:
        source = Path(scratch) / f"{name}.cpp"
        source.write_text(cpp)
        model_object = Path(scratch) / f"{name}.o"
        _say(quiet, f"compiling the model with {Path(tools.compiler).name} (about 10-20 s)")
        _compile(tools, source, model_object, "the Stan model")
        beside.join()
        if bridge_error:
            raise bridge_error[0]
        _say(quiet, "linking")

        def link(partial: Path) -> None:
            # Sundials' solvers (Stan's ODE and algebraic solvers) are static: only what a model uses is linked
            libraries = [f"-l{name}" for name in _LINK if name == "tbb" or (Path(tools.lib) / f"lib{name}.a").exists()]
            command = [tools.compiler, "-shared", "-o", str(partial), str(model_object), str(bridge_box[0]),
                       f"-L{tools.lib}", *libraries, f"-Wl,-rpath,{tools.lib}"]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError("linking the Stan model failed:\n" + "\n".join(done.stderr.splitlines()[:8]))
            try:  # a library that cannot be loaded is never cached
                ctypes.CDLL(str(partial))
            except OSError as err:
                raise RuntimeError(f"the linked Stan model cannot be loaded: {err}") from None

        _atomic(library, link)
    _say(quiet, f"built in {time.perf_counter() - started:.1f} s, cached in {folder}")
    return library


def program_text(program: str) -> Tuple[str, str]:
    """Stan code, or the text of a .stan file named by program; and what messages call it (the
    file's name, or "program")."""
    if not isinstance(program, (str, os.PathLike)):
        raise TypeError(f"program must be Stan code or the path of a .stan file, got {type(program).__name__}")
    text = os.fspath(program)
    if "\n" not in text and (text.endswith(".stan") or os.path.isfile(text)):
        if not os.path.isfile(text):
            raise FileNotFoundError(f"no Stan program at {text}")
        return Path(text).read_text(), os.path.basename(text)
    if not re.search(r"\b(parameters|model|data|generated)\s*\{", text):
        raise ValueError("program must be Stan code (with a parameters or model block) or the path of a .stan file")
    return text, "program"

