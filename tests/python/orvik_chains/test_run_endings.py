"""Every way a run ends, in every executor, as a user's script meets it: one or two Ctrl-Cs while a
chain is inside a call of the target that never returns, a worker process killed, a background run
going on when the script's last line is done. Each must return or keep the finished draws, leave no
row file and no process behind, and say what happened."""

import sys

import pytest

from run_endings_script import drive

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="signals to a process group")

CASES = [
    (mode, ending)
    for mode in ["serial", "threads", "processes", "dask"]
    for ending in ["press", "press2", "background_exit"]
] + [("processes", "worker_dies")]


@pytest.mark.parametrize("mode, ending", CASES)
def test_a_run_ends_with_its_finished_draws_however_it_ends(mode, ending):
    if mode == "threads":
        pytest.importorskip("numba")
    if mode == "dask":
        pytest.importorskip("distributed")
    _, answer = drive(mode, ending)
    if ending == "background_exit":
        # the interpreter exits (the watchdog would kill it after 90 s): the run was aborted and its
        # row file is gone
        assert answer == ["exited", 0, []], answer
        return
    assert answer[:1] == ["result"], answer
    chains, draws, said, message = int(answer[1]), int(answer[2]), int(answer[3]), answer[4]
    assert said == 1, answer  # one warning says how the run ended
    if ending == "worker_dies":
        # the dead worker cost its own chain only: the three others kept every draw
        assert (chains, draws) == (3, 400), answer
        assert "was killed by SIGKILL" in message and "worker process of chain" in message, message
        return
    # the stuck chain's finished draws, or the other chains', came back
    assert chains >= 1 and draws > 0, answer
    assert "sampling was interrupted" in message, message
