#!/usr/bin/python3
"""A node kind written in Python in a network of builtin ones.

Iterate counts to ten on its own thread; the Python node `Collatz` turns each count into the
length of its Collatz sequence; the builtin Greater marks the long ones; a CollectData hands the
marks back to this script. Only the Python node's steps take the GIL; the C++ nodes run as fast
as in a C++ host.

    PYTHONPATH=build/python examples/python/python_node.py
"""

import zelk


class Collatz(zelk.NodeDef):
    def __init__(self):
        super().__init__("Collatz")
        self.input("INPUT", description="a count")
        self.output("OUTPUT", description="the length of its Collatz sequence")

    def step(self, count, inputs, outputs):
        n, length = count + 1, 1
        while n != 1:
            n = n // 2 if n % 2 == 0 else 3 * n + 1
            length += 1
        outputs.push("OUTPUT", length)


net = zelk.Network("collatz")
counter = net.add("Iterate", "counter", dispatcher="Repeat", settings={"MAX_ITER": 10})
counter.loop_condition(counter["OUTPUT"])
collatz = net.add(Collatz(), "collatz")
collatz.connect("INPUT", counter["OUTPUT"])
long_ = net.add("Greater", "long", settings={"INPUT2": 10})
long_.connect("INPUT1", collatz["OUTPUT"])
lengths = net.add("CollectData", "lengths")
marks = net.add("CollectData", "marks")
lengths.connect("INPUT", collatz["OUTPUT"])
marks.connect("INPUT", long_["OUTPUT"])
net.execute()
print("lengths:", list(lengths.collector()))
print("long:   ", list(marks.collector()))
