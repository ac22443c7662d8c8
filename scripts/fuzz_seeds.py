#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora and the decoder's dictionary.

    python3 scripts/fuzz_seeds.py build/zerka

The event schema comes from `zerka schema --json`, so the seeds follow the
record format as it is. Written (old seeds of these fuzzers are replaced):
  tests/fuzz/corpus/decode_fuzz/        sound records: every parameter type
                                         and layout, every dynamic entry, and
                                         streams of several records
  tests/fuzz/decode_fuzz.dict           event codes, parameter lengths and
                                         counts, socket families
  tests/fuzz/corpus/consumer_ring_fuzz/ rings with records, some wrapping
                                         past the end of the ring
  tests/fuzz/corpus/consumer_control_fuzz/ short programs of commands,
                                         ring_info writes, calls and reads
  tests/fuzz/corpus/scenario_fuzz/      the example and golden scenarios
  tests/fuzz/corpus/mirror_record_fuzz/ raw records of live capture: a
                                         write, an openat, a faulted read, a
                                         connect, as they are and mended
"""
import json
import os
import shutil
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, "tests", "fuzz")
HEADER = struct.Struct("<QqIHI")  # ts, tid, len, type, nparams: 26 bytes

WIDTH = {1: ["INT8", "UINT8", "SIGNAL", "FLAGS8", "ENUMFLAGS8"],
         2: ["INT16", "UINT16", "SYSCALL_ID", "FLAGS16", "ENUMFLAGS16"],
         4: ["INT32", "UINT32", "FLAGS32", "UID", "GID", "SIGSET", "MODE", "ENUMFLAGS32"],
         8: ["INT64", "UINT64", "ERRNO", "FD", "PID", "RELTIME", "ABSTIME"]}
FIXED = {"PARAM_" + t: w for w, ts in WIDTH.items() for t in ts}
SAMPLE = {"PARAM_ERRNO": -2, "PARAM_FD": 3, "PARAM_PID": 100, "PARAM_SIGNAL": 15, "PARAM_SYSCALL_ID": 56,
          "PARAM_MODE": 0o100644, "PARAM_UID": 1000, "PARAM_GID": 1000, "PARAM_RELTIME": 1500000000,
          "PARAM_ABSTIME": 1700000000000000000, "PARAM_INT64": -5, "PARAM_INT32": -5, "PARAM_INT16": -5,
          "PARAM_INT8": -5}


def fixed(t, v):
    w = FIXED[t]
    signed = t in ("PARAM_INT8", "PARAM_INT16", "PARAM_INT32", "PARAM_INT64", "PARAM_ERRNO", "PARAM_FD",
                   "PARAM_PID")
    return int(v).to_bytes(w, "little", signed=signed) if signed else (int(v) % (1 << 8 * w)).to_bytes(w, "little")


def layouts(t, fmt_info=None):
    """Sound values of a parameter type, one per layout the reader knows."""
    if t in FIXED:
        out = [fixed(t, SAMPLE.get(t, 0x1ff))]
        if t.startswith("PARAM_FLAGS") or t.startswith("PARAM_ENUMFLAGS"):
            out.append(fixed(t, 0))
            out.append(fixed(t, (1 << 8 * FIXED[t]) - 1))
        return out
    if t in ("PARAM_STRING", "PARAM_PATH", "PARAM_RELPATH"):
        return [b"/etc/motd\0", b"\0"]
    if t == "PARAM_SOCKADDR":
        return [b"\x02\x7f\x00\x00\x01" + struct.pack("<H", 8080),
                b"\x0a" + bytes(15) + b"\x01" + struct.pack("<H", 443),
                b"\x01/run/sock\0"]
    if t == "PARAM_SOCKTUPLE":
        # family, source address and port, destination address and port
        return [b"\x02\x0a\x00\x00\x01" + struct.pack("<H", 40000) + b"\xc0\xa8\x00\x02" + struct.pack("<H", 80),
                b"\x0a" + bytes(15) + b"\x01" + struct.pack("<H", 40000) + bytes(15) + b"\x01" + struct.pack("<H", 443),
                b"\x01" + struct.pack("<QQ", 0xffff000011112222, 0xffff000033334444) + b"/run/sock\0"]
    if t == "PARAM_FDLIST":
        return [struct.pack("<H", 2) + struct.pack("<qH", 3, 1) + struct.pack("<qH", 4, 4), struct.pack("<H", 0)]
    if t in ("PARAM_STRING_ARRAY", "PARAM_STRING_PAIR_ARRAY"):
        return [b"-c\0cat /etc/motd\0", b"HOME=/root\0"]
    if t == "PARAM_IPV4_ADDR":
        return [b"\x7f\x00\x00\x01"]
    if t == "PARAM_IPV6_ADDR":
        return [bytes(15) + b"\x01"]
    if t in ("PARAM_PORT",):
        return [struct.pack("<H", 8080)]
    if t in ("PARAM_FD32", "PARAM_PID32"):
        return [struct.pack("<i", 3)]
    return [b"GET / HTTP/1.1\r\n\0\x01\xff"]


def record(code, params, ts=1700000000000000000, tid=100):
    lens = b"".join(struct.pack("<H", len(p)) for p in params)
    body = b"".join(params)
    total = HEADER.size + len(lens) + len(body)
    return HEADER.pack(ts, tid, total, code, len(params)) + lens + body


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fuzz_seeds.py ZERKA")
    schema = json.loads(subprocess.run([sys.argv[1], "schema", "--json"], check=True, capture_output=True).stdout)
    events = schema["events"]
    dynamic = schema["dynamic"]

    def sound(ev, pick=0):
        """One sound record of an event: each parameter its pick-th layout."""
        params = []
        for p in ev["params"]:
            if p["type"] == "PARAM_DYNAMIC":
                entries = dynamic.get(p["info"] or "", [])
                if not entries:
                    params.append(b"")
                    continue
                i = pick % len(entries)
                vals = layouts(entries[i]["type"])
                params.append(bytes([i]) + vals[0])
            else:
                vals = layouts(p["type"])
                params.append(vals[pick % len(vals)])
        return record(ev["code"], params)

    # ---- decoder: cover every (type, layout) and every dynamic entry.
    seeds = {}
    wanted = set()
    for ev in events:
        for p in ev["params"]:
            if p["type"] == "PARAM_DYNAMIC":
                for i in range(len(dynamic.get(p["info"] or "", []))):
                    wanted.add(("dyn", p["info"], i))
            else:
                for k in range(len(layouts(p["type"]))):
                    wanted.add((p["type"], k))
    for ev in events:
        if not ev["params"] and ev["name"] == "NA":
            continue
        for pick in range(max([3] + [len(t) for t in dynamic.values()])):
            got = set()
            for p in ev["params"]:
                if p["type"] == "PARAM_DYNAMIC":
                    n = len(dynamic.get(p["info"] or "", []))
                    if n:
                        got.add(("dyn", p["info"], pick % n))
                else:
                    got.add((p["type"], pick % len(layouts(p["type"]))))
            if got & wanted:
                wanted -= got
                seeds["ev%03d_%d" % (ev["code"], pick)] = b"\0" + sound(ev, pick)
    assert not wanted, wanted
    # Streams: a few records back to back, and every parameter empty.
    by_name = {}
    for ev in events:
        by_name.setdefault(ev["name"], []).append(ev)
    stream = b"".join(sound(by_name[n][1]) for n in ("read", "openat", "connect", "execve", "close") if n in by_name)
    seeds["stream"] = b"\0" + stream
    seeds["empty_params"] = b"\0" + b"".join(
        record(ev["code"], [b""] * len(ev["params"])) for ev in events[:64])
    # The fuzzer's own builder mode: an odd first byte, the event code, then
    # length-prefixed parameters.
    for name in ("execve", "connect", "read"):
        if name in by_name:
            ev = by_name[name][1]
            body = b"".join(bytes([len(v)]) + v for v in (layouts(p["type"])[0] for p in ev["params"]))
            seeds["build_" + name] = b"\x01" + struct.pack("<H", ev["code"]) + body
    write_dir("decode_fuzz", seeds)

    # Dictionary: event codes as the header and the builder carry them,
    # parameter lengths, counts and families.
    lines = []
    for ev in events:
        lines.append('ev_%d="%s"' % (ev["code"], esc(struct.pack("<H", ev["code"]))))
    for n in sorted({1, 2, 4, 7, 8, 13, 16, 19, 26, 37, 65000, 65001}):
        lines.append('len_%d="%s"' % (n, esc(struct.pack("<H", n))))
    for n in sorted({len(ev["params"]) for ev in events}):
        lines.append('nparams_%d="%s"' % (n, esc(struct.pack("<I", n))))
    for fam in (1, 2, 10):
        lines.append('family_%d="%s"' % (fam, esc(bytes([fam]))))
    with open(os.path.join(FUZZ, "decode_fuzz.dict"), "w") as f:
        f.write("# Written by scripts/fuzz_seeds.py: event codes, parameter lengths and counts, socket families.\n")
        f.write("\n".join(lines) + "\n")

    # ---- ring reader: heads and tails, then the ring's 16384 bytes.
    ring = 16384
    recs = [sound(by_name[n][1]) for n in ("read", "openat", "connect", "execve", "close") if n in by_name]
    chain = b"".join(recs)

    def ring_seed(tail, data_at_tail):
        buf = bytearray(ring)
        for i, b in enumerate(data_at_tail):
            buf[(tail + i) % ring] = b
        head = (tail + len(data_at_tail)) % ring
        # heads of CPUs 0 and 1, then their tails; CPU 1 sees the ring rotated.
        return struct.pack("<IIII", head, (head - 977) % ring, tail, (tail - 977) % ring) + bytes(buf)

    write_dir("consumer_ring_fuzz", {
        "from_start": ring_seed(0, chain),
        "wrapped_record": ring_seed(ring - 40, chain),      # the first record runs past the end
        "wrapped_header": ring_seed(ring - 10, chain),      # even the header is split
        "full": ring_seed(100, (chain * (ring // len(chain) + 1))[:ring - 1]),
    })

    # ---- control interface: programs of steps (see consumer_control_fuzz.cpp).
    def syscall(cpu, nr, args=(), ret=0):
        # An argument is ("v", value) or ("p", k): the k-th 32-byte slot of the workload's data.
        enc = b""
        for kind, v in list(args) + [("v", 0)] * (6 - len(args)):
            enc += bytes([2 * v + 1]) if kind == "p" else bytes([0, v])
        return bytes([cpu, 3]) + struct.pack("<H", nr) + enc + bytes([ret & 0xff])

    def ioctl(cpu, index, mode, value):
        arg = {0: bytes([value & 0xff]), 1: struct.pack("<I", value), 2: struct.pack("<H", value),
               3: struct.pack("<Q", value)}[mode]
        return bytes([cpu, 0, index, mode]) + arg

    def info_write(cpu, word, value):
        return bytes([cpu, 2, word]) + struct.pack("<I", value)

    def read(cpu, n):
        return bytes([cpu, 6, n])

    # read, write, openat, close, connect, getpid (AArch64 numbers), on both CPUs.
    calls = (syscall(0, 63, (("v", 3), ("p", 0), ("v", 64)), 36) + syscall(1, 64, (("v", 1), ("p", 2), ("v", 9)), 9)
             + syscall(0, 56, (("v", 156), ("p", 4), ("v", 0)), 3) + syscall(1, 57, (("v", 3),), 0)
             + syscall(0, 203, (("v", 4), ("p", 6), ("v", 16)), -111) + syscall(1, 172, (), 100))
    write_dir("consumer_control_fuzz", {
        "calls_and_reads": calls + read(0, 255) + calls * 8 + read(1, 255),
        "settings": ioctl(0, 2, 0, 16) + ioctl(0, 1, 0, 4) + calls + ioctl(1, 20, 0, 0) + calls + read(0, 255)
                    + ioctl(0, 19, 0, 1) + calls + ioctl(0, 18, 0, 1) + calls + read(1, 255)
                    + ioctl(0, 9, 2, 0) + ioctl(0, 10, 2, 8) + ioctl(0, 11, 2, 0) + ioctl(0, 16, 0, 172),
        "fill_the_ring": calls * 200 + read(0, 10) + calls * 50,
        "scribble_tail": calls * 4 + info_write(0, 1, 9000) + calls * 40 + read(0, 255) + bytes([0, 7]) + calls,
        "scribble_head": calls * 4 + info_write(1, 0, 0xffffffff) + calls * 4 + read(1, 255),
        "counters": info_write(0, 2, 1) + info_write(1, 31, 7) + calls + read(0, 255),
    })

    # ---- raw records of live capture (live/facts.h), AArch64 numbers.
    def raw(kind, nr, args, ret=0, regions=(), fds=(), tid=101, cpu=1, tail=b"", pid=None, ppid=1, level=0,
            inum=0, vtid=None, comm=b"app"):
        body = b""
        for addr, data, flags in regions:
            body += struct.pack("<QIHH", addr, len(data), 0, flags) + data
            body += b"\0" * (-len(body) % 8)
        for f in fds:
            body += f
        body += tail
        size = 144 + len(body)
        pid = tid if pid is None else pid
        vtid = tid if vtid is None else vtid
        head = struct.pack("<IHHHHIQQIIIIIIQ16sq6Qq", size, kind, 0, len(regions), len(fds), cpu,
                           1700000000000000000, 1000000, tid, pid, ppid, vtid, vtid, level, inum, comm, nr,
                           *(list(args) + [0] * (6 - len(args))), ret)
        return head + body

    # A process block (live/facts_proc.h) about tid: a memory descriptor, no
    # areas.
    def block(tid, pid, level=0, inum=0, vtid=None, vpid=None):
        b = bytearray(352)
        vtid = tid if vtid is None else vtid
        vpid = pid if vpid is None else vpid
        struct.pack_into("<IIIIIIIIQ", b, 0, 352, 0x1, tid, pid, 101, vtid, vpid, level, inum)
        struct.pack_into("<16s", b, 72, b"child")
        struct.pack_into("<Q", b, 120, 500)  # total_vm
        return bytes(b)

    def switch(next_tid, next_pid):
        return struct.pack("<IIQQQqqqqII", next_tid, next_pid, 0, 9, 500, 10, 20, 0, 0, 1, 0)

    # A descriptor's facts: the fixed part, then a file's path or a socket's
    # facts and names, each padded to 8.
    def fact(fd, kind, path=b"", ino=0, family=0, local=b"", peer=b""):
        pad = lambda b: b + b"\0" * (-len(b) % 8)
        tail = pad(path)
        if kind == 3:
            tail = struct.pack("<HHHHIIIHH16sQ", family, 1, 0, 0, 0, 0, 0, len(local), len(peer), b"", 0)
            tail += pad(local) + pad(peer)
        return struct.pack("<iHHIIQIIQHHHH", fd, kind, 0, 2, 3, ino, 8 << 20, 0o100644, 0xef53, 48 + len(tail),
                           0, len(path), 0) + tail

    def chunks(mode, records):
        return bytes([mode]) + b"".join(struct.pack("<H", len(r)) + r for r in records)

    u = 0x7f0000000000
    in4 = struct.pack("<HH4s8s", 2, 0x5000, bytes([10, 0, 0, 2]), b"")
    mirror = {
        "write": [raw(2, 64, [1, u, 80], 80, [(u, bytes(range(80)), 0)], [fact(1, 1, b"/var/log/out.log", 5)])],
        "openat": [raw(1, 56, [0xffffffffffffff9c, u, 0o102, 0o640], 0, [(u, b"/data/new.db\0", 2)]),
                   raw(2, 56, [0xffffffffffffff9c, u, 0o102, 0o640], 4, [(u, b"/data/new.db\0", 2)],
                       [fact(4, 1, b"/data/new.db", 4711)])],
        "read_fault": [raw(2, 63, [3, u + 4056, 100], 100, [(u + 4056, b"x" * 40, 1)])],
        "connect": [raw(2, 203, [3, u, 16], 0, [(u, in4, 0)], [fact(3, 3, b"", 9000, 2, in4, in4)])],
        "pipe2": [raw(2, 59, [u, 0], 0, [(u, struct.pack("<ii", 5, 6), 0)], [fact(5, 2, b"", 1234), fact(6, 2, b"", 1234)])],
        # A process's life: its fork (as the parent), its program start, a
        # switch to the idle task and back, a signal, its exit.
        "process_life": [raw(16, -1, [], tail=block(102, 102)),
                         raw(17, -1, [], tid=102, tail=block(102, 102), comm=b"ls"),
                         raw(19, -1, [], tid=102, tail=switch(0, 0), comm=b"ls"),
                         raw(19, -1, [], tid=0, ppid=0, tail=switch(102, 102), comm=b"swapper/1"),
                         raw(20, -1, [], tid=102, tail=struct.pack("<IIii", 17, 1, 1, 103), comm=b"ls"),
                         raw(18, -1, [], tid=102, tail=struct.pack("<iIQQII", 256, 0, 0, 9, 1, 0), comm=b"ls")],
        # A fork whose nested child has no id there (a failed kernel read),
        # then a record of that child.
        "process_fork_nested_id_0": [raw(16, -1, [], tail=block(102, 102, 1, 5, 0, 1)),
                                     raw(2, 64, [1, u, 0], 0, tid=102, ppid=101, level=1, inum=5, vtid=1)],
    }
    seeds = {}
    for name, records in mirror.items():
        seeds[name] = chunks(0, records)
        seeds[name + "_mended"] = chunks(1, records)
    write_dir("mirror_record_fuzz", seeds)

    # ---- scenarios: the examples and the golden ones.
    seeds = {}
    for d in ("examples", os.path.join("tests", "golden")):
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            if name.endswith(".scn"):
                with open(os.path.join(ROOT, d, name), "rb") as f:
                    seeds[name[:-4]] = f.read()
    write_dir("scenario_fuzz", seeds)


def esc(b):
    return "".join("\\x%02x" % c for c in b)


def write_dir(fuzzer, seeds):
    d = os.path.join(FUZZ, "corpus", fuzzer)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
