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


# A Python step drops the last reference to its own running network (the script keeps it only
# in `held`). The run is stopped; the network is wound down and destroyed on the next run of
# another network, or at exit.
DROPPED_IN_A_STEP = textwrap.dedent(
    """
    import sys, threading, zelk

    held = {}
    dropped_own_references = threading.Event()
    step_is_over = threading.Event()

    class Drop(zelk.NodeDef):
        def __init__(self):
            super().__init__("Drop")
            self.input("INPUT")
            self.output("OUTPUT")
        def step(self, count, inputs, outputs):
            assert dropped_own_references.wait(DEADLINE)
            held.clear()
            step_is_over.set()

    net = zelk.Network("dropped")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    drop = net.add(Drop(), "drop")
    drop.connect("INPUT", src["OUTPUT"])
    publisher = src.publisher()
    held.update(net=net, publisher=publisher)
    net.start()
    publisher.push(1)
    del net, src, drop, publisher
    dropped_own_references.set()
    if not step_is_over.wait(DEADLINE):
        print("the step never returned", flush=True)
        sys.exit(1)
    if THEN == "another run":
        other = zelk.Network("other")
        it = other.add("Iterate", "it", dispatcher="Repeat", settings={"MAX_ITER": 3})
        it.loop_condition(it["OUTPUT"])
        other.execute()
        print("another run", flush=True)
    print("leaving", flush=True)
    """
)


@pytest.mark.parametrize("then", ["exit", "another run"])
def test_a_step_that_drops_its_networks_last_reference_stops_the_run(then):
    script = f"DEADLINE = {DEADLINE}\nTHEN = {then!r}\n" + DROPPED_IN_A_STEP
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=2 * DEADLINE,
        env=dict(os.environ, ZELK_NO_SIGUSR1="1"),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("another run\n" if then == "another run" else "") + "leaving\n"
    assert "terminate" not in done.stderr
