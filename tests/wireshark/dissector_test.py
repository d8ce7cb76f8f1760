#!/usr/bin/env python3
"""Tests of tools/wireshark/zephcom.lua under tshark.

  dissector_test.py CASE --dissector LUA [--zephcom TOOL]

session     a real session of the library (zephcom serve, zephcom request, raw
            peers) captured with tcpdump on the test's own port; every frame
            tshark shows is compared field by field with what was sent and read
reassembly  crafted captures: a frame over many segments, many frames in one
            segment, a 50 MiB body
ber         crafted bodies: every module type, constructed strings, indefinite
            lengths, and bodies that do not decode
expert      crafted frames that must (and must not) raise each expert item
discovery   default port, preference ports, Decode As, heuristic, plugins folder
acked       acknowledged delivery's frames (offer, acceptance, numbers, acknowledgements)
garbage     damaged frames and random bytes: no Lua error

Exits 77 (skipped) when tshark is missing.
"""

import argparse
import ipaddress
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcapgen  # noqa: E402
from pcapgen import frame, server_info, connection, queue_state, ber_seq, ber_int  # noqa: E402

SKIP = 77
HEADER_FIELDS = ["bodylen", "sendprocid", "recvprocid", "priority", "cmdcode", "msgtype", "msgid",
                 "traprecvid", "sendip"]
FIELDS = ["zephcom." + f for f in HEADER_FIELDS] + ["zephcom.body"]

ARGS = None
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return cond


def equal(got, want, what):
    return check(got == want, "%s: got %s, want %s" % (what, short(got), short(want)))


def short(value, limit=3000):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


# ---------------------------------------------------------------- tshark

def tshark(pcap, fields, extra=(), display_filter="zephcom"):
    """Rows of -T fields output: one list of values per packet; a field that
    several frames of one packet carry comes as a list in frame order."""
    cmd = ["tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=/t", "-E", "aggregator=|",
           "-E", "occurrence=a"]
    if ARGS.dissector is not None:
        cmd += ["-X", "lua_script:" + ARGS.dissector]
    cmd += list(extra)
    if display_filter:
        cmd += ["-Y", display_filter]
    for f in fields:
        cmd += ["-e", f]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    err = res.stderr.decode(errors="replace")
    err = "\n".join(l for l in err.splitlines() if "Running as user" not in l)
    if res.returncode != 0 or "Lua" in err or "lua" in err:
        raise RuntimeError("tshark failed (%d): %s" % (res.returncode, err))
    rows = []
    for line in res.stdout.decode().splitlines():
        rows.append([[] if v == "" else v.split("|") for v in line.split("\t")])
    return rows


def header_tuple(values):
    """A frame as (9 header values as text, body hex) from tshark's view."""
    body = values[9]
    if body == "<MISSING>":
        body = ""
    return tuple(values[:9]) + (body,)


def frames_of_rows(rows, first_col):
    """Each row's frames, with the leading columns kept apart."""
    out = []
    for row in rows:
        cols = row[first_col:first_col + len(FIELDS)]
        n = len(cols[0])
        for i in range(n):
            out.append((row[:first_col], header_tuple([c[i] if i < len(c) else "<MISSING>"
                                                       for c in cols])))
    return out


def wire_tuple(data):
    """Splits raw frames the way the dissector does: (header texts, body hex)."""
    out = []
    at = 0
    while at + 36 <= len(data):
        h = struct.unpack(">9i", data[at:at + 36])
        length = h[0]
        body = data[at + 36:at + 36 + length] if 0 <= length <= 52428800 else b""
        at += 36 + len(body)
        ip = str(ipaddress.IPv4Address(h[8] & 0xFFFFFFFF))
        out.append(tuple(str(v) for v in h[:8]) + (ip, body.hex()))
    return out


# ---------------------------------------------------------------- session

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """Collects a child's output lines; wait() blocks until one matches."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def wait(self, pattern, timeout=10):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no line matching %r in %r" % (pattern, self.lines))
                self.cond.wait(left)


class Peer:
    """A raw TCP peer that records every byte it sends and every frame it reads."""

    def __init__(self, port, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)  # the server is still opening its port
        self.port = self.sock.getsockname()[1]
        self.sent = b""
        self.read = []
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)
        self.sent += data

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("peer closed")
            self.buf += chunk

    def read_frame(self):
        self._fill(36)
        length = struct.unpack(">i", self.buf[:4])[0]
        self._fill(36 + length)
        data, self.buf = self.buf[:36 + length], self.buf[36 + length:]
        self.read.append(data)
        return struct.unpack(">9i", data[:36]), data[36:]

    def read_until(self, pred):
        while True:
            h, body = self.read_frame()
            if pred(h):
                return h, body

    def wait_closed(self):
        try:
            while self.sock.recv(65536):
                pass
        except ConnectionResetError:
            pass

    def close(self):
        self.sock.close()


def case_session():
    # The server's port is given as the user would (the heuristic alone
    # rightly passes over a connection whose first header is out of range).
    if shutil.which("tcpdump") is None:
        print("SKIP: tcpdump is missing (scripts/install-deps installs it)")
        return SKIP
    work = tempfile.mkdtemp(prefix="zephcom-dissector-")
    pcap = os.path.join(work, "session.pcap")
    env = dict(os.environ, ORVO=work, ZEPHCOM_TIME_SCALE="360")
    port = free_port()
    children = []
    readers = []
    try:
        # Immediate mode keeps one ring slot per packet, each as large as the
        # snapshot: a snapshot of one loopback packet and a 32 MiB ring hold
        # some 500 packets, so that none is dropped on a busy machine.
        dump = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-U", "--immediate-mode",
                                 "-s", "65600", "-B", "32768", "-w", pcap, "tcp port %d" % port],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        children.append(dump)
        dump_err = Lines(dump.stderr)
        readers.append(dump_err)
        try:
            dump_err.wait("listening on")
        except RuntimeError as e:
            if dump.poll() is None:
                raise
            print("SKIP: tcpdump cannot capture on lo here (%s)" % e)
            return SKIP

        serve = subprocess.Popen([ARGS.zephcom, "serve", "--listen", "127.0.0.1:%d" % port,
                                  "--answer", "100", "-v"],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        children.append(serve)
        out = Lines(serve.stdout)
        readers.append(out)
        out.wait("serving as process")

        # Peer A registers as process 7, answers the server's heartbeat,
        # sends one of its own and a request.
        a = Peer(port)
        a.send(frame(len(b"\0"), 7, 10000, 1, 4, 5, 100, 1, 0, b"\0"))
        out.wait(r"connected\s+#10000_7_1")
        beat, _ = a.read_until(lambda h: h[5] == 4)
        a.send(frame(1, 7, beat[1], beat[3], beat[4], 3, beat[6], beat[7], 0, b"\0"))
        a.send(frame(1, 7, 10000, 1, 3, 4, 200, 1, 0, b"\0"))
        a.read_until(lambda h: h[5] == 3 and h[6] == 200)
        a.send(frame(None, 7, 10000, 2, 100, 1, 300, 1, 0, b"ping"))
        a.read_until(lambda h: h[5] == 3 and h[6] == 300)

        # A client of the library: registration, three requests, their answers.
        req = subprocess.run([ARGS.zephcom, "request", "--proc-id", "8", "--to",
                              "1=127.0.0.1:%d" % port, "--body", "hello", "--count", "3"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        equal(req.returncode, 0, "zephcom request: " + req.stdout.decode(errors="replace"))

        # Peer B registers as 9 and sends an add-server notice, which the
        # server passes on to every registered peer as a broadcast.
        b = Peer(port)
        b.send(frame(1, 9, 10000, 1, 4, 5, 101, 1, 0, b"\0"))
        out.wait(r"connected\s+#10000_9_1")
        info = server_info(42, "edge-7", "192.0.2.17", 16200, 16201, "rack 3")
        b.send(frame(None, 9, 10000, 2, 1, 1, 400, 1, 0, info))
        a.read_until(lambda h: h[4] == 1 and h[5] == 2)
        # An answer nobody asked for, and a del-server notice that is no BER value.
        a.send(frame(1, 7, 10000, 2, 100, 3, 999, 1, 0, b"?"))
        b.send(frame(None, 9, 10000, 2, 2, 1, 401, 1, 0, b"\x31\x03\x02\x01\x05"))

        # Peer C sends a hostile header (negative length, unknown type): closed.
        c = Peer(port)
        c.send(frame(-5, 66, 10000, 2, 100, 9, 500, 1, 0))
        c.wait_closed()

        # A last round trip marks the end: once its answer is in the file,
        # everything before it is too.
        a.send(frame(None, 7, 10000, 2, 100, 1, 777, 1, 0, b"end"))
        _, last = a.read_until(lambda h: h[5] == 3 and h[6] == 777)
        marker = a.read[-1]
        deadline = time.monotonic() + 10
        while marker not in open(pcap, "rb").read():
            if time.monotonic() > deadline:
                raise RuntimeError("the capture never got the last answer")
            time.sleep(0.02)
        for p in (a, b, c):
            p.close()
        serve.send_signal(signal.SIGTERM)
        serve.wait(timeout=30)
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=10)

        def dissect(fields, display_filter="zephcom"):
            return tshark(pcap, fields, ["-o", "zephcom.tcp_ports:%d" % port], display_filter)

        rows = dissect(["tcp.srcport", "tcp.dstport"] + FIELDS)
        seen = {}
        for (cols, f) in frames_of_rows(rows, 2):
            seen.setdefault((int(cols[0][0]), int(cols[1][0])), []).append(f)

        for name, p in (("A", a), ("B", b), ("C", c)):
            equal(seen.pop((p.port, port), []), wire_tuple(p.sent), "peer %s to server" % name)
            got = seen.pop((port, p.port), [])
            want = wire_tuple(b"".join(p.read))
            equal(got[:len(want)], want, "server to peer %s (frames the peer read)" % name)
            check(len(got) >= len(want), "server to peer %s: %d frames" % (name, len(got)))

        # What is left is the library client's connection.
        client = [k for k in seen if k[1] == port]
        equal(len(client), 1, "one client connection besides the raw peers")
        up = seen.pop(client[0], [])
        down = seen.pop((port, client[0][0]), [])
        equal(seen, {}, "no other conversations")
        check(len(up) > 0, "client frames")
        if up:
            equal(up[0], ("1", "8", "10000", "1", "4", "5", up[0][6], "1", "0.0.0.0", "00"),
                  "the client's registration")
        requests = [f for f in up if f[4] == "11"]
        equal(len(requests), 3, "three requests")
        # The server printed each request it took; same header field by field.
        printed = [l for l in out.lines if "MCmdCode=11" in l]
        equal(len(printed), 3, "requests the server printed")
        for f, line in zip(requests, printed):
            equal(f, ("5", "8", "10000", "2", "11", "1", f[6], "1", "0.0.0.0", b"hello".hex()),
                  "request")
            want = " SPID=%s RPID=%s TRID=%s MType=%s MCmdCode=%s MLength=%s MPry=%s MsgID=%s" % (
                f[1], f[2], f[7], f[5], f[4], f[0], f[3], f[6])
            equal(line[len("frame "):], want, "the server's view of request %s" % f[6])
        answers = [f for f in down if f[5] == "3" and f[4] == "11"]
        equal([f[6] for f in answers], [f[6] for f in requests], "answers carry the request ids")
        for f in answers:
            equal(f[:6] + f[7:], ("5", "10000", "8", "2", "11", "3", "1", "0.0.0.0",
                                  b"   BA".hex()), "answer %s" % f[6])
        for f in up + down:
            check(f[5] in ("3", "4", "5", "1") and f[4] in ("3", "4", "11"),
                  "client connection frame %r" % (f,))

        # The add-server notice and its broadcast, decoded.
        ber = ["zephcom.server.id", "zephcom.server.name", "zephcom.server.ip",
               "zephcom.server.lstport", "zephcom.server.udpport", "zephcom.server.notes"]
        rows = dissect(["zephcom.msgtype"] + ber, display_filter="zephcom.cmdcode == 1")
        got = []
        for r in rows:
            for i in range(len(r[1])):
                got.append(tuple(col[i] for col in r[1:]))
        want = ("42", "edge-7", "192.0.2.17", "16200", "16201", "rack 3")
        # B's notice, then the broadcast to each registered peer (A and B).
        equal(got, [want] * 3, "the add-server notice and its broadcast")

        # Expert items: exactly the ones the session provoked.
        rows = dissect(["tcp.srcport", "zephcom.msgid", "_ws.expert.message"],
                      display_filter="zephcom.bad_ber.expert || zephcom.bad_length.expert || "
                                     "zephcom.unknown_type.expert || zephcom.unmatched_ack.expert")
        msgs = sorted(m for r in rows for m in r[2] if not m.startswith("Connection"))
        equal(msgs, sorted([
            "Answer with message id 999 that no earlier request on this connection carried",
            "Body is no AsnComServerStructInfo: AsnComServerStructInfo: tag 0x31, SEQUENCE "
            "expected (at body byte 0)",
            "Negative body length -5: the receiver closes the connection",
            "Unknown message type 9"]), "expert items of the session")
        rows = dissect(["zephcom.msgid", "zephcom.request_in"],
                      display_filter="zephcom.msgtype == 3 && zephcom.request_in")
        check(len(rows) >= 6, "answers linked to their requests: %d" % len(rows))
    finally:
        for ch in children:
            if ch.poll() is None:
                ch.kill()
                ch.wait()
        for reader in readers:
            reader.thread.join(timeout=10)
        if FAILURES and os.path.exists(pcap):
            kept = os.path.join(tempfile.gettempdir(), "zephcom-dissector-session-%d.pcap" % os.getpid())
            shutil.copy(pcap, kept)
            print("the capture is kept in", kept)
            print("tcpdump said:", dump_err.lines)
        shutil.rmtree(work, ignore_errors=True)
    return 0


# ---------------------------------------------------------------- crafted captures

class Crafted:
    def __init__(self, name):
        self.dir = tempfile.mkdtemp(prefix="zephcom-dissector-")
        self.path = os.path.join(self.dir, name + ".pcap")
        self.pcap = pcapgen.Pcap(self.path)

    def done(self):
        self.pcap.close()
        return self.path

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def header_rows(path, extra=(), display_filter="zephcom"):
    return [f for _, f in frames_of_rows(tshark(path, ["frame.number"] + FIELDS, extra,
                                                display_filter), 1)]


def case_reassembly():
    c = Crafted("reassembly")
    try:
        p = c.pcap
        p.connect(40000, 6000)
        # One frame over 37 segments of 3 bytes (the header itself is split).
        one = frame(None, 7, 10000, 2, 100, 1, 10, 1, 0, bytes(range(75)))
        p.send(40000, 6000, one, segment=3)
        # 200 frames in one segment.
        many = [frame(None, 7, 10000, 2, 100 + i % 7, 1, 1000 + i, 1, 0, b"x" * (i % 5))
                for i in range(200)]
        p.send(40000, 6000, b"".join(many))
        # Frames that straddle segment borders both ways, then a 50 MiB body.
        tail = [frame(None, 7, 10000, 1, 3, 4, 2000 + i, 1, 0, b"\0") for i in range(3)]
        big = frame(None, 7, 10000, 2, 101, 1, 3000, 1, 0, bytes(range(256)) * (52428800 // 256))
        after = frame(None, 7, 10000, 2, 102, 1, 3001, 1, 0, b"after")
        p.send(40000, 6000, b"".join(tail) + big + after, segment=65000)
        path = c.done()

        want = wire_tuple(one + b"".join(many) + b"".join(tail))
        got = header_rows(path, display_filter="zephcom && !(zephcom.bodylen > 1000)")
        equal(got, want, "small frames")
        rows = tshark(path, ["frame.number"] + ["zephcom." + f for f in HEADER_FIELDS],
                      display_filter="zephcom.msgid >= 3000")
        got = [tuple(col[i] for col in r[1:]) for r in rows for i in range(len(r[1]))]
        equal(got, [tuple(x[:9]) for x in wire_tuple(big + after)], "50 MiB frame and the next")
        equal(tshark(path, ["frame.number"], display_filter="_ws.expert && zephcom"), [],
              "no expert item: the largest body a receiver takes is in range")
        # The frame of 37 segments is shown in the segment that completes it.
        rows = tshark(path, ["frame.number", "tcp.reassembled.length"],
                      display_filter="zephcom.msgid == 10")
        equal([r[1] for r in rows], [[str(len(one))]], "one frame reassembled from segments")
    finally:
        c.cleanup()
    return 0


def case_ber():
    c = Crafted("ber")
    try:
        p = c.pcap
        p.connect(40000, 6000)
        ok_bodies = [
            (1, server_info(1, "a", "127.0.0.1", 161, 162, "")),
            # Constructed strings (definite and indefinite) and an indefinite SEQUENCE.
            (2, b"\x30\x80" + ber_int(-3) + b"\x24\x08\x04\x02ab\x04\x02cd" +
             b"\x24\x80\x04\x01x\x04\x00\x00\x00" + ber_int(2147483647) + ber_int(-2147483648) +
             b"\x04\x00\x00\x00"),
        ]
        for i, (cmd, body) in enumerate(ok_bodies):
            p.send(40000, 6000, frame(None, 7, 10000, 2, cmd, 1, 10 + i, 1, 0, body))
        conn = connection(10000, 7, 1, 1, "127.0.0.1", 6001)
        qs = queue_state(conn, 1)
        apps = [conn, qs, ber_seq(qs, queue_state(connection(10000, 8, 1, 0, "::1", 0), 0))]
        for i, body in enumerate(apps):
            p.send(40000, 6000, frame(None, 7, 10000, 2, 200, 1, 20 + i, 1, 0, body))
        # Bodies that are no AsnComServerStructInfo, each with what is wrong.
        good = server_info(1, "a", "b", 1, 2, "c")
        bad = [
            (b"\x31" + good[1:], "tag 0x31, SEQUENCE expected"),
            (good + b"", None),  # sanity: decodes
            (ber_seq(good[2:] + ber_int(7)), "length discrepancy on sequence"),
            (ber_seq(ber_int(1), b"\x04\x01a", ber_int(5)), "strServerIP: tag 0x02, OCTET STRING expected"),
            (good[:-3], "runs past the end"),
            (b"\x30\x84\xff\xff\xff\xff", "runs past the end"),
            (ber_seq(b"\x02\x00", b"\x04\x00"), "lServerID: empty INTEGER"),
            (b"\x30\x80" + good[2:], "end-of-contents expected"),
        ]
        for i, (body, _) in enumerate(bad):
            p.send(40000, 6000, frame(None, 7, 10000, 2, 1, 1, 30 + i, 1, 0, body))
        path = c.done()

        fields = ["zephcom.msgid", "zephcom.server.id", "zephcom.server.name", "zephcom.server.ip",
                  "zephcom.server.lstport", "zephcom.server.udpport", "zephcom.server.notes"]
        rows = tshark(path, fields, display_filter="zephcom.msgid < 20")
        got = [tuple(col[0] if col else "" for col in r) for r in rows]
        equal(got, [("10", "1", "a", "127.0.0.1", "161", "162", ""),
                    ("11", "-3", "abcd", "x", "2147483647", "-2147483648", "")],
              "AsnComServerStructInfo bodies")

        cf = ["zephcom.conn.localprocid", "zephcom.conn.remoteprocid", "zephcom.conn.trapreceiverid",
              "zephcom.conn.regconnok", "zephcom.conn.remoteprocip", "zephcom.conn.remotelstport"]
        rows = tshark(path, ["zephcom.msgid", "zephcom.queuestate.queuefullflag"] + cf,
                      display_filter="zephcom.msgid >= 20 && zephcom.msgid < 30")
        got = [[",".join(col) for col in r] for r in rows]
        equal(got, [["20", "", "10000", "7", "1", "1", "127.0.0.1", "6001"],
                    ["21", "1", "10000", "7", "1", "1", "127.0.0.1", "6001"],
                    ["22", "1,0", "10000,10000", "7,8", "1,1", "1,0", "127.0.0.1,::1", "6001,0"]],
              "connection, queue state and list bodies")
        kinds = []
        for name in ("zephcom.conn", "zephcom.queuestate", "zephcom.queuestatelist"):
            kinds.append([r[0] for r in tshark(path, ["zephcom.msgid"], display_filter=name)])
        equal(kinds, [[["20"], ["21"], ["22"]], [["21"], ["22"]], [["22"]]],
              "bodies shown as connection, queue state, list")

        rows = tshark(path, ["zephcom.msgid", "_ws.expert.message"],
                      display_filter="zephcom.msgid >= 30")
        for r, (_, why) in zip(rows, bad):
            msg = " ".join(r[1])
            if why is None:
                equal(msg, "", "message %s decodes" % r[0])
            else:
                check(why in msg and "Body is no AsnComServerStructInfo" in msg,
                      "message %s: %r should say %r" % (r[0], msg, why))
        equal(len(rows), len(bad), "frames with bad bodies")
    finally:
        c.cleanup()
    return 0


def case_expert():
    c = Crafted("expert")
    try:
        p = c.pcap
        p.connect(40000, 6000)
        # name, frame, expected expert messages (substring), client sends it?
        cases = [
            ("request", frame(None, 7, 10000, 2, 100, 1, 50, 1, 0, b"q"), [], True),
            ("its answer", frame(None, 10000, 7, 2, 100, 3, 50, 1, 0, b"a"), [], False),
            ("answer in the wrong direction", frame(None, 7, 10000, 2, 100, 3, 50, 1, 0, b"a"),
             ["Answer with message id 50"], True),
            ("unasked answer", frame(None, 10000, 7, 2, 100, 3, 51, 1, 0, b"a"),
             ["Answer with message id 51"], False),
            ("heartbeat", frame(None, 10000, 7, 1, 3, 4, 52, 1, 0, b"\0"), [], False),
            ("heartbeat answer", frame(None, 7, 10000, 1, 3, 3, 52, 1, 0, b"\0"), [], True),
            ("unknown type", frame(None, 7, 10000, 2, 100, 6, 53, 1, 0, b""),
             ["Unknown message type 6"], True),
            ("type 0", frame(None, 7, 10000, 2, 100, 0, 54, 1, 0, b""),
             ["Unknown message type 0"], True),
        ]
        for name, data, _, up in cases:
            if up:
                p.send(40000, 6000, data)
            else:
                p.send(6000, 40000, data)
        path = c.done()
        # One packet per case, in order; the same in one pass and in two
        # (as Wireshark itself dissects again).
        for passes in ([], ["-2"]):
            rows = tshark(path, ["zephcom.msgid", "_ws.expert.message"], passes)
            equal([r[0] for r in rows],
                  [[str(struct.unpack(">i", d[24:28])[0])] for _, d, _, _ in cases],
                  "one packet per case")
            for (name, data, want, _), r in zip(cases, rows):
                msgs = [m for m in r[1] if not m.startswith("Connection")]
                ok = len(msgs) == len(want) and all(w in m for w, m in zip(want, msgs))
                check(ok, "%s %s: expert %r, want %r" % (name, passes, msgs, want))

        # The same port pair again after a close is another connection: the
        # first one's request does not answer for it.
        c3 = Crafted("reuse")
        try:
            c3.pcap.connect(40000, 6000)
            c3.pcap.send(40000, 6000, frame(None, 7, 10000, 2, 100, 1, 80, 1, 0, b"q"))
            c3.pcap.send(6000, 40000, frame(None, 10000, 7, 2, 100, 3, 80, 1, 0, b"a"))
            c3.pcap.send(40000, 6000, frame(None, 7, 10000, 2, 100, 1, 81, 1, 0, b"q"))
            c3.pcap.finish(40000, 6000)
            c3.pcap.connect(40000, 6000)
            c3.pcap.send(6000, 40000, frame(None, 10000, 7, 2, 100, 3, 81, 1, 0, b"a"))
            rows = tshark(c3.done(), ["tcp.stream", "zephcom.msgid", "zephcom.request_in",
                                      "_ws.expert.message"])
            got = [(r[0], r[1], r[2], [m for m in r[3] if m.startswith("Answer")]) for r in rows]
            equal(got, [(["0"], ["80"], [], []), (["0"], ["80"], ["4"], []), (["0"], ["81"], [], []),
                        (["1"], ["81"], [], ["Answer with message id 81 that no earlier request "
                                             "on this connection carried"])],
                  "answers on a reused port pair")
        finally:
            c3.cleanup()

        # Lengths out of range: each a frame of its own connection (nothing
        # after such a header can be trusted).
        c2 = Crafted("lengths")
        try:
            lengths = [(-1, "Negative body length -1"), (-2147483648, "Negative body length"),
                       (52428801, "over the receive limit"), (104857601, "over the send limit"),
                       (2147483647, "over the send limit")]
            for i, (n, _) in enumerate(lengths):
                c2.pcap.connect(41000 + i, 6000)
                # Add-server codes too: a refused length says so, not that the body is bad.
                cmd = 1 if i % 2 else 100
                c2.pcap.send(41000 + i, 6000, frame(n, 7, 10000, 2, cmd, 1, 60 + i, 1, 0) + b"zz")
            path = c2.done()
            rows = tshark(path, ["zephcom.bodylen", "_ws.expert.message"],
                          display_filter="zephcom.bad_length.expert")
            equal(len(rows), len(lengths), "frames with a bad length")
            for r, (n, why) in zip(rows, lengths):
                equal(r[0], [str(n)], "length")
                check(any(why in m for m in r[1]), "length %d: %r should say %r" % (n, r[1], why))
                check(not any("AsnComServerStructInfo" in m for m in r[1]),
                      "length %d: no body to decode: %r" % (n, r[1]))
        finally:
            c2.cleanup()
    finally:
        c.cleanup()
    return 0


def case_discovery():
    c = Crafted("discovery")
    home = tempfile.mkdtemp(prefix="zephcom-dissector-home-")
    try:
        p = c.pcap
        f1 = frame(None, 7, 10000, 2, 100, 1, 70, 1, 0, b"on 6000")
        f2 = frame(None, 7, 10000, 2, 100, 1, 71, 1, 0, b"on 23456")
        p.connect(40000, 6000)
        p.send(40000, 6000, f1)
        p.connect(40001, 23456)
        p.send(40001, 23456, f2[:30], segment=30)  # the first segment holds less than a header
        p.send(40001, 23456, f2[30:])
        # Other traffic the heuristic must leave alone.
        p.connect(40002, 23457)
        p.send(40002, 23457, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n" + b"\0" * 40)
        p.connect(40003, 23458)
        p.send(40003, 23458, frame(None, 7, 10000, 7, 100, 1, 72, 1, 0, b"bad priority"))
        path = c.done()

        def ids(extra=(), env=None):
            rows = tshark(path, ["zephcom.msgid"], extra)
            return sorted(m for r in rows for m in r[0])

        off = ["-o", "zephcom.heuristic:FALSE"]
        equal(ids(), ["70", "71"], "default port and heuristic")
        equal(ids(off), ["70"], "default port only")
        equal(ids(off + ["-o", "zephcom.tcp_ports:23456"]), ["71"], "port from the preferences")
        equal(ids(off + ["-o", "zephcom.tcp_ports:6000,23456"]), ["70", "71"], "two ports")
        equal(ids(off + ["-d", "tcp.port==23456,zephcom"]), ["70", "71"], "Decode As")
        equal(ids(off + ["-d", "tcp.port==23458,zephcom"]), ["70", "72"],
              "Decode As takes what the heuristic refuses")

        # The personal plugins folder, without -X.
        plugins = os.path.join(home, ".local", "lib", "wireshark", "plugins")
        os.makedirs(plugins)
        shutil.copy(ARGS.dissector, plugins)
        saved = ARGS.dissector, os.environ.get("HOME")
        ARGS.dissector = None
        os.environ["HOME"] = home
        try:
            equal(ids(), ["70", "71"], "loaded from the plugins folder")
        finally:
            ARGS.dissector = saved[0]
            if saved[1] is None:
                del os.environ["HOME"]
            else:
                os.environ["HOME"] = saved[1]
    finally:
        c.cleanup()
        shutil.rmtree(home, ignore_errors=True)
    return 0


def case_garbage():
    """Damaged frames and random bytes never make the dissector fail."""
    import random
    rnd = random.Random(16)
    c = Crafted("garbage")
    try:
        p = c.pcap
        for conn in range(120):
            port = 30000 + conn
            p.connect(port, 6000)
            data = b""
            for k in range(rnd.randint(1, 4)):
                pick = rnd.random()
                if pick < 0.7:
                    if pick < 0.35:
                        body = server_info(rnd.randint(-99, 99), "n" * rnd.randint(0, 200), "ip", 1, 2, "")
                    else:
                        body = ber_seq(queue_state(connection(1, 2, 3, 1, "a", 5), 0))
                    body = bytearray(body)
                    for _ in range(rnd.randint(0, 4)):
                        body[rnd.randrange(len(body))] = rnd.randrange(256)
                    if rnd.random() < 0.3:
                        body = body[:rnd.randrange(len(body) + 1)]
                    data += frame(None, 7, 10000, rnd.choice([1, 2]), rnd.choice([1, 2, 200]),
                                  rnd.randint(0, 6), k, 1, 0, bytes(body))
                else:
                    data += bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 80)))
            p.send(port, 6000, data, segment=rnd.choice([1, 7, 36, 65000]))
        path = c.done()
        # The same packets cut to 70 bytes, as a capture with a small
        # snapshot length holds them (headers and bodies cut short).
        cut = os.path.join(c.dir, "cut.pcap")
        subprocess.run(["editcap", "-s", "70", path, cut], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
        for name in (path, cut):
            cmd = ["tshark", "-n", "-r", name, "-V", "-X", "lua_script:" + ARGS.dissector]
            res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            out = res.stdout.decode(errors="replace")
            equal(res.returncode, 0, "tshark exit code")
            check("Lua Error" not in out, "no Lua error in %s: %s" % (name, short(
                [l for l in out.splitlines() if "Lua Error" in l][:5])))
            check(out.count("Zephcom inter-process messaging") > 100, "frames were dissected")
    finally:
        c.cleanup()
    return 0


def case_acked():
    """Acknowledged delivery's frames: the offer, the acceptance, numbered
    frames and acknowledgements; and the same nSendIP_ values on a connection
    that never accepted the offer, where they mean nothing."""
    c = Crafted("acked")
    try:
        p = c.pcap
        p.connect(40000, 6000)
        up = [
            frame(None, 7, 10000, 1, 4, 5, 100, 1, 0x1234, b"\0"),       # offer
            frame(None, 7, 10000, 2, 100, 1, 101, 1, 1, b"one"),          # seq 1
            frame(None, 7, 10000, 2, 100, 1, 102, 1, 2, b"two"),          # seq 2
            frame(None, 7, 10000, 1, 3, 3, 0, 1, 5, b"\2"),              # client acknowledges 5
        ]
        down = [
            frame(None, 10000, 7, 1, 3, 3, 100, 1, 0xABCD, b"\1"),       # acceptance
            frame(None, 10000, 7, 1, 3, 3, 0, 1, 2, b"\2"),              # acknowledges 2
            frame(None, 10000, 7, 2, 100, 1, 200, 1, 5, b"five"),         # seq 5
        ]
        p.send(40000, 6000, up[0])
        p.send(6000, 40000, down[0])
        p.send(40000, 6000, up[1] + up[2])
        p.send(6000, 40000, down[1])
        p.send(6000, 40000, down[2])
        p.send(40000, 6000, up[3])
        p.finish(40000, 6000)
        # Another connection: a registration without the offer, then a frame
        # whose nSendIP_ is not 0.
        p.connect(40001, 6000)
        p.send(40001, 6000, frame(None, 8, 10000, 1, 4, 5, 300, 1, 0, b"\0"))
        p.send(40001, 6000, frame(None, 8, 10000, 2, 100, 1, 301, 1, 9, b"nine"))
        path = c.done()
        fields = ["zephcom.msgid", "zephcom.acked.offer", "zephcom.acked.accept", "zephcom.acked.ack",
                  "zephcom.acked.seq", "_ws.expert.message"]
        for passes in ([], ["-2"]):
            rows = tshark(path, fields, passes)
            got = [(r[0], r[1], r[2], r[3], r[4], [m for m in r[5] if m.startswith("Answer")])
                   for r in rows]
            equal(got, [
                (["100"], ["0x00001234"], [], [], [], []),
                (["100"], [], ["0x0000abcd"], [], [], []),
                (["101", "102"], [], [], [], ["1", "2"], []),
                (["0"], [], [], ["2"], [], []),
                (["200"], [], [], [], ["5"], []),
                (["0"], [], [], ["5"], [], []),
                (["300"], [], [], [], [], []),
                (["301"], [], [], [], [], []),
            ], "acked delivery's fields %s" % passes)
    finally:
        c.cleanup()
    return 0


CASES = {"acked": case_acked, "session": case_session, "reassembly": case_reassembly, "ber": case_ber,
         "expert": case_expert, "discovery": case_discovery, "garbage": case_garbage}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--dissector", required=True)
    ap.add_argument("--zephcom")
    ARGS = ap.parse_args()
    if shutil.which("tshark") is None:
        print("SKIP: tshark is missing (scripts/install-deps installs it)")
        return SKIP
    start = time.monotonic()
    rc = CASES[ARGS.case]()
    if rc == SKIP:
        return SKIP
    print("%s: %.1f s" % (ARGS.case, time.monotonic() - start))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
