"""The host bridges from several Python threads: pushes on a bound, takes, the end of a run."""

import pytest

import zelk
from conftest import DEADLINE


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
    net, publisher, collector = pipe(capacity=1)
    # A sink that never takes: the run's queue between them fills and the publisher's bound
    # holds the rest.
    net.start()
    results = []
    w = worker(lambda: results.extend(publisher.push(i) for i in range(50)))
    assert collector.take(timeout=DEADLINE) == 0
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
