"""Every Python example of the README and the docs runs as a reader would run it: a page's blocks in
order, in one fresh interpreter, in an empty folder. A page whose optional dependency is missing is
skipped, naming it; any other error fails with the block that raised."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def blocks(page):
    return BLOCK.findall(page.read_text())


RUNNER = textwrap.dedent(
    """
    import sys, traceback, warnings
    warnings.simplefilter("ignore")
    import matplotlib
    matplotlib.use("Agg")
    namespace = {"__name__": "__main__"}
    for number, code in enumerate(sys.argv[1:], 1):
        try:
            exec(compile(code, f"<block {number}>", "exec"), namespace)
        except ModuleNotFoundError as err:
            print(f"MISSING {err.name}")
            sys.exit(0)
        except BaseException:
            print(f"FAILED block {number}:\\n{code}")
            traceback.print_exc(file=sys.stdout)
            sys.exit(1)
    print("OK")
    """
)


@pytest.mark.parametrize("page", [p for p in PAGES if blocks(p)], ids=lambda p: p.name)
def test_every_example_of_the_page_runs(page, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "examples"), ORVIK_CACHE=str(ROOT / "build" / "test-stan-cache"))
    done = subprocess.run([sys.executable, "-c", RUNNER, *blocks(page)], cwd=tmp_path, capture_output=True,
                          text=True, env=env, timeout=600)
    out = done.stdout.strip().splitlines()
    if out and out[-1].startswith("MISSING"):
        pytest.skip(f"{page.name} needs {out[-1].split()[1]}")
    assert done.returncode == 0 and out and out[-1] == "OK", done.stdout[-4000:] + done.stderr[-2000:]
