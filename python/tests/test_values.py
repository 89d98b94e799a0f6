"""Every value mapping, through a network and back: Python -> data -> Python."""

import numpy as np
import pytest

import zelk
import _zelk_reference  # noqa: F401 - registers PointSource
from conftest import run_through

SCALARS = [True, False, 0, -7, 2**40, 1.5, -0.0, "text", "", "ünïcode"]


@pytest.mark.parametrize("value", SCALARS, ids=repr)
def test_scalars_come_back_equal_and_of_their_type(value):
    [back] = run_through([value])
    assert back == value and type(back) is type(value)


@pytest.mark.parametrize(
    "scalar, expected",
    [(np.float32(0.5), 0.5), (np.int64(-3), -3), (np.uint8(7), 7), (np.bool_(True), True)],
    ids=repr,
)
def test_numpy_scalars_go_in_as_the_python_scalars_they_stand_for(scalar, expected):
    [back] = run_through([scalar])
    assert back == expected and type(back) is type(expected)


@pytest.mark.parametrize(
    "array",
    [
        np.arange(5, dtype=np.float32),
        np.zeros(0, dtype=np.float32),
        np.arange(6, dtype=np.float32).reshape(2, 3),
        # Not contiguous: copied into the value's own order on the way in.
        np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::2],
        np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)),
    ],
    ids=["1-D", "empty", "2-D", "strided", "fortran"],
)
def test_float32_arrays_come_back_equal_as_read_only_views(array):
    [back] = run_through([array])
    assert back.dtype == np.float32 and back.shape == array.shape
    np.testing.assert_array_equal(back, array)
    assert not back.flags.writeable
    with pytest.raises(ValueError):
        back[...] = 0


def test_a_pushed_array_is_copied_and_later_changes_stay_out():
    array = np.ones(3, dtype=np.float32)
    net = zelk.Network("copy")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", src["OUTPUT"])
    net.start()
    src.publisher().push(array)
    array[:] = 5
    src.publisher().close()
    back = sink.collector().take(timeout=30)
    net.wait()
    np.testing.assert_array_equal(back, np.ones(3, dtype=np.float32))


def test_consumers_of_one_output_see_one_array_without_copies():
    net = zelk.Network("fanout")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    a = net.add("CollectData", "a")
    b = net.add("CollectData", "b")
    a.connect("INPUT", src["OUTPUT"])
    b.connect("INPUT", src["OUTPUT"])
    net.start()
    src.publisher().push(np.arange(4, dtype=np.float32))
    src.publisher().close()
    first = a.collector().take(timeout=30)
    second = b.collector().take(timeout=30)
    net.wait()
    assert np.shares_memory(first, second)
    # The views keep the value alive after the network is gone.
    del net, src, a, b
    np.testing.assert_array_equal(first, np.arange(4, dtype=np.float32))


@pytest.mark.skipif(not zelk.has_audio, reason="zelk-audio is not built")
def test_audio_frames_come_back_with_their_samples_and_numbers():
    samples = np.linspace(-1, 1, 8, dtype=np.float32).reshape(2, 4)
    [back] = run_through([zelk.Frame(samples, 16000, sequence=3, time=12.5)])
    assert isinstance(back, zelk.Frame)
    assert (back.channels, back.length, back.sample_rate, back.sequence) == (2, 4, 16000, 3)
    assert back.time == 12.5
    np.testing.assert_array_equal(back.samples, samples)
    assert not back.samples.flags.writeable
    mono = zelk.Frame(np.zeros(160, dtype=np.float32), 16000)
    assert (mono.channels, mono.length) == (1, 160)


def test_values_without_a_mapping_pass_through_as_opaque_handles():
    net = zelk.Network("opaque")
    points = net.add("PointSource", "points", dispatcher="OneShot")
    sink = net.add("CollectData", "sink")
    sink.connect("INPUT", points["OUTPUT"])
    net.execute()
    got = list(sink.collector())
    assert [str(p) for p in got] == ["(0, 0)", "(1, 2)", "(2, 4)"]
    assert all(isinstance(p, zelk.Value) for p in got)
    assert "Point" in got[0].type_name
    # Passed on untouched: pushed into another network, it comes out as the same value.
    [again] = run_through([got[1]])
    assert isinstance(again, zelk.Value) and str(again) == "(1, 2)"


def test_an_empty_value_is_none():
    assert run_through([None]) == [None]


@pytest.mark.parametrize(
    "value, error, text",
    [
        (np.zeros(3), TypeError, "dtype float32, not float64"),
        (np.zeros(3, dtype=np.int32), TypeError, "dtype float32, not int32"),
        (np.zeros((2, 2, 2), dtype=np.float32), ValueError, "1 or 2 dimensions, not 3"),
        (np.complex64(1), TypeError, "no zelk value maps a Python complex"),
        ({"a": 1}, TypeError, "no zelk value maps a Python dict"),
        (2**70, ValueError, "beyond 64 bits"),
    ],
    ids=["float64", "int32", "3-D", "numpy-scalar", "dict", "big-int"],
)
def test_values_without_a_mapping_are_refused_before_anything_is_pushed(value, error, text):
    net = zelk.Network("refused")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    with pytest.raises(error, match=text):
        src.publisher().push(value)
    assert src.publisher().size == 0
