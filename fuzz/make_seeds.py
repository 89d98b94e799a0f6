#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

Each seed spells out one scenario in the byte format that FuzzedDataProvider reads: integers are
taken from the end of the input (most significant byte first), text from the front. The seeds
give a fuzz run a head start on the cases that matter (the conversion matrix's corners, the
queue's window edges, a full lock-step queue, the static and closed states).
"""
import os
import struct
import sys


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.tail = bytearray()  # in the order the provider consumes it

    def integral(self, lo, hi, value, size=4):
        span = hi - lo
        count, offset = 0, 0
        while offset < size * 8 and (span >> offset) > 0:
            count += 1
            offset += 8
        self.tail += (value - lo).to_bytes(count, "big")
        return self

    def byte(self, lo, hi, value):
        return self.integral(lo, hi, value, 4)

    def text(self, s):
        self.front += s.replace("\\", "\\\\").encode() + b"\\x"
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.tail))


# ---- convert_fuzz -------------------------------------------------------------------------
HELD = {"empty": 0, "bool": 1, "short": 2, "ushort": 3, "int": 4, "uint": 5, "long": 6,
        "ulong": 7, "float": 8, "double": 9, "text": 10, "null": 11, "stream": 12,
        "custom": 13}
AS = ["bool", "short", "ushort", "int", "uint", "long", "ulong", "float", "double", "string"]
CAST = AS[:9] + ["string", "null", "stream", "custom"]
RANGES = {"short": (-2**15, 2**15 - 1, 2), "ushort": (0, 2**16 - 1, 2),
          "int": (-2**31, 2**31 - 1, 4), "uint": (0, 2**32 - 1, 4),
          "long": (-2**63, 2**63 - 1, 8), "ulong": (0, 2**64 - 1, 8)}


def sample(seed, held, value=None, ops=()):
    seed.byte(0, 13, HELD[held])
    if held == "bool":
        seed.byte(0, 255, 1 if value else 0)
    elif held in RANGES:
        lo, hi, size = RANGES[held]
        seed.integral(lo, hi, value, size)
    elif held == "float":
        seed.integral(0, 2**32 - 1, struct.unpack("<I", struct.pack("<f", value))[0], 4)
    elif held == "double":
        seed.integral(0, 2**64 - 1, struct.unpack("<Q", struct.pack("<d", value))[0], 8)
    elif held == "text":
        seed.text(value)
    elif held == "stream":
        seed.text(value or "")
    elif held == "custom":
        seed.integral(-2**31, 2**31 - 1, value, 4)
    seed.byte(1, 4, len(ops))
    for op, requested in ops:
        if op == "as":
            seed.byte(0, 2, 0).byte(0, 9, AS.index(requested))
        elif op == "cast":
            seed.byte(0, 2, 1).byte(0, 12, CAST.index(requested))
        else:
            seed.byte(0, 2, 2)
    return seed


def convert_seeds():
    nan = float("nan")
    yield "bool-matrix", [("bool", True, [("as", "bool"), ("as", "int"), ("as", "string"),
                                          ("cast", "bool")])]
    yield "int-conversions", [("int", -1, [("as", "ulong"), ("as", "bool"), ("as", "double")]),
                              ("int", 70000, [("as", "short"), ("cast", "double")]),
                              ("int", 5, [("as", "string"), ("handle", None)])]
    yield "float-truncation", [("double", 2.9, [("as", "int"), ("as", "uint")]),
                               ("double", -2.9, [("as", "int"), ("as", "ushort")]),
                               ("float", nan, [("as", "bool"), ("as", "long")])]
    yield "float-out-of-range", [("double", 1e300, [("as", "long"), ("as", "ulong"),
                                                   ("as", "float")]),
                                 ("double", -1e19, [("as", "long"), ("as", "ulong")]),
                                 ("float", 3e9, [("as", "int"), ("as", "uint")])]
    yield "unsigned", [("ulong", 2**64 - 1, [("as", "long"), ("as", "float"), ("as", "bool")]),
                       ("ushort", 65535, [("as", "short"), ("cast", "ushort")]),
                       ("uint", 3, [("as", "double"), ("cast", "uint")])]
    yield "text", [("text", "hello", [("as", "string"), ("cast", "string"), ("as", "int"),
                                      ("cast", "bool")])]
    yield "others", [("null", None, [("as", "int"), ("cast", "null"), ("handle", None)]),
                     ("stream", "abc", [("cast", "stream"), ("as", "bool"), ("handle", None)]),
                     ("custom", 12, [("cast", "custom"), ("cast", "int"), ("as", "double")])]
    yield "empty", [("empty", None, [("as", "int"), ("cast", "bool"), ("handle", None)])]
    yield "long-short", [("long", -5, [("as", "uint"), ("as", "short")]),
                         ("short", -32768, [("as", "ulong"), ("cast", "short")])]


# ---- queue_fuzz ---------------------------------------------------------------------------
OPS = ["push", "pop", "at", "relative", "last", "window", "available", "look", "extra", "delay",
       "static", "connect", "close", "quit", "clear", "sync", "trigger"]


def queue_seed(steps):
    s = Seed()
    for step in steps:
        name, args = step[0], step[1:]
        s.byte(0, len(OPS) - 1, OPS.index(name))
        if name in ("at", "available"):
            # An offset from the cursor, or an extreme index.
            if args[0] == "max":
                s.byte(0, 7, 1)
            else:
                s.byte(0, 7, 2).byte(-7, 9, args[0])
        elif name in ("relative", "window"):
            for a in args:
                if a == "min":
                    s.byte(0, 9, 0)
                elif a == "max":
                    s.byte(0, 9, 1)
                else:
                    s.byte(0, 9, 3).byte(-7, 9, a)
        elif name == "look":
            s.byte(0, 5, args[0]).byte(0, 5, args[1])
        elif name in ("extra",):
            s.byte(0, 4, args[0])
        elif name == "delay":
            s.byte(0, 6, args[0])
        elif name in ("static", "sync", "trigger"):
            s.byte(0, 255, 1 if args[0] else 0)
    return s.bytes()


def queue_seeds():
    yield "worked-example", [("look", 2, 1), ("push",), ("push",), ("push",), ("push",),
                             ("relative", 0), ("pop",), ("relative", -1), ("relative", 1),
                             ("pop",), ("at", 0), ("pop",), ("window", -2, 1), ("at", -3)]
    yield "lock-step-full", [("push",), ("push",), ("push",), ("close",), ("push",),
                             ("push",), ("clear",), ("push",), ("push",), ("quit",),
                             ("push",), ("pop",), ("pop",), ("pop",), ("pop",)]
    yield "non-synchronous", [("sync", False), ("push",), ("push",), ("push",), ("push",),
                              ("at", 0), ("at", 1), ("pop",), ("push",), ("at", 1),
                              ("available", 0)]
    yield "static", [("push",), ("static", True), ("at", "max"), ("relative", -7), ("last",),
                     ("pop",), ("window", 0, 1), ("static", False), ("relative", 0),
                     ("connect",), ("connect",)]
    yield "window-edges", [("look", 1, 3), ("push",), ("push",), ("push",), ("push",),
                           ("window", 0, 0), ("window", 0, 3), ("window", 0, 4),
                           ("window", -1, 1), ("pop",), ("window", -1, 2), ("available", 3),
                           ("at", 3)]
    yield "extremes", [("push",), ("relative", "min"), ("relative", "max"), ("at", "max"),
                       ("window", "min", "max"), ("available", "max"), ("pop",), ("pop",)]
    yield "windows-and-delay", [("extra", 2), ("delay", 3), ("look", 3, 5), ("push",),
                                ("push",), ("push",), ("push",), ("trigger", False),
                                ("look", 3, 5), ("look", 0, 0), ("pop",), ("pop",),
                                ("relative", -1), ("extra", 0)]
    yield "shrinking-look-back", [("look", 3, 0), ("push",), ("pop",), ("push",), ("pop",),
                                  ("push",), ("pop",), ("push",), ("pop",), ("look", 1, 0),
                                  ("at", 0), ("relative", -1), ("pop",), ("look", 4, 1),
                                  ("at", -2), ("window", -3, 1)]


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for name, samples in convert_seeds():
        seed = Seed()
        for held, value, ops in samples:
            sample(seed, held, value, ops)
        write(os.path.join(root, "convert_fuzz"), name, seed.bytes())
    for name, steps in queue_seeds():
        write(os.path.join(root, "queue_fuzz"), name, queue_seed(steps))
    return 0


if __name__ == "__main__":
    sys.exit(main())
