"""The host bridges from several Python threads: pushes on a bound, takes, the end of a run."""

import threading

import pytest

import zelk
from conftest import DEADLINE, wait_until


def pipe(capacity=0):
    net = zelk.Network("pipe")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", src["OUTPUT"])
    publisher = src.publisher()
    publisher.capacity = capacity
    return net, publisher, sink.collector()


@pytest.mark.parametrize("capacity", [0, 4])
def test_several_producers_and_consumers_move_every_value_once(worker, capacity):
    net, publisher, collector = pipe(capacity)
    producers, per_producer, consumers = 4, 500, 3
    taken = [[] for _ in range(consumers)]
    net.start()
    pushing = [
        worker(lambda p=p: [publisher.push(i + p * per_producer) for i in range(per_producer)])
        for p in range(producers)
    ]
    taking = [worker(lambda c=c: taken[c].extend(collector)) for c in range(consumers)]
    for w in pushing:
        w.join()
    publisher.close()
    net.wait()
    for w in taking:
        w.join()
    everything = sorted(v for t in taken for v in t)
    assert everything == list(range(producers * per_producer))
    # Each consumer took its values in the order they arrived; each producer's stay in order.
    for t in taken:
        for p in range(producers):
            mine = [v for v in t if v // per_producer == p]
            assert mine == sorted(mine)


def test_a_push_blocked_on_the_bound_is_released_by_stop(worker):
    net = zelk.Network("stuck")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    # A sink without a dispatcher never takes: once the queue into it is full the publisher's
    # firing blocks, and the publisher's bound holds the rest.
    hold = net.add("CollectData", "hold", dispatcher=None)
    hold.connect("INPUT", src["OUTPUT"])
    # A publisher that waits for values keeps the run going until it is stopped.
    net.add("PublishData", "keep", dispatcher="Repeat")
    publisher = src.publisher()
    publisher.capacity = 1
    net.start()
    # The bound holds from the publisher's first firing, which takes this value.
    assert publisher.push(0)
    assert wait_until(lambda: publisher.size == 0), "the publisher never fired"
    results = []
    w = worker(lambda: results.extend(publisher.push(i) for i in range(1, 50)))
    assert wait_until(lambda: publisher.blocked_pushes == 1), "no push blocked on the bound"
    net.stop()
    net.wait()
    w.join()
    assert results[0] is True and results[-1] is False
    assert publisher.push("after the end") is False


def test_take_times_out_and_finished_tells_the_end_apart():
    net, publisher, collector = pipe()
    net.start()
    assert collector.take(timeout=0.01, default="none") == "none"
    assert not collector.finished
    publisher.close()
    net.wait()
    assert collector.take(timeout=0.01, default="end") == "end"
    assert collector.finished
    assert list(collector) == []


def test_iterating_on_the_thread_that_started_the_run_ends_with_the_run():
    # No thread waits for the run while the script iterates: the run still ends once its
    # nodes are done, and so does the iteration.
    net, publisher, collector = pipe()
    net.start()
    for i in range(3):
        publisher.push(i)
    publisher.close()
    assert list(collector) == [0, 1, 2]
    assert not net.is_executing
    net.wait()


class FailAt(zelk.NodeDef):
    """Fails on the value `at`, once `allowed` is set (an error stops the run, and values still
    on their way to the sink are dropped with it)."""

    def __init__(self, at, allowed):
        super().__init__("FailAt")
        self.at = at
        self.allowed = allowed
        self.input("INPUT")
        self.output("OUTPUT")

    def step(self, count, inputs, outputs):
        if inputs["INPUT"] == self.at:
            assert self.allowed.wait(DEADLINE), "the test never let the node fail"
            raise ValueError(f"no {self.at}")
        outputs.push("OUTPUT", inputs["INPUT"])


def failing_pipe(allowed):
    net = zelk.Network("failing")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    fail = net.add(FailAt(2, allowed), "fail")
    fail.connect("INPUT", src["OUTPUT"])
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", fail["OUTPUT"])
    return net, src.publisher(), sink.collector()


@pytest.mark.parametrize("reported_by", ["wait", "wait_for", "the next start"])
def test_the_error_of_a_run_that_ended_unwatched_is_raised_once(reported_by):
    allowed = threading.Event()
    net, publisher, collector = failing_pipe(allowed)
    net.start()
    for i in range(4):
        publisher.push(i)
    assert [collector.take(timeout=DEADLINE) for _ in range(2)] == [0, 1]
    allowed.set()
    # The run fails and ends while nobody waits; the collector still ends.
    assert list(collector) == []
    with pytest.raises(zelk.Error, match="no 2"):
        if reported_by == "wait":
            net.wait()
        elif reported_by == "wait_for":
            net.wait_for(DEADLINE)
        else:
            net.start()
    # Reported once: the network runs again.
    net.start()
    publisher.push(0)
    publisher.close()
    net.wait()
    assert list(collector) == [0]


def test_a_start_while_a_run_is_under_way_is_refused_and_the_run_goes_on():
    net, publisher, collector = pipe()
    net.start()
    with pytest.raises(zelk.Error, match="already executing"):
        net.start()
    publisher.push("still")
    publisher.close()
    assert list(collector) == ["still"]
    net.wait()


def test_the_bound_holds_from_the_first_firing_so_an_undriven_publisher_never_blocks():
    net = zelk.Network("undriven")
    src = net.add("PublishData", "src", dispatcher=None)
    # A publisher that waits for values keeps the run going until it is stopped.
    net.add("PublishData", "keep", dispatcher="Repeat")
    publisher = src.publisher()
    publisher.capacity = 1
    net.start()
    assert all(publisher.push(i) for i in range(5))
    assert publisher.size == 5 and publisher.blocked_pushes == 0
    net.stop()
    net.wait()
