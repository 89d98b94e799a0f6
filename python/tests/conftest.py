"""Shared helpers of the Python tests: small networks and bounded waits."""

import threading
import time

import pytest

import zelk

# Every wait of a test has a deadline; a test that reaches it fails with a message.
DEADLINE = 30.0


def wait_until(done, timeout=DEADLINE):
    """Whether `done()` holds before `timeout` passes. It is asked again after short naps, so a
    fast outcome returns at once and a lost one fails at the deadline instead of hanging."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.0002)
    return True


def run_through(values, middle=None):
    """Pushes `values` through src -> [middle] -> sink and returns what the sink collected."""
    net = zelk.Network("through")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    last = src
    if middle is not None:
        node = net.add(middle, "middle")
        node.connect("INPUT", src["OUTPUT"])
        last = node
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", last["OUTPUT"])
    publisher, collector = src.publisher(), sink.collector()
    got = []
    net.start()
    consumer = Worker(lambda: got.extend(collector))
    for value in values:
        assert publisher.push(value)
    publisher.close()
    net.wait()
    consumer.join()
    return got


class Worker:
    """A thread whose exception reaches `join`, which fails when the thread outlives the
    deadline."""

    def __init__(self, target):
        self.error = None

        def body():
            try:
                target()
            except BaseException as error:  # noqa: BLE001 - handed to join
                self.error = error

        self.thread = threading.Thread(target=body, daemon=True)
        self.thread.start()

    def join(self, timeout=DEADLINE):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), f"a thread did not end within {timeout} s"
        if self.error is not None:
            raise self.error


@pytest.fixture
def worker():
    started = []

    def start(target):
        w = Worker(target)
        started.append(w)
        return w

    yield start
    for w in started:
        w.join()
