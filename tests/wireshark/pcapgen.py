"""Small builders for the dissector tests: zephcom frames and pcap files of
TCP conversations (Ethernet, IPv4, TCP with consistent sequence numbers)."""

import struct

HEADER = struct.Struct(">9i")


def frame(length=None, send=7, recv=10000, prio=2, cmd=100, mtype=1, msgid=2, trap=1, ip=0,
          body=b""):
    """One frame on the wire; length defaults to the body's size."""
    if length is None:
        length = len(body)
    return HEADER.pack(length, send, recv, prio, cmd, mtype, msgid, trap, ip) + body


def ber_int(value):
    n = 1
    while not -(1 << (8 * n - 1)) <= value < (1 << (8 * n - 1)):
        n += 1
    return bytes([0x02]) + ber_len(n) + value.to_bytes(n, "big", signed=True)


def ber_len(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def ber_octets(text):
    raw = text.encode() if isinstance(text, str) else text
    return b"\x04" + ber_len(len(raw)) + raw


def ber_seq(*parts):
    content = b"".join(parts)
    return b"\x30" + ber_len(len(content)) + content


def server_info(sid, name, ip, lstport, udpport, notes):
    return ber_seq(ber_int(sid), ber_octets(name), ber_octets(ip), ber_int(lstport),
                   ber_int(udpport), ber_octets(notes))


def connection(local, remote, trap, regok, ip, port):
    return ber_seq(ber_int(local), ber_int(remote), ber_int(trap), ber_int(regok), ber_octets(ip),
                   ber_int(port))


def queue_state(conn, full):
    return ber_seq(conn, ber_int(full))


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Pcap:
    """Writes a classic pcap file of TCP conversations between 127.0.0.1 ports."""

    MSS = 65000  # a segment's payload at most (IPv4 total length is 16 bits)

    def __init__(self, path):
        self.out = open(path, "wb")
        self.out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        self.time = 1_700_000_000.0
        self.seq = {}

    def close(self):
        self.out.close()

    def _packet(self, sport, dport, flags, payload=b""):
        seq = self.seq.get((sport, dport), 1000)
        ack = self.seq.get((dport, sport), 1000)
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0)
        src = dst = bytes([127, 0, 0, 1])  # TCP checksum left 0: not verified by default
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6,
                         0, src, dst)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        eth = b"\0" * 12 + b"\x08\x00"
        data = eth + ip + tcp + payload
        self.time += 0.001
        sec = int(self.time)
        self.out.write(struct.pack("<IIII", sec, int((self.time - sec) * 1e6), len(data), len(data)))
        self.out.write(data)
        advance = len(payload) + (1 if flags & 0x03 else 0)  # SYN and FIN count one
        self.seq[(sport, dport)] = (seq + advance) & 0xFFFFFFFF

    def connect(self, cport, sport):
        # A fresh initial sequence number for each connection, as a real
        # stack picks, so that a reused port pair reads as a new connection.
        isn = 1000 + 1000003 * len(self.seq)
        self.seq[(cport, sport)] = isn
        self.seq[(sport, cport)] = isn + 500009
        self._packet(cport, sport, 0x02)
        self._packet(sport, cport, 0x12)
        self._packet(cport, sport, 0x10)

    def finish(self, cport, sport):
        """Closes a connection (FIN both ways)."""
        self._packet(cport, sport, 0x11)
        self._packet(sport, cport, 0x11)
        self._packet(cport, sport, 0x10)

    def send(self, sport, dport, payload, segment=None):
        """Sends payload in segments of at most `segment` bytes (default: MSS)."""
        size = min(segment or self.MSS, self.MSS)
        for at in range(0, len(payload), size):
            self._packet(sport, dport, 0x18, payload[at:at + size])
            self._packet(dport, sport, 0x10)
