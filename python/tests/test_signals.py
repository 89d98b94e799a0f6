"""A script's process: Ctrl-C during execute(), and a script that ends while a run is under
way."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import DEADLINE

SCRIPT = textwrap.dedent(
    """
    import sys, zelk

    class Ready(zelk.NodeDef):
        def __init__(self):
            super().__init__("Ready")
            self.input("INPUT")
            self.output("OUTPUT")
            self.told = False
        def step(self, count, inputs, outputs):
            if count == 0 and not self.told:
                self.told = True
                print("running", flush=True)
            outputs.push("OUTPUT", count)

    net = zelk.Network("forever")
    it = net.add("Iterate", "it", dispatcher="Repeat", settings={"MAX_ITER": 10**12})
    ready = net.add(Ready(), "ready")
    ready.connect("INPUT", it["OUTPUT"])
    try:
        net.execute()
    except KeyboardInterrupt:
        print("interrupted", net.is_executing, net.metrics()["running"], flush=True)
        net.start()
        net.stop()
        net.wait()
        print("runs again", flush=True)
        sys.exit(0)
    print("not interrupted", flush=True)
    sys.exit(1)
    """
)


# The same run started with start(), its values iterated on the main thread, where the wait
# for the next value holds no GIL and runs no Python: Ctrl-C stops the run there too.
ITERATING = SCRIPT.replace(
    "    net.execute()\n",
    "    sink = net.add('CollectData', 'sink')\n"
    "    sink.connect('INPUT', ready['OUTPUT'])\n"
    "    net.start()\n"
    "    for value in sink.collector():\n"
    "        pass\n",
)
assert ITERATING != SCRIPT


@pytest.mark.parametrize("script", [SCRIPT, ITERATING], ids=["execute", "iterating"])
def test_ctrl_c_during_a_run_stops_it_and_raises_keyboard_interrupt(script):
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, env=dict(os.environ, ZELK_NO_SIGUSR1="1"),
    )
    try:
        assert child.stdout.readline() == "running\n", child.stderr.read()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=DEADLINE)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out == "interrupted False False\nruns again\n"


def test_a_script_that_ends_during_a_run_stops_it_and_exits_cleanly():
    script = SCRIPT.split("try:")[0] + "net.start()\nassert net.is_executing\nprint('leaving', flush=True)\n"
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=DEADLINE,
        env=dict(os.environ, ZELK_NO_SIGUSR1="1"),
    )
    assert done.returncode == 0, done.stderr
    assert "leaving" in done.stdout
