"""Networks from Python: structure against C++ and a file, runs, stop, metrics, errors."""

import os
import pytest

import zelk
import _zelk_reference
from conftest import DEADLINE

DATA = os.environ.get("ZELK_TEST_DATA", os.path.dirname(__file__))


def shape_in_python():
    net = zelk.Network("shape", definition="Shape")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    stage = net.add_network("stage", definition="Stage", inputs=["IN"], outputs=["OUT"])
    gate = stage.add("Greater", "gate", settings={"INPUT2": 0.5})
    gate.connect("INPUT1", stage.inner_input("IN"))
    stage.connect_output("OUT", gate["OUTPUT"])
    sink = net.add("CollectData", "sink")
    stage.connect("IN", src["OUTPUT"])
    sink.connect("INPUT", stage["OUT"])
    return net


def by_path(records):
    """The records with every identifier (which holds an address) replaced by the node's path."""
    paths = {}
    for r in records:
        parent = paths.get(r["parent"])
        paths[r["identifier"]] = r["name"] if parent is None else parent + "/" + r["name"]

    def path(identifier):
        return paths.get(identifier, identifier)

    out = []
    for r in records:
        r = dict(r)
        r["identifier"] = path(r["identifier"])
        r["parent"] = path(r["parent"])
        r["children"] = [path(c) for c in r["children"]]
        for key in ("input_sources", "inner_output_sources"):
            r[key] = {k: (path(n), name) for k, (n, name) in r[key].items()}
        for key in ("output_targets", "inner_input_targets"):
            r[key] = {k: [(path(n), name) for n, name in v] for k, v in r[key].items()}
        out.append(r)
    return out


def test_a_network_built_in_python_equals_the_same_network_from_cpp():
    assert by_path(shape_in_python().structures()) == by_path(_zelk_reference.shape_structures())


@pytest.mark.skipif(not zelk.has_files, reason="zelk-files is not built")
def test_a_network_built_in_python_equals_the_same_network_from_a_file():
    from_file = zelk.load_network(os.path.join(DATA, "shape.yaml"))
    built = shape_in_python()
    assert by_path(built.structures()) == by_path(from_file.structures())
    assert built.dump_graph() == from_file.dump_graph()
    assert built.dump_clustered_graph() == from_file.dump_clustered_graph()


def test_the_shape_runs_and_its_metrics_are_plain_objects():
    net = shape_in_python()
    src, sink = net.node("src").publisher(), net.node("sink").collector()
    net.start()
    for value in [0.1, 0.9, 0.4, 0.7]:
        assert src.push(value)
    src.close()
    got = [sink.take(timeout=DEADLINE) for _ in range(4)]
    net.wait()
    assert got == [False, True, False, True]
    metrics = net.metrics()
    assert metrics["run"] == 1 and metrics["running"] is False
    gate = next(n for n in metrics["nodes"] if n["path"] == "stage/gate")
    assert gate["definition"] == "Greater" and gate["steps"] == 4 and gate["errors"] == 0
    inputs = {i["name"]: i for i in gate["inputs"]}
    assert inputs["INPUT1"]["received"] == 4 and inputs["INPUT2"]["is_static"]
    assert isinstance(gate["busy"], float)
    assert net.node("stage/gate").kind == "Greater"
    assert [n.name for n in net.nodes] == ["src", "stage", "sink"]
    assert isinstance(net.node("stage"), zelk.Network)


def test_check_names_an_input_that_nothing_feeds():
    net = zelk.Network("unfed")
    net.add("NOP", "lonely")
    [problem] = net.check()
    assert (problem["node"], problem["terminal"]) == ("lonely", "INPUT")
    assert "lonely" in problem["text"]


def test_a_builtin_network_executes_to_its_end():
    net = zelk.Network("count")
    it = net.add("Iterate", "it", dispatcher="Repeat", settings={"MAX_ITER": 5})
    it.loop_condition(it["OUTPUT"])
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", it["OUTPUT"])
    net.execute()
    assert list(sink.collector()) == [True] * 5 + [False]


def test_stop_from_another_thread_ends_execute(worker):
    net = zelk.Network("endless")
    # Without a loop condition, Iterate on Repeat goes on until stopped.
    it = net.add("Iterate", "it", dispatcher="Repeat", settings={"MAX_ITER": 10**9})
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", it["OUTPUT"])
    collector = sink.collector()

    def stop_once_flowing():
        assert collector.take(timeout=DEADLINE) is not None, "the run did not deliver"
        net.stop()

    w = worker(stop_once_flowing)
    net.execute()
    w.join()
    assert not net.is_executing
    assert net.metrics()["nodes"][0]["steps"] >= 1


def test_stop_ends_a_run_that_never_ends_by_itself(worker):
    net = zelk.Network("endless")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", src["OUTPUT"])
    net.start()
    assert src.publisher().push("x")
    assert sink.collector().take(timeout=DEADLINE) == "x"
    worker(net.stop)
    net.wait()
    assert not net.is_executing
    assert src.publisher().push("late") is False
    # The network runs again.
    net.start()
    src.publisher().close()
    net.wait()


@pytest.mark.parametrize(
    "build, error, text",
    [
        (lambda net: net.add("Sleeep", "s"), zelk.Error, r"unknown node kind 'Sleeep' \(nearest: Sleep"),
        (lambda net: net.add("NOP", "n", dispatcher="Repeet"), zelk.Error, "unknown dispatcher kind 'Repeet'"),
        (lambda net: net.add("NOP", "n", settings={"NOPE": 1}), zelk.Error,
         r"unknown input 'NOPE' of node 'n' \(kind NOP; its inputs: INPUT\)"),
        (lambda net: net.add("NOP", "n", settings={"INPUT": {}}), TypeError, "no zelk value maps a Python dict"),
        (lambda net: net.add("NOP", "n", settings={"INPUT": None}), zelk.Error, ""),
        (lambda net: net.add(object(), "n"), TypeError, "a Python node kind is a zelk.NodeDef"),
        (lambda net: net.node("a")["NOPE"], zelk.Error, "NOPE"),
        (lambda net: net.node("a").connect("NOPE", net.node("a")["OUTPUT"]), zelk.Error, "unknown input 'NOPE'"),
        (lambda net: net.node("b").connect("INPUT", net.node("a")["OUTPUT"]), zelk.Error, "already connected"),
        (lambda net: net.node("b").connect("INPUT", zelk.Network("other").add("NOP", "x")["OUTPUT"]),
         ValueError, "belongs to another network"),
        (lambda net: net.node("zzz"), KeyError, "has no node 'zzz'"),
        (lambda net: net.node("a").publisher(), TypeError, "node 'a' is a NOP, not a PublishData"),
        (lambda net: net.add("Iterate", "a"), zelk.Error, "^a second node named 'a' in network 'bad'$"),
        (lambda net: net.add_network("b"), zelk.Error, "^a second node named 'b' in network 'bad'$"),
    ],
    ids=["kind", "dispatcher", "input", "type", "empty", "not-a-kind", "output", "connect",
         "second-source", "other-network", "path", "bridge", "second-node", "second-network"],
)
def test_bad_building_raises_the_message_and_leaves_nothing_behind(build, error, text):
    net = zelk.Network("bad")
    a = net.add("NOP", "a")
    b = net.add("NOP", "b")
    b.connect("INPUT", a["OUTPUT"])
    before = by_path(net.structures())
    with pytest.raises(error, match=text):
        build(net)
    assert by_path(net.structures()) == before


@pytest.mark.parametrize("call", ["execute", "start", "wait", "stop"])
def test_only_the_outermost_network_runs(call):
    sub = zelk.Network("outer").add_network("sub")
    with pytest.raises(ValueError, match="'sub' is nested: only the outermost network runs"):
        getattr(sub, call)()


def test_a_wrong_type_for_a_setting_fails_the_run_with_the_nodes_message():
    net = zelk.Network("wrong")
    net.add("Iterate", "it", dispatcher="Repeat", settings={"MAX_ITER": "many"})
    with pytest.raises(zelk.Error, match=r"Exception in Iterate\(it\): .*MAX_ITER"):
        net.execute()
    assert not net.is_executing


@pytest.mark.skipif(not zelk.has_files, reason="zelk-files is not built")
def test_a_fault_in_a_network_file_is_a_file_error_with_its_place():
    with pytest.raises(zelk.FileError) as raised:
        zelk.parse_network("nodes:\n  - {name: a, kind: Nope}\n", name="broken.yaml")
    error = raised.value
    assert isinstance(error, zelk.Error)
    assert (error.file, error.line) == ("broken.yaml", 2)
    assert str(error).startswith("broken.yaml:2:")
    assert "unknown node kind 'Nope'" in error.message


def test_the_registry_describes_its_kinds():
    names = {k["name"] for k in zelk.node_kinds()}
    assert {"NOP", "PublishData", "CollectData", "Sleep"} <= names
    assert "Repeat" in {k["name"] for k in zelk.dispatcher_kinds()}
    sleep = zelk.describe("Sleep")
    seconds = next(t for t in sleep["terminals"] if t["name"] == "SECONDS")
    assert seconds["direction"] == "in" and seconds["default"] == ("0.01", "float")


@pytest.mark.skipif(not zelk.has_dds, reason="zelk-dds is not built")
def test_the_dds_bridges_are_kinds_and_their_setting_errors_come_through():
    terminals = {t["name"] for t in zelk.describe("DdsPublish")["terminals"]}
    assert {"INPUT", "TOPIC", "TYPE", "RELIABILITY", "DOMAIN"} <= terminals
    net = zelk.Network("dds")
    it = net.add("Iterate", "it", dispatcher="Repeat", settings={"MAX_ITER": 1})
    it.loop_condition(it["OUTPUT"])
    pub = net.add("DdsPublish", "pub", settings={"TOPIC": "/x", "RELIABILITY": "sometimes"})
    pub.connect("INPUT", it["OUTPUT"])
    with pytest.raises(zelk.Error, match="setting RELIABILITY: unknown value 'sometimes'"):
        net.execute()
