"""zelk from Python: dataflow networks of node threads, built and run from a script.

A network is made of nodes of registered kinds (builtin, host, plugin or Python ones), each on
a dispatcher thread of its own::

    import zelk
    net = zelk.Network("demo")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", src["OUTPUT"])
    net.start()
    ...

Values: bool, int, float, str, numpy float32 arrays of 1 or 2 dimensions (std::vector<float>,
zelk::Matrix<float>), zelk.Frame (audio frames) and zelk.Value (any other value, passed on as
it is). See docs/python.md.
"""

from ._zelk import (  # noqa: F401
    Collector,
    Error,
    FileError,
    Network,
    Node,
    NodeDef,
    Publisher,
    Source,
    StepInputs,
    StepOutputs,
    Value,
    describe,
    dispatcher_kinds,
    has_audio,
    has_dds,
    has_files,
    has_studio,
    load_plugin,
    node_kinds,
    register_kind,
)
from . import _zelk

if has_studio:
    Studio = _zelk.Studio
if has_audio:
    Frame = _zelk.Frame
if has_files:
    load_network = _zelk.load_network
    parse_network = _zelk.parse_network


def _publisher(node):
    """The node's PublishData as a Publisher (push, close, capacity)."""
    return Publisher(node)


def _collector(node):
    """The node's CollectData as a Collector (take, iteration)."""
    return Collector(node)


Node.publisher = _publisher
Node.collector = _collector
