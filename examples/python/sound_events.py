#!/usr/bin/python3
"""The sound-event detector of examples/sound_events.cpp, driven from Python.

numpy frames in, events out: the script synthesises a recording with known bursts (tones, a
chirp and a noise burst), cuts it into 10 ms frames, pushes each as a zelk.Frame into the
network and collects the events the network finds. The detector's kinds are C++ ones, from the
plugin "sound-events" built beside the examples; the network is built here, in Python, the same
as examples/networks/sound_events.yaml describes it. Exits 0 when every tonal burst is found and
the noise burst is not.

    PYTHONPATH=build/python ZELK_PLUGIN_PATH=build/examples examples/python/sound_events.py
"""

import os
import re
import sys
import threading

import numpy as np

import zelk

RATE = 16000
HOP = 160  # samples per step: 10 ms
# (shape, start s, end s, frequency Hz (a chirp's range), level dBFS)
PLAN = [
    ("tone", 0.50, 0.80, (440, 440), -12),
    ("tone", 1.20, 1.35, (1000, 1000), -18),
    ("chirp", 2.00, 3.00, (300, 3000), -14),
    ("noise", 3.50, 3.65, None, -10),
    ("tone", 4.20, 4.70, (2000, 2000), -20),
    ("tone", 5.20, 5.45, (660, 660), -15),
]
SECONDS = 6.0


def synthesize(seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(int(SECONDS * RATE)) / RATE
    audio = rng.normal(0, 10 ** (-60 / 20), t.size)  # a quiet noise floor
    for shape, start, end, hz, db in PLAN:
        span = (t >= start) & (t < end)
        local = t[span] - start
        amplitude = 10 ** (db / 20) * np.sqrt(2)
        if shape == "noise":
            audio[span] += rng.normal(0, 10 ** (db / 20), local.size)
        else:
            f0, f1 = hz
            rate = (f1 - f0) / (end - start)
            audio[span] += amplitude * np.sin(2 * np.pi * (f0 * local + rate * local**2 / 2))
    return np.clip(audio, -1, 1).astype(np.float32)


def hangover(net):
    """The decision OR-ed with its last three frames (each delay guarded while it warms up)."""
    hold = net.add_network("hangover", definition="Hangover", inputs=["ACTIVE"], outputs=["HELD"])
    active = hold.inner_input("ACTIVE")
    frame_no = hold.add("IterCount", "frame_no", settings={"SYNCHRONOUS": True})
    held = hold.add("OR", "held")
    frame_no.connect("INPUT", active)
    held.connect("INPUT1", active)
    for d in (1, 2, 3):
        warm = hold.add("Smaller", f"warm{d}", settings={"INPUT2": d})
        late = hold.add("Delay", f"late{d}", settings={"DELAY": d})
        pick = hold.add("IF", f"hold{d}")
        warm.connect("INPUT1", frame_no["OUTPUT"])
        late.connect("INPUT", active)
        pick.connect("COND", warm["OUTPUT"])
        pick.connect("THEN", active)
        pick.connect("ELSE", late["OUTPUT"])
        held.connect(f"INPUT{d + 1}", pick["OUTPUT"])
    hold.connect_output("HELD", held["OUTPUT"])
    return hold


def detector(steps):
    net = zelk.Network("sound_events", definition="SoundEventDetector")
    audio = net.add("PublishData", "audio", dispatcher="Repeat")
    # Silent steps after the last one close an event still sounding at the end.
    tail = net.add("AppendSilence", "tail", settings={"LAST": steps - 1, "TAIL": 7, "HOP": HOP})
    tail.connect("INPUT", audio["OUTPUT"])

    features = net.add_network("features", definition="Features", inputs=["AUDIO"],
                               outputs=["LEVEL", "ZCR", "FLATNESS", "PEAK_HZ"])
    framer = features.add("Framer", "framer", settings={"HOP": HOP, "FRAME_HOPS": 3})
    level = features.add("FrameLevel", "level")
    zcr = features.add("ZeroCrossings", "zcr")
    spectrum = features.add("Spectrum", "spectrum",
                            settings={"FRAME_LENGTH": 3 * HOP, "SAMPLE_RATE": RATE})
    framer.connect("INPUT", features.inner_input("AUDIO"))
    for node in (level, zcr, spectrum):
        node.connect("INPUT", framer["OUTPUT"])
    features.connect_output("LEVEL", level["OUTPUT"])
    features.connect_output("ZCR", zcr["OUTPUT"])
    features.connect_output("FLATNESS", spectrum["FLATNESS"])
    features.connect_output("PEAK_HZ", spectrum["PEAK_HZ"])
    features.connect("AUDIO", tail["OUTPUT"])

    decide = net.add_network("decide", definition="Decision",
                             inputs=["LEVEL", "ZCR", "FLATNESS"], outputs=["ACTIVE"])
    loud = decide.add("Greater", "loud", settings={"INPUT2": -30.0})
    tonal = decide.add("Smaller", "tonal", settings={"INPUT2": 0.30})
    steady = decide.add("Smaller", "steady", settings={"INPUT2": 0.25})
    periodic = decide.add("OR", "periodic")
    active = decide.add("AND", "active")
    loud.connect("INPUT1", decide.inner_input("LEVEL"))
    tonal.connect("INPUT1", decide.inner_input("FLATNESS"))
    steady.connect("INPUT1", decide.inner_input("ZCR"))
    periodic.connect("INPUT1", tonal["OUTPUT"])
    periodic.connect("INPUT2", steady["OUTPUT"])
    active.connect("INPUT1", loud["OUTPUT"])
    active.connect("INPUT2", periodic["OUTPUT"])
    decide.connect_output("ACTIVE", active["OUTPUT"])
    for name in ("LEVEL", "ZCR", "FLATNESS"):
        decide.connect(name, features[name])

    hold = hangover(net)
    hold.connect("ACTIVE", decide["ACTIVE"])
    events = net.add("EventBuilder", "events",
                     settings={"HOP_SECONDS": HOP / RATE, "FRAME_HOPS": 3, "MIN_SECONDS": 0.03})
    events.connect("ACTIVE", decide["ACTIVE"])
    events.connect("HELD", hold["HELD"])
    events.connect("LEVEL", features["LEVEL"])
    events.connect("PEAK_HZ", features["PEAK_HZ"])
    report = net.add("CollectData", "report")
    report.connect("INPUT", events["EVENT"])
    return net, audio.publisher(), report.collector()


def main():
    plugins = os.environ.get("ZELK_PLUGIN_PATH", "")
    for directory in plugins.split(":"):
        path = os.path.join(directory, "sound-events.so")
        if directory and os.path.exists(path):
            zelk.load_plugin(path)
            break
    else:
        sys.exit("the plugin sound-events.so is not on ZELK_PLUGIN_PATH (build/examples)")

    audio = synthesize()
    steps = audio.size // HOP
    net, publisher, report = detector(steps)
    found = []
    net.start()
    # Events are taken on a thread of their own while this thread feeds and then waits.
    taker = threading.Thread(target=lambda: found.extend(report))
    taker.start()
    for step in range(steps):
        frame = audio[step * HOP:(step + 1) * HOP]
        publisher.push(zelk.Frame(frame, RATE, sequence=step, time=step * HOP / RATE))
    publisher.close()
    net.wait()
    taker.join()

    spans = []
    for event in found:
        fields = dict(re.findall(r"(\w+): (-?[\d.e+-]+)", str(event)))
        spans.append((float(fields["start"]), float(fields["end"])))
        print(f"event {fields['event']}: {fields['start']} s to {fields['end']} s, "
              f"peak {float(fields['peak_db']):.1f} dBFS at {float(fields['peak_hz']):.0f} Hz")
    missed = [b for b in PLAN if b[0] != "noise"
              and not any(s < b[2] and e > b[1] for s, e in spans)]
    false = [(s, e) for s, e in spans
             if not any(s < b[2] and e > b[1] for b in PLAN if b[0] != "noise")]
    print(f"found {len(spans)} events; missed {len(missed)}, false {len(false)}")
    sys.exit(0 if not missed and not false else 1)


if __name__ == "__main__":
    main()
