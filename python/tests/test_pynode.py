"""Node kinds written in Python, inside networks of builtin ones."""

import threading

import pytest

import zelk
from conftest import DEADLINE, run_through


class Scale(zelk.NodeDef):
    def __init__(self, name="Scale"):
        super().__init__(name)
        self.input("INPUT")
        self.input("FACTOR", default=2)
        self.output("OUTPUT")

    def step(self, count, inputs, outputs):
        outputs.push("OUTPUT", inputs["INPUT"] * inputs["FACTOR"])


def test_a_python_node_in_a_stream_of_ten_thousand_values_keeps_all_in_order():
    values = list(range(10_000))
    assert run_through(values, Scale()) == [2 * v for v in values]


def test_a_python_node_between_builtin_ones_reads_settings_and_the_previous_value():
    class Difference(zelk.NodeDef):
        def __init__(self):
            super().__init__("Difference")
            self.input("INPUT")
            self.output("OUTPUT")

        def step(self, count, inputs, outputs):
            if count == 0:
                inputs.set_look_window("INPUT", 1, 0)
                outputs.push("OUTPUT", 0)
            else:
                outputs.push("OUTPUT", inputs["INPUT"] - inputs.relative("INPUT", -1))

    net = zelk.Network("mixed")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    diff = net.add(Difference(), "diff")
    big = net.add("Greater", "big", settings={"INPUT2": 2})
    sink = net.add("CollectData", "sink")
    diff.connect("INPUT", src["OUTPUT"])
    big.connect("INPUT1", diff["OUTPUT"])
    sink.connect("INPUT", big["OUTPUT"])
    net.start()
    for v in [1, 2, 6, 7, 10]:
        src.publisher().push(v)
    src.publisher().close()
    got = [sink.collector().take(timeout=DEADLINE) for _ in range(5)]
    net.wait()
    assert got == [False, False, True, False, True]
    assert net.metrics()["nodes"][1]["definition"] == "Difference"


def test_an_exception_in_step_is_the_nodes_error_with_the_traceback():
    class Boom(zelk.NodeDef):
        def __init__(self):
            super().__init__("Boom")
            self.input("INPUT")
            self.output("OUTPUT")

        def step(self, count, inputs, outputs):
            if inputs["INPUT"] == 3:
                raise ValueError("three is too many")
            outputs.push("OUTPUT", inputs["INPUT"])

    # The failing value comes last: every push is made before the error stops the run.
    with pytest.raises(zelk.Error) as raised:
        run_through(range(4), Boom())
    text = str(raised.value)
    assert text.startswith("Exception in Boom(middle): Traceback (most recent call last):")
    assert "in step" in text and text.endswith("ValueError: three is too many")


def test_reset_runs_before_every_run():
    class Counting(Scale):
        def __init__(self):
            super().__init__("Counting")
            self.resets = 0

        def reset(self):
            self.resets += 1

    node = Counting()
    net = zelk.Network("resets")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    mid = net.add(node, "mid")
    mid.connect("INPUT", src["OUTPUT"])
    for run in (1, 2):
        net.start()
        src.publisher().close()
        net.wait()
        assert node.resets == run


def test_a_step_that_returns_false_took_no_step():
    class Never(Scale):
        def step(self, count, inputs, outputs):
            return False

    net = zelk.Network("declines")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    mid = net.add(Never("Never"), "mid")
    mid.connect("INPUT", src["OUTPUT"])
    net.start()
    src.publisher().push(1)
    src.publisher().close()
    net.wait()
    never = net.metrics()["nodes"][1]
    assert never["steps"] == 0 and never["declined"] >= 1


@pytest.mark.parametrize(
    "returned, steps, error",
    [
        (None, 1, None),
        (True, 1, None),
        (False, 0, None),
        ("taken", 0, "str"),
        (42, 0, "int"),
        (0, 0, "int"),
        (1.0, 0, "float"),
        ([], 0, "list"),
    ],
)
def test_a_step_returns_none_true_or_false_and_anything_else_is_the_nodes_error(
    returned, steps, error
):
    class Answer(Scale):
        def step(self, count, inputs, outputs):
            return returned

    net = zelk.Network("answers")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    mid = net.add(Answer("Answer"), "mid")
    mid.connect("INPUT", src["OUTPUT"])
    net.start()
    src.publisher().push(1)
    src.publisher().close()
    if error is None:
        net.wait()
        assert net.metrics()["nodes"][1]["steps"] == steps
    else:
        with pytest.raises(zelk.Error) as raised:
            net.wait()
        assert str(raised.value) == (
            f"Exception in Answer(mid): step returned a value of type {error}; a step returns "
            "None or True (a step taken), or False (none)"
        )


def test_one_instance_serves_one_node():
    net = zelk.Network("twice")
    scale = Scale()
    net.add(scale, "a")
    with pytest.raises(ValueError, match="serves a node already"):
        net.add(scale, "b")
    assert [n.name for n in net.nodes] == ["a"]


@pytest.mark.skipif(not zelk.has_files, reason="zelk-files is not built")
def test_a_registered_python_kind_is_used_by_a_network_file():
    zelk.register_kind("PyTriple", lambda: Scale("PyTriple"), "triples INPUT")
    assert zelk.describe("PyTriple")["description"] == "triples INPUT"
    net = zelk.parse_network(
        "nodes:\n"
        "  - {name: src, kind: PublishData, dispatcher: Repeat}\n"
        "  - {name: triple, kind: PyTriple, settings: {FACTOR: 3}}\n"
        "  - {name: sink, kind: CollectData}\n"
        "wiring:\n  - src.OUTPUT -> triple.INPUT\n  - triple.OUTPUT -> sink.INPUT\n",
        name="triple.yaml",
    )
    net.start()
    for v in range(3):
        net.node("src").publisher().push(v)
    net.node("src").publisher().close()
    got = [net.node("sink").collector().take(timeout=DEADLINE) for _ in range(3)]
    net.wait()
    assert got == [0, 3, 6]


def test_a_blocked_python_node_holds_back_only_its_own_node():
    release = threading.Event()
    entered = threading.Event()

    class Stuck(zelk.NodeDef):
        def __init__(self):
            super().__init__("Stuck")
            self.input("INPUT")
            self.output("OUTPUT")

        def step(self, count, inputs, outputs):
            entered.set()
            assert release.wait(DEADLINE), "the test never released the node"
            outputs.push("OUTPUT", inputs["INPUT"])

    net = zelk.Network("branches")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    stuck = net.add(Stuck(), "stuck")
    quick = net.add("NOP", "quick")
    stuck_sink = net.add("CollectData", "stuck_sink")
    quick_sink = net.add("CollectData", "quick_sink")
    # The stuck branch's input holds every value, so the shared source never waits for it.
    stuck.connect("INPUT", src["OUTPUT"])
    quick.connect("INPUT", src["OUTPUT"])
    stuck_sink.connect("INPUT", stuck["OUTPUT"])
    quick_sink.connect("INPUT", quick["OUTPUT"])
    net.node("stuck")  # found by name
    net.start()
    publisher = src.publisher()
    publisher.push(0)
    assert entered.wait(DEADLINE), "the Python node never stepped"
    # While it waits inside its step, the C++ branch and this (Python) thread go on.
    got = quick_sink.collector().take(timeout=DEADLINE)
    assert got == 0
    release.set()
    publisher.close()
    net.wait()
    assert list(stuck_sink.collector()) == [0]
