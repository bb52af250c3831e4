"""The type stubs stay true to the compiled module, and type checkers use them."""

import ast
import inspect
import pathlib

import pytest

import orvik

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "orvik-stubs" / "__init__.pyi"
PICKLING = ("__init__", "__getstate__", "__setstate__", "__reduce__")


def split_params(text):
    """Splits 'a: T[x, y] = 1, b: U' at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def compiled_signature(fn):
    """(name, default or inspect.Parameter.empty) of each parameter after self, from the
    binding layer's signature line."""
    line = fn.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1 : line.rindex(")")]
    params = []
    for part in split_params(inner)[1:]:
        name, _, rest = part.partition(":")
        default = inspect.Parameter.empty
        if " = " in rest:
            default = ast.literal_eval(rest.rsplit(" = ", 1)[1])
        params.append((name.strip(), default))
    return params


def stub_classes():
    tree = ast.parse(STUB.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    decorators = [ast.unparse(d) for d in item.decorator_list]
                    kind = "setter" if any(d.endswith(".setter") for d in decorators) else (
                        "property" if "property" in decorators else "method")
                    if kind == "setter":
                        members[item.name]["settable"] = True
                        continue
                    args = item.args.args[1:]
                    defaults = [inspect.Parameter.empty] * (len(args) - len(item.args.defaults)) + [
                        ast.literal_eval(d) for d in item.args.defaults]
                    members[item.name] = {
                        "kind": kind,
                        "settable": False,
                        "params": [(a.arg, d) for a, d in zip(args, defaults)],
                        "doc": ast.get_docstring(item),
                    }
            classes[node.name] = (members, ast.get_docstring(node))
    return classes


def compiled_classes():
    return {name: cls for name, cls in vars(orvik).items() if isinstance(cls, type)}


def test_every_class_member_and_parameter_is_in_the_stubs():
    stubs = stub_classes()
    assert set(stubs) == set(compiled_classes())
    for name, cls in compiled_classes().items():
        members, class_doc = stubs[name]
        assert class_doc, name
        for attr, value in vars(cls).items():
            if isinstance(value, property):
                assert members[attr]["kind"] == "property", (name, attr)
                assert members[attr]["settable"] == (value.fset is not None), (name, attr)
                assert members[attr]["doc"], (name, attr)
            elif attr == "sample" or attr in PICKLING:
                assert members[attr]["kind"] == "method", (name, attr)
                assert members[attr]["doc"], (name, attr)
                if attr in ("__init__", "sample"):
                    assert members[attr]["params"] == compiled_signature(value), (name, attr)
        # nothing in the stubs that the module does not have
        for attr in members:
            assert attr in vars(cls), (name, attr)


mypy = pytest.importorskip("mypy.api")

GOOD_SCRIPT = """
import numpy as np
from numpy.typing import NDArray
import orvik
import orvik_chains


def log_density(x: NDArray[np.float64]) -> float:
    return -0.5 * float(x @ x)


def grad(x: NDArray[np.float64]) -> NDArray[np.float64]:
    return -x


sampler = orvik.NUTS(x0=np.zeros(2), n_adapt=100, precond=np.eye(2))
draws: NDArray[np.float64] = sampler.sample(log_density, grad, n_samples=200)
step: float = sampler.scale
sampler.max_tree_depth = 8
state = sampler.__getstate__()
rw = orvik.RWMH(np.zeros(2)).sample(log_density)
result = orvik_chains.sample(lambda x: (log_density(x), grad(x)), np.zeros(2), draws=10, chains=2)
"""

BAD_SCRIPT = """
import numpy as np
import orvik

orvik.HMC(np.zeros(2), n_samples="100")
orvik.MALA(np.zeros(2)).sample(lambda x: 0.0)
"""


@pytest.fixture(scope="module")
def run_mypy(tmp_path_factory):
    # one fresh cache for this module's runs: the second reuses what the first learnt of NumPy
    cache = tmp_path_factory.mktemp("mypy_cache")

    def run(*paths):
        out, err, status = mypy.run(["--strict", "--cache-dir", str(cache), "--config-file",
                                     str(ROOT / "pyproject.toml"), *map(str, paths)])
        return out + err, status

    return run


def test_mypy_strict_passes_on_a_user_script_and_the_examples(tmp_path, run_mypy):
    script = tmp_path / "user_script.py"
    script.write_text(GOOD_SCRIPT)
    examples = sorted((ROOT / "examples").glob("*.py"))
    out, status = run_mypy(script, *examples, ROOT / "src" / "orvik_chains")
    assert status == 0, out


def test_mypy_reports_wrong_argument_types(tmp_path, run_mypy):
    script = tmp_path / "wrong.py"
    script.write_text(BAD_SCRIPT)
    out, status = run_mypy(script)
    assert status == 1
    assert 'Argument "n_samples" to "HMC" has incompatible type "str"; expected "int"' in out
    assert "Missing positional argument" in out or "Too few arguments" in out
