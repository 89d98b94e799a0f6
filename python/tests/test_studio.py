"""Network.serve: a studio serving a network to web pages from a script. Its URL and token, the
token asked of every request, the network kept alive by the studio, runs while it serves, and its
end with stop(), a with block, or the interpreter's exit."""

import gc
import os
import re
import subprocess
import sys
import textwrap
import urllib.error
import urllib.request

import pytest

import zelk
from conftest import DEADLINE

pytestmark = pytest.mark.skipif(not zelk.has_studio, reason="built without zelk-studio")


def endless():
    """A source nothing feeds: a run goes on until it is stopped."""
    net = zelk.Network("endless")
    src = net.add("PublishData", "src", dispatcher="Repeat")
    net.add("CollectData", "sink").connect("INPUT", src["OUTPUT"])
    return net


def status(url):
    """The HTTP status of GET url."""
    try:
        with urllib.request.urlopen(url, timeout=DEADLINE) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def test_the_url_answers_with_the_token_and_refuses_without():
    net = endless()
    with net.serve() as studio:
        assert isinstance(studio, zelk.Studio)
        assert studio.serving
        assert re.fullmatch(r"[0-9a-f]{32}", studio.token)
        assert studio.port > 0
        assert studio.url == f"http://127.0.0.1:{studio.port}/?token={studio.token}"
        assert status(studio.url) == 200
        assert status(f"http://127.0.0.1:{studio.port}/") == 403
        assert status(f"http://127.0.0.1:{studio.port}/?token={'0' * 32}") == 403
        port = studio.port
    assert not studio.serving
    with pytest.raises(OSError):
        urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=DEADLINE)


def test_a_token_given_is_the_token():
    studio = endless().serve(token="opensesame")
    try:
        assert studio.token == "opensesame"
        assert studio.url.endswith("/?token=opensesame")
        assert status(studio.url) == 200
    finally:
        studio.stop()
    studio.stop()  # twice: nothing more happens
    assert not studio.serving


def test_the_studio_keeps_the_network_alive_and_serves_across_runs():
    net = endless()
    studio = net.serve()
    net.start()
    assert status(studio.url) == 200
    net.stop()
    net.wait()
    net.start()
    del net
    gc.collect()
    # The studio still holds the network, whose run goes on.
    assert status(studio.url) == 200
    studio.stop()
    del studio
    gc.collect()


def test_a_nested_network_is_not_served_alone():
    net = endless()
    inner = net.add_network("inner")
    with pytest.raises(zelk.Error, match="serve the outermost network"):
        inner.serve()


def test_an_address_it_cannot_listen_on_is_the_librarys_error():
    with endless().serve() as studio:
        with pytest.raises(zelk.Error, match=f"cannot listen on 127.0.0.1:{studio.port}"):
            endless().serve(port=studio.port)


def test_the_interpreter_exit_ends_the_studio_and_the_run():
    script = textwrap.dedent(
        """
        import sys, urllib.request
        import zelk
        net = zelk.Network("endless")
        src = net.add("PublishData", "src", dispatcher="Repeat")
        net.add("CollectData", "sink").connect("INPUT", src["OUTPUT"])
        studio = net.serve()
        net.start()
        with urllib.request.urlopen(studio.url, timeout=30) as answer:
            print(answer.status)
        sys.stdout.flush()
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=DEADLINE, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "200\n"
    assert "zelk studio: http://127.0.0.1:" in done.stderr
