#!/usr/bin/env python3
"""Writes a deeply nested seed for every fuzz target into <out>/<target>/, each just under the
fuzzers' 1 MiB input bound: the readers must refuse such a document, not recurse through it."""
import struct
import sys
from pathlib import Path

LIMIT = 1 << 20


def arrays(n):
    return b"[" * n + b"]" * n


def objects(n):
    return b'{"k":' * n + b"1" + b"}" * n


def within(head, tail, inner=b"", objs=False):
    """The deepest nesting that keeps head + nesting + tail at most LIMIT bytes."""
    room = LIMIT - len(head) - len(tail) - len(inner) - 1
    n = room // (6 if objs else 2)
    return head + (objects(n) if objs else arrays(n)) + tail


VOICE = b'{"id":"x","name":"n","description":"d","color":"#112233","x":'
LISTED = b'{"id":"x","name":"n","description":"d","color":"#112233","files":[],"x":'


def seeds():
    yield "json", within(b"", b"")
    yield "json", within(b"", b"", objs=True)
    yield "effects", within(b"", b"")
    yield "voice_file", within(VOICE, b"}")
    yield "catalog", within(b'{"version":1,"voices":[' + LISTED, b"}]}")
    yield "catalog", within(b"[" + LISTED, b"}]")
    yield "command_args", within(b'{"voiceId":"a","names":', b"}")
    body = arrays((LIMIT - 300) // 2)
    yield "control_request", (
        b"\x40POST /v1/voice.list HTTP/1.1\r\nContent-Length: "
        + str(len(body)).encode()
        + b"\r\n\r\n"
        + body
    )
    yield "model_file", within(b"\x00\x00\x00", b"")
    # A reader model whose JSON header is the deep document.
    doc = arrays((LIMIT - 16) // 2)
    yield "reader", b"\x01\x00" + struct.pack("<I", len(doc)) + doc
    yield "asset_path", b"/" + b"a/" * ((LIMIT - 1) // 2)
    yield "wav_header", within(b"RIFF", b"")
    yield "update", within(b'\x00{"version":"9.9.9","platforms":', b"}")
    for road in range(4):
        yield "stored_files", within(bytes([road]) + b'{"a":', b"}")


def main():
    out = Path(sys.argv[1])
    count = {}
    for name, data in seeds():
        assert len(data) <= LIMIT, (name, len(data))
        k = count.get(name, 0)
        count[name] = k + 1
        d = out / name
        d.mkdir(parents=True, exist_ok=True)
        (d / f"deep-{k}").write_bytes(data)


if __name__ == "__main__":
    main()
