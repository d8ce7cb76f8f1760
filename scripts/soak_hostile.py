#!/usr/bin/env python3
"""Hostile peers for scripts/soak: plain sockets that connect to a zephcom
server and misbehave (garbage, truncated frames, huge and negative length
fields, registrations under ids other processes hold, heartbeat floods,
abrupt resets). Each case returns normally; the server's survival is what
the caller checks.

usage: soak_hostile.py HOST PORT CASE [ARG]   (CASE 'all' runs every case once;
       'serve' listens on PORT as a hostile receiver for clients)
"""
import os
import random
import socket
import struct
import sys
import time

TRAP_RECEIVER_PROC_ID = 10000
CMD_SHAKE_HAND, CMD_REGISTER_CONN, CMD_TEST_ECHO, CMD_ADD_SERVER = 3, 4, 11, 1
MSG_TYPE_NORMAL, MSG_TYPE_ACK, MSG_TYPE_SHAKE_HAND, MSG_TYPE_REGISTER = 1, 3, 4, 5


def header(length, send, recv=TRAP_RECEIVER_PROC_ID, prio=2, cmd=CMD_TEST_ECHO, mtype=MSG_TYPE_NORMAL,
           msg_id=1, trap=1, ip=0):
    return struct.pack(">9i", length, send, recv, prio, cmd, mtype, msg_id, trap, ip)


def frame(body=b"", **fields):
    return header(len(body), **fields) + body


def registration(proc_id, msg_id=1, trap=1):
    return frame(b"\0", send=proc_id, prio=1, cmd=CMD_REGISTER_CONN, mtype=MSG_TYPE_REGISTER,
                 msg_id=msg_id, trap=trap)


def heartbeat(proc_id, msg_id):
    return frame(b"\0", send=proc_id, prio=1, cmd=CMD_SHAKE_HAND, mtype=MSG_TYPE_SHAKE_HAND,
                 msg_id=msg_id, trap=1)


def connect(host, port):
    s = socket.create_connection((host, port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def reset(s):
    """Closes with RST instead of FIN."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def send_quietly(s, data):
    try:
        s.sendall(data)
        return True
    except OSError:
        return False


def read_frame(s, timeout):
    s.settimeout(timeout)
    data = b""
    while len(data) < 36:
        chunk = s.recv(36 - len(data))
        if not chunk:
            return None
        data += chunk
    fields = struct.unpack(">9i", data)
    body = b""
    while len(body) < fields[0]:
        chunk = s.recv(min(65536, fields[0] - len(body)))
        if not chunk:
            return None
        body += chunk
    return fields, body


def case_garbage(host, port, _):
    for _ in range(5):
        s = connect(host, port)
        send_quietly(s, os.urandom(random.randint(1, 8192)))
        (reset if random.random() < 0.5 else socket.socket.close)(s)


def case_truncated(host, port, _):
    s = connect(host, port)
    send_quietly(s, header(100, 4001)[:random.randint(1, 35)])
    reset(s)
    s = connect(host, port)
    send_quietly(s, registration(4002))
    send_quietly(s, header(100000, 4002) + os.urandom(5000))
    s.close()
    s = connect(host, port)  # a header and nothing else, then a quiet close
    send_quietly(s, header(10, 4003))
    s.close()


def case_huge_length(host, port, _):
    for length in (0x7FFFFFFF, 52428801, -1, -2147483648, 52428800):
        s = connect(host, port)
        send_quietly(s, registration(4010))
        send_quietly(s, header(length, 4010) + os.urandom(1000))
        # the server must close the connection (or, for the largest allowed
        # length, simply wait for the rest): either way we leave abruptly
        time.sleep(0.05)
        reset(s)


def case_stolen_id(host, port, arg):
    """Registers under an id another (good) process holds, several times,
    also twice on one connection."""
    victim = int(arg) if arg else 2001
    for _ in range(3):
        s = connect(host, port)
        send_quietly(s, registration(victim))
        send_quietly(s, frame(b"stolen", send=victim, msg_id=7))
        time.sleep(0.02)
        reset(s)
    s = connect(host, port)
    send_quietly(s, registration(4020) + registration(victim) + registration(4021))
    time.sleep(0.05)
    s.close()


def case_heartbeat_flood(host, port, _):
    """Registers, sends heartbeats without reading a single answer, leaves abruptly."""
    s = connect(host, port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    send_quietly(s, registration(4030))
    burst = b"".join(heartbeat(4030, i) for i in range(2000))
    deadline = time.time() + 1.5
    s.settimeout(0.5)
    while time.time() < deadline:
        if not send_quietly(s, burst):
            break
    reset(s)
    s = connect(host, port)  # unregistered flood
    send_quietly(s, b"".join(heartbeat(4031, i) for i in range(5000)))
    reset(s)


def case_hold_unregistered(host, port, _):
    socks = []
    for _ in range(64):
        try:
            socks.append(connect(host, port))
        except OSError:
            break
    time.sleep(0.2)
    for i, s in enumerate(socks):
        (reset if i % 2 else socket.socket.close)(s)


def case_echo_and_leave(host, port, _):
    """A registered peer asks for large echoes and leaves before reading the answers."""
    s = connect(host, port)
    send_quietly(s, registration(4040))
    big = os.urandom(1 << 20)
    for i in range(4):
        send_quietly(s, frame(big, send=4040, msg_id=100 + i))
    send_quietly(s, frame(b"", send=4040, msg_id=200))
    reply = None
    try:
        reply = read_frame(s, 2)
    except OSError:
        pass
    reset(s)
    # Answers to nobody and frames of odd types.
    s = connect(host, port)
    send_quietly(s, registration(4041))
    send_quietly(s, frame(b"x", send=4041, mtype=MSG_TYPE_ACK, msg_id=123456))
    send_quietly(s, frame(b"x", send=4041, mtype=99, cmd=-7))
    send_quietly(s, frame(b"x", send=4041, cmd=99999))
    send_quietly(s, frame(os.urandom(64), send=4041, cmd=CMD_ADD_SERVER, mtype=MSG_TYPE_NORMAL))
    send_quietly(s, frame(b"\x30\x80" + os.urandom(20), send=4041, cmd=2))
    time.sleep(0.05)
    s.close()
    return reply


def case_slow_reader(host, port, _):
    """Registers and asks for many large echoes, reading nothing: the server's
    queue to this peer grows until the peer resets."""
    s = connect(host, port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    send_quietly(s, registration(4050))
    body = os.urandom(256 * 1024)
    s.settimeout(1)
    for i in range(40):
        if not send_quietly(s, frame(body, send=4050, msg_id=300 + i)):
            break
    time.sleep(0.3)
    reset(s)


def ber_length(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def ber(tag, value):
    return bytes([tag]) + ber_length(len(value)) + value


def ber_int(i):
    return ber(2, i.to_bytes(max(1, (i.bit_length() + 8) // 8), "big", signed=True))


def server_info(sid, name, ip, port, udp, notes):
    return ber(0x30, ber_int(sid) + ber(4, name) + ber(4, ip) + ber_int(port) + ber_int(udp) + ber(4, notes))


def case_add_server(host, port, _):
    """Well-formed add-server / del-server notices with odd fields (the server
    passes them on to every client): oversized and format-like texts, an
    address that is none, ports out of range, extreme ids."""
    s = connect(host, port)
    send_quietly(s, registration(4060))
    bodies = [server_info(5001, b"n" * 100000, b"1" * 100000, 1, 2, b"z" * 100000),
              server_info(5002, b"%s%n%x" * 50, b"%s%s%s%n", 1, 2, b"%n" * 100),
              server_info(5003, b"x", b"not-an-ip", 70000, -1, b""),
              server_info(-5, b"x", b"", 0, 0, b""),
              server_info(2 ** 31 - 1, b"", b"127.0.0.1", 65535, 0, b""),
              server_info(5004, b"x", b"::1", 1, 1, b"\0" * 10)]
    for i, body in enumerate(bodies):
        send_quietly(s, frame(body, send=4060, cmd=CMD_ADD_SERVER, msg_id=900 + i))
    for i, body in enumerate(bodies):
        send_quietly(s, frame(body, send=4060, cmd=2, msg_id=950 + i))
    time.sleep(0.2)
    s.close()


def case_stuck_reader(host, port, _):
    """Like slow_reader, but stays connected (for 60 s or until killed): the
    server must still stop in time while its queue to this peer is full."""
    s = connect(host, port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    send_quietly(s, registration(4070))
    body = os.urandom(256 * 1024)
    s.settimeout(1)
    for i in range(40):
        if not send_quietly(s, frame(body, send=4070, msg_id=400 + i)):
            break
    print("hostile stuck_reader: holding", flush=True)
    time.sleep(60)
    s.close()


CASES = {
    "stuck_reader": case_stuck_reader,
    "add_server": case_add_server,
    "garbage": case_garbage,
    "truncated": case_truncated,
    "huge_length": case_huge_length,
    "stolen_id": case_stolen_id,
    "heartbeat_flood": case_heartbeat_flood,
    "hold_unregistered": case_hold_unregistered,
    "echo_and_leave": case_echo_and_leave,
    "slow_reader": case_slow_reader,
}


def serve_hostile(host, port):
    """A receiver that misbehaves towards the clients that connect to it, a
    different way on each connection: garbage, a huge or negative length, a
    truncated frame, heartbeats without end, an answer to nothing, a reset,
    an HTTP greeting. Runs until killed."""
    import threading
    behaviours = [
        lambda c: c.sendall(os.urandom(4096)),
        lambda c: c.sendall(header(0x7FFFFFFF, 10000)),
        lambda c: c.sendall(header(-5, 10000) + b"abc"),
        lambda c: c.sendall(header(1000, 10000) + b"x" * 10),
        lambda c: c.sendall(b"".join(heartbeat(10000, i) for i in range(3000))),
        lambda c: c.sendall(frame(b"late", send=10000, recv=0, mtype=MSG_TYPE_ACK, msg_id=424242)),
        lambda c: c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
        lambda c: None,
    ]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(128)
    n = 0

    def handle(c, k):
        try:
            c.settimeout(2)
            behaviours[k % len(behaviours)](c)
            time.sleep(random.uniform(0, 0.3))
        except OSError:
            pass
        (reset if k % 3 == 0 else socket.socket.close)(c)

    while True:
        c, _ = listener.accept()
        threading.Thread(target=handle, args=(c, n), daemon=True).start()
        n += 1


def main():
    if sys.argv[3] == "serve":
        serve_hostile(sys.argv[1], int(sys.argv[2]))
        return 0
    host, port, case = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    arg = sys.argv[4] if len(sys.argv) > 4 else None
    names = list(CASES) if case == "all" else [case]
    for name in names:
        try:
            CASES[name](host, port, arg)
        except (ConnectionError, socket.timeout, OSError) as e:
            # the server refusing or closing is fine; not being there at all is not
            if isinstance(e, ConnectionRefusedError):
                print(f"hostile {name}: server refused the connection", file=sys.stderr)
                return 1
        print(f"hostile {name}: done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
