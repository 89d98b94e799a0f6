"""Parameters and live settings from Python: listings, set and get, retuning a run, numpy
scalars, refusals with the library's texts, change callbacks on any thread, nested networks."""

import sys
import textwrap
import threading

import numpy as np
import pytest

import zelk
import _zelk_reference
from conftest import DEADLINE, Worker, wait_until


def detector(outer, name):
    """A nested network LEVEL -> gt (Greater) -> ACTIVE whose parameter `threshold` sets the
    comparison's INPUT2, as a network file's `parameters:` declares one."""
    det = outer.add_network(name, definition="Detector", inputs=["LEVEL"], outputs=["ACTIVE"])
    det.add_parameter("threshold", 0.5, type="float", min=0, max=1, unit="level",
                      description="the level above which the band is active")
    det.add_parameter("mode", "fast", choices=["fast", "exact"])
    gt = det.add("Greater", "gt")
    gt.connect("INPUT1", det.inner_input("LEVEL"))
    det.bind_parameter("threshold", gt, "INPUT2")
    det.connect_output("ACTIVE", gt["OUTPUT"])
    return det


def two_detectors():
    """src -> low, high -> low_sink, high_sink; the outer parameter `gain_floor` sets
    low.threshold, high.threshold is set by path."""
    net = zelk.Network("bands")
    net.add_parameter("floor", 0.2, min=0, max=1)
    src = net.add("PublishData", "src", dispatcher="Repeat")
    for name in ("low", "high"):
        det = detector(net, name)
        det.connect("LEVEL", src["OUTPUT"])
        net.add("CollectData", name + "_sink").connect("INPUT", det["ACTIVE"])
    net.bind_parameter("floor", net.node("low"), "threshold")
    net.set("high.threshold", 0.7)
    return net


def gate():
    """src -> gt -> sink, gt.INPUT2 set by the parameter `threshold` of the network itself."""
    net = zelk.Network("n")
    net.add_parameter("threshold", 0.5, min=0, max=1)
    net.add_parameter("count", 3, min=0, max=10)
    net.add_parameter("on", False)
    src = net.add("PublishData", "src", dispatcher="Repeat")
    gt = net.add("Greater", "gt", settings={"INPUT2": 0.5})
    gt.connect("INPUT1", src["OUTPUT"])
    net.bind_parameter("threshold", gt, "INPUT2")
    net.add("CollectData", "sink").connect("INPUT", gt["OUTPUT"])
    return net


def by_path(records):
    return {r["path"]: r for r in records}


# --- listings, set and get -----------------------------------------------------------------------


def test_parameters_and_settings_of_the_tree_are_listed_with_their_values():
    net = two_detectors()
    params = net.parameters()
    assert [p["path"] for p in params] == [
        "floor", "low.threshold", "low.mode", "high.threshold", "high.mode"]
    low = by_path(params)["low.threshold"]
    assert low == {
        "path": "low.threshold", "type": "float", "value": 0.2, "default": 0.5, "min": 0.0,
        "max": 1.0, "choices": [], "unit": "level",
        "description": "the level above which the band is active", "bound": ["gt.INPUT2"]}
    assert by_path(params)["high.threshold"]["value"] == 0.7
    assert by_path(params)["floor"]["bound"] == ["low.threshold"]
    mode = by_path(params)["high.mode"]
    assert (mode["type"], mode["value"], mode["choices"]) == ("text", "fast", ["fast", "exact"])
    assert mode["min"] is None and mode["max"] is None

    settings = by_path(net.settings())
    assert settings["low/gt.INPUT2"]["value"] == 0.2
    assert settings["low/gt.INPUT2"]["bound"] == "low.threshold"
    assert settings["high/gt.INPUT2"]["value"] == 0.7
    # A nested network lists its own tree, with paths from itself.
    assert [p["path"] for p in net.node("low").parameters()] == ["threshold", "mode"]
    assert net.get("low/gt.INPUT2") == 0.2 and net.node("high").get("threshold") == 0.7


def test_a_setting_lists_its_kinds_type():
    net = zelk.Network("n")
    net.add("Sleep", "nap", settings={"SECONDS": 0.5})
    nap = by_path(net.settings())["nap.SECONDS"]
    assert nap["value"] == 0.5 and nap["type"] == "float" and nap["bound"] is None
    assert {"min", "max", "choices", "unit", "description"} <= set(nap)


def test_set_on_a_nested_network_names_its_own_parameters():
    net = zelk.Network("n")
    det = detector(net, "det")
    det.set("threshold", 0.3)
    assert net.get("det.threshold") == 0.3 and net.get("det/gt.INPUT2") == 0.3
    with pytest.raises(zelk.Error) as raised:
        det.set("LEVEL", 0.9)  # an input terminal is wired, not a setting
    assert str(raised.value) == "network 'det' has no parameter 'LEVEL'"


# --- a running network ---------------------------------------------------------------------------


def retune(net, path, value):
    """Pushes 0.4 before and after setting `path` to `value`: what the sink saw each time."""
    src, sink = net.node("src").publisher(), net.node("sink").collector()
    net.start()
    try:
        assert src.push(0.4)
        before = sink.take(timeout=DEADLINE, default="nothing")
        net.set(path, value)
        assert src.push(0.4)
        after = sink.take(timeout=DEADLINE, default="nothing")
    finally:
        src.close()
        net.wait()
    return before, after


def test_a_parameter_set_during_a_run_changes_the_next_firing():
    net = gate()
    assert retune(net, "threshold", 0.3) == (False, True)
    # Kept for the next run.
    assert net.get("threshold") == 0.3 and net.get("gt.INPUT2") == 0.3


def test_a_nodes_set_during_a_run_goes_through_the_live_settings():
    net = zelk.Network("n")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    gt = net.add("Greater", "gt", settings={"INPUT2": 0.5})
    gt.connect("INPUT1", src["OUTPUT"])
    net.add("CollectData", "sink").connect("INPUT", gt["OUTPUT"])
    publisher, sink = src.publisher(), net.node("sink").collector()
    net.start()
    try:
        assert publisher.push(0.4)
        assert sink.take(timeout=DEADLINE, default="nothing") is False
        gt.set("INPUT2", 0.3)
        assert publisher.push(0.4)
        assert sink.take(timeout=DEADLINE, default="nothing") is True
        with pytest.raises(zelk.Error, match="input 'gt.INPUT1' is wired, not a setting"):
            gt.set("INPUT1", 0.9)
    finally:
        publisher.close()
        net.wait()
    assert net.get("gt.INPUT2") == 0.3


@pytest.mark.skipif(not zelk.has_files, reason="zelk-files is not built")
def test_a_setting_of_a_network_file_set_during_a_run_changes_the_next_firing():
    net = zelk.parse_network(textwrap.dedent("""\
        name: n
        nodes:
          - {name: src, kind: PublishData, dispatcher: Repeat}
          - {name: gt, kind: Greater, settings: {INPUT2: 0.5}}
          - {name: sink, kind: CollectData}
        wiring:
          - src.OUTPUT -> gt.INPUT1
          - gt.OUTPUT -> sink.INPUT
        """))
    assert retune(net, "gt.INPUT2", 0.3) == (False, True)


# --- values and refusals -------------------------------------------------------------------------


@pytest.mark.parametrize("path, value, expected", [
    ("threshold", np.float32(0.25), 0.25),
    ("threshold", np.float64(0.75), 0.75),
    ("threshold", np.int64(1), 1.0),
    ("count", np.int64(2), 2),
    ("count", np.int32(7), 7),
    ("on", np.bool_(True), True),
    ("nap.SECONDS", np.float32(0.5), 0.5),
    ("nap.SECONDS", np.int64(2), 2.0),
])
def test_numpy_scalars_are_taken_as_the_python_scalars_they_stand_for(path, value, expected):
    net = gate()
    net.add("Sleep", "nap", settings={"SECONDS": 0.0})
    net.set(path, value)
    got = net.get(path)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("path, value, text", [
    ("threshold", "high", "parameter 'threshold': expects double, not text"),
    ("threshold", 2.0, "parameter 'threshold': 2 is above the maximum 1"),
    ("threshold", np.float32(-1), "parameter 'threshold': -1 is below the minimum 0"),
    ("count", 2.5, "parameter 'count': expects a whole number (long)"),
    ("on", 1, "parameter 'on': expects bool, not long"),
    ("nope", 1.0, "network 'n' has no parameter 'nope'"),
    ("gt.INPUT2", 0.1, "setting 'gt.INPUT2' follows the parameter 'threshold'; set the parameter"),
    ("gt.INPUT1", 0.1, "input 'gt.INPUT1' is wired, not a setting"),
    ("gt.NOPE", 0.1, "node 'gt' has no input 'NOPE' (its inputs: INPUT1, INPUT2)"),
    ("ghost.X", 0.1, "network 'n' has no node 'ghost'"),
])
def test_a_refused_value_raises_the_librarys_text_and_changes_nothing(path, value, text):
    net = gate()
    with pytest.raises(zelk.Error) as raised:
        net.set(path, value)
    assert str(raised.value) == text
    assert net.get("threshold") == 0.5 and net.get("count") == 3


def test_a_refused_value_during_a_run_leaves_the_run_going():
    net = gate()
    src, sink = net.node("src").publisher(), net.node("sink").collector()
    net.start()
    with pytest.raises(zelk.Error, match="above the maximum"):
        net.set("threshold", 5.0)
    assert src.push(0.7)
    assert sink.take(timeout=DEADLINE) is True
    src.close()
    net.wait()


def test_a_value_without_a_zelk_form_is_a_type_error():
    with pytest.raises(TypeError):
        gate().set("threshold", object())


@pytest.mark.parametrize("call, error, text", [
    (lambda n: n.add_parameter("threshold", 0.1), zelk.Error,
     "network 'n': parameter 'threshold' is declared twice"),
    (lambda n: n.add_parameter("x", 0.1, type="number"), ValueError,
     "parameter 'x': unknown type 'number' (bool, int, float or text)"),
    (lambda n: n.add_parameter("x", 5, max=1), zelk.Error,
     "network 'n': parameter 'x': the default 5 is above the maximum 1"),
    (lambda n: n.add_parameter("x", "a", choices=["a"], min=0), ValueError,
     "parameter 'x': choices go without min and max"),
    (lambda n: n.bind_parameter("ghost", n.node("gt"), "INPUT2"), zelk.Error,
     "network 'n' has no parameter 'ghost'"),
])
def test_declarations_are_refused_with_a_clear_error(call, error, text):
    net = gate()
    with pytest.raises(error) as raised:
        call(net)
    assert str(raised.value) == text


def test_parameters_are_declared_and_bound_before_a_run_only():
    net = gate()
    src = net.node("src").publisher()
    net.start()
    try:
        with pytest.raises(zelk.Error, match="while the network runs"):
            net.add_parameter("late", 1.0)
        with pytest.raises(zelk.Error, match="while the network runs"):
            net.bind_parameter("threshold", net.node("gt"), "INPUT2")
    finally:
        src.close()
        net.wait()


# --- change callbacks ----------------------------------------------------------------------------


def test_a_callback_hears_every_change_until_it_is_removed():
    net = two_detectors()
    heard = []
    handle = net.on_change(heard.append)
    net.set("floor", 0.3)
    net.node("high").set("threshold", 0.9)
    assert [(c.path, c.value, c.is_parameter) for c in heard] == [
        ("floor", 0.3, True), ("low.threshold", 0.3, True), ("high.threshold", 0.9, True)]
    assert heard[0].sequence < heard[1].sequence < heard[2].sequence
    handle.remove()
    handle.remove()
    net.set("floor", 0.4)
    assert len(heard) == 3


def test_an_exception_in_a_callback_is_reported_and_the_change_stands(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    net = gate()
    net.on_change(lambda change: 1 / 0)
    after = []
    net.on_change(after.append)
    net.set("threshold", 0.3)
    assert net.get("threshold") == 0.3
    assert len(after) == 1, "a later callback is still called"
    assert len(reported) == 1 and reported[0].exc_type is ZeroDivisionError


def test_callbacks_run_on_the_threads_of_cpp_that_make_the_changes():
    """Changes from 4 threads of C++ that hold no GIL, while this thread holds it and reads the
    parameters: every change is heard on its own thread, and nothing deadlocks."""
    net = gate()
    threads, lock = set(), threading.Lock()
    heard = []

    def listen(change):
        with lock:
            threads.add(threading.get_ident())
            heard.append(change.value)

    net.on_change(listen)
    values = [i / 1000 for i in range(500)]
    setter = Worker(lambda: _zelk_reference.set_from_threads(net, "threshold", values, 4))
    # Holds the GIL between the reads, which take the library's settings lock.
    assert wait_until(lambda: net.parameters() and len(heard) == 4 * len(values)), \
        f"{len(heard)} of {4 * len(values)} changes heard"
    setter.join()
    assert threading.get_ident() not in threads and len(threads) >= 1
    assert sorted(set(heard)) == values


def test_remove_waits_for_the_calls_under_way_on_threads_of_cpp():
    """Removed while threads of C++ keep changing the network: once `remove` returns, no call
    is under way and none begins, though the calls need the GIL that this thread held."""
    net = gate()
    heard = []
    handle = net.on_change(lambda change: heard.append(change.value))
    values = [i / 4000 for i in range(4000)]
    setter = Worker(lambda: _zelk_reference.set_from_threads(net, "threshold", values, 4))
    assert wait_until(lambda: len(heard) >= 10), "no change heard"
    handle.remove()
    count = len(heard)
    setter.join()
    assert len(heard) == count
    assert net.get("threshold") in values


def test_a_callback_may_set_and_remove_itself():
    net = gate()
    heard = []
    handle = None

    def once(change):
        heard.append(change.path)
        handle.remove()
        net.set("count", 4)

    handle = net.on_change(once)
    net.set("threshold", 0.1)
    assert heard == ["threshold"] and net.get("count") == 4


def test_a_python_thread_and_a_run_set_at_once():
    """4 Python threads set one parameter while the network runs: every firing sees a value that
    was set, and the last set wins."""
    net = gate()
    src, sink = net.node("src").publisher(), net.node("sink").collector()
    net.start()
    values = [0.25, 0.75]

    def setter():
        for i in range(200):
            net.set("threshold", values[i % 2])

    workers = [Worker(setter) for _ in range(4)]
    for _ in range(50):
        assert src.push(0.5)
        assert sink.take(timeout=DEADLINE) in (True, False)
    for w in workers:
        w.join()
    net.set("threshold", 0.25)
    assert src.push(0.5)
    assert sink.take(timeout=DEADLINE) is True
    src.close()
    net.wait()
    assert net.get("threshold") == 0.25


# --- one nested network used twice ---------------------------------------------------------------


def behaviours(net):
    """What the two detectors say of each level pushed."""
    src = net.node("src").publisher()
    low, high = net.node("low_sink").collector(), net.node("high_sink").collector()
    net.start()
    got = []
    try:
        for level in (0.1, 0.5, 0.9):
            assert src.push(level)
            got.append((low.take(timeout=DEADLINE), high.take(timeout=DEADLINE)))
    finally:
        src.close()
        net.wait()
    return got


def test_one_nested_network_built_twice_in_python_gives_two_behaviours():
    assert behaviours(two_detectors()) == [(False, False), (True, False), (True, True)]


DETECTOR_FILE = """\
name: detector
inputs: [LEVEL]
outputs: [ACTIVE]
parameters:
  threshold: {type: float, default: 0.5, min: 0, max: 1, unit: level, description: the level above which the band is active}
nodes:
  - {name: gt, kind: Greater, settings: {INPUT2: {parameter: threshold}}}
wiring:
  - LEVEL -> gt.INPUT1
  - gt.OUTPUT -> ACTIVE
"""

BANDS_FILE = """\
name: bands
parameters:
  floor: 0.2
nodes:
  - {name: src, kind: PublishData, dispatcher: Repeat}
  - {name: low, network: detector.yaml, settings: {threshold: {parameter: floor}}}
  - {name: high, network: detector.yaml, settings: {threshold: 0.7}}
  - {name: low_sink, kind: CollectData}
  - {name: high_sink, kind: CollectData}
wiring:
  - src.OUTPUT -> low.LEVEL
  - src.OUTPUT -> high.LEVEL
  - low.ACTIVE -> low_sink.INPUT
  - high.ACTIVE -> high_sink.INPUT
"""


GATE_FILE = """\
name: n
parameters:
  threshold: 0.5
nodes:
  - {name: gt, kind: Greater, settings: {INPUT2: {parameter: PARAMETER}}}
"""


@pytest.mark.skipif(not zelk.has_files, reason="zelk-files is not built")
@pytest.mark.parametrize("parameter, settings, position, message", [
    ("treshold", None, (5, 62), "unknown parameter 'treshold' (nearest: threshold)"),
    ("threshold", {"threshold": "high"}, None,
     "--set threshold=high: the literal 'high' does not convert to double "
     "(parameter 'threshold')"),
])
def test_a_files_parameter_faults_come_as_file_errors(parameter, settings, position, message):
    with pytest.raises(zelk.FileError) as raised:
        zelk.parse_network(GATE_FILE.replace("PARAMETER", parameter), settings=settings)
    assert message in str(raised.value)
    if position is not None:
        assert (raised.value.line, raised.value.column) == position
        assert raised.value.message == message


@pytest.mark.skipif(not zelk.has_files, reason="zelk-files is not built")
def test_one_nested_file_used_twice_gives_two_behaviours(tmp_path):
    (tmp_path / "detector.yaml").write_text(DETECTOR_FILE)
    (tmp_path / "bands.yaml").write_text(BANDS_FILE)
    net = zelk.load_network(str(tmp_path / "bands.yaml"))
    assert by_path(net.parameters())["low.threshold"]["value"] == 0.2
    assert behaviours(net) == [(False, False), (True, False), (True, True)]
    # Set from outside as --set does.
    net = zelk.load_network(str(tmp_path / "bands.yaml"), settings={"high.threshold": "0.3"})
    assert behaviours(net) == [(False, False), (True, True), (True, True)]
