#!/usr/bin/python3
"""The Python rows of the benchmarks: what the Python side costs beside the C++ figures.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--scale S]

python/chain/K=4   PublishData -> 4 NOP -> CollectData, 200,000 int values pushed by one Python
                   thread and taken by another (the host side in Python); the baseline is the
                   same four NOPs fed by a C++ source (Iterate) into a CollectData that nobody
                   takes from during the run: no Python at all while it runs.
python/nop         Iterate -> a NOP written in Python -> CollectData, 100,000 steps; the baseline is
                   the same chain with the C++ NOP in the middle. The difference is what a
                   Python step costs: taking the GIL, the call, reading and pushing one value.

Each row is the median of 3 runs; `ratio` is python / baseline (below 1 is better for times).
"busy per step" is the node's own `busy` metric over its steps: the time inside the step alone,
without the hand-offs between threads that dominate the end-to-end figures.
"""

import argparse
import statistics
import sys
import threading
import time

import zelk


class PyNop(zelk.NodeDef):
    def __init__(self):
        super().__init__("PyNop")
        self.input("INPUT")
        self.output("OUTPUT")

    def step(self, count, inputs, outputs):
        outputs.push("OUTPUT", inputs["INPUT"])


def chain(net, first, k):
    last = first
    for i in range(k):
        node = net.add("NOP", f"nop{i}")
        node.connect("INPUT", last["OUTPUT"])
        last = node
    return last


def python_host(n, k=4):
    net = zelk.Network("chain")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", chain(net, src, k)["OUTPUT"])
    publisher, collector = src.publisher(), sink.collector()
    net.status_signal = False
    got = []
    net.start()
    began = time.perf_counter()
    taker = threading.Thread(target=lambda: got.extend(collector))
    taker.start()
    for i in range(n):
        publisher.push(i)
    pushed = time.perf_counter()
    publisher.close()
    net.wait()
    taker.join()
    elapsed = time.perf_counter() - began
    assert got == list(range(n)), "the chain lost or reordered values"
    return elapsed / n, (pushed - began) / n


def cpp_source(n, middle, k=0):
    net = zelk.Network("chain")
    net.status_signal = False
    it = net.add("Iterate", "it", dispatcher="Repeat", settings={"MAX_ITER": n})
    it.loop_condition(it["OUTPUT"])
    last = it
    if middle is not None:
        node = net.add(middle, "middle")
        node.connect("INPUT", it["OUTPUT"])
        last = node
    # The values wait in the sink (in C++) until the run is over.
    end = net.add("CollectData", "end")
    end.connect("INPUT", chain(net, last, k)["OUTPUT"])
    began = time.perf_counter()
    net.execute()
    elapsed = time.perf_counter() - began
    got = end.collector().size
    assert got == n + 1, f"the chain delivered {got} values, not {n + 1}"
    nodes = net.metrics()["nodes"]
    middle_busy = nodes[1]["busy"] / nodes[1]["steps"]
    return elapsed / n, middle_busy


def median(run, repetitions=3):
    """The median of each figure a run returns, over the repetitions."""
    runs = [run() for _ in range(repetitions)]
    return [statistics.median(figures) for figures in zip(*runs)]


def row(workload, metric, python, baseline=None):
    if baseline is None:
        print(f"{workload:<22}{metric:<34}{python * 1e6:>9.2f} us")
        return
    print(f"{workload:<22}{metric:<34}{python * 1e6:>9.2f} us{baseline * 1e6:>9.2f} us"
          f"{python / baseline:>7.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    n_chain = max(1000, int(200_000 * args.scale))
    n_nop = max(1000, int(100_000 * args.scale))
    print("workload              metric                                python  baseline  ratio")
    print("-" * 82)
    host, push = median(lambda: python_host(n_chain))
    cpp, _ = median(lambda: cpp_source(n_chain, None, k=3))
    row("python/chain/K=4", "per value, end to end", host, cpp)
    row("python/chain/K=4", "host thread's time per push", push)
    py, py_busy = median(lambda: cpp_source(n_nop, PyNop()))
    nop, nop_busy = median(lambda: cpp_source(n_nop, "NOP"))
    row("python/nop", "per value, end to end", py, nop)
    row("python/nop", "busy per step (GIL, call, value)", py_busy, nop_busy)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
