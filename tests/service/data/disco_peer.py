#!/usr/bin/env python3
"""A discovery peer on loopback for the tests.

send:    disco_peer.py send BIND_ADDR PORT HEX WAIT_MS
         sends the datagram HEX from BIND_ADDR to 127.0.0.1:PORT and prints the answer as hex,
         or NONE when nothing arrives within WAIT_MS.
burst:   disco_peer.py burst BIND_ADDR PORT WAIT_MS HEX...
         sends all datagrams back to back, then prints every answer that arrives within WAIT_MS,
         one hex line each.
respond: disco_peer.py respond BIND_ADDR COUNT
         binds an ephemeral port, prints it, and answers COUNT requests: the request comes back
         with bit 31 of its service id set and one tag 5 "peer" appended; prints each request
         as hex.
"""
import socket
import struct
import sys


def send(bind, port, data, wait_ms):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind, 0))
    s.settimeout(wait_ms / 1000.0)
    s.sendto(bytes.fromhex(data), ("127.0.0.1", int(port)))
    try:
        answer, _ = s.recvfrom(2048)
        print(answer.hex())
    except socket.timeout:
        print("NONE")


def burst(bind, port, wait_ms, packets):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind, 0))
    for p in packets:
        s.sendto(bytes.fromhex(p), ("127.0.0.1", int(port)))
    s.settimeout(wait_ms / 1000.0)
    try:
        while True:
            answer, _ = s.recvfrom(2048)
            print(answer.hex(), flush=True)
    except socket.timeout:
        pass


def respond(bind, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind, 0))
    s.settimeout(20)
    print(s.getsockname()[1], flush=True)
    for _ in range(int(count)):
        request, sender = s.recvfrom(2048)
        print(request.hex(), flush=True)
        magic, invoke, service = struct.unpack_from("<III", request, 0)
        netid_port = request[12:20]
        tags = struct.unpack_from("<I", request, 20)[0]
        body = request[24:] + struct.pack("<HH", 5, 5) + b"peer\0"
        answer = struct.pack("<III", 0x71146603, invoke, service | 0x80000000) + netid_port
        answer += struct.pack("<I", tags + 1) + body
        s.sendto(answer, sender)


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif sys.argv[1] == "burst":
        burst(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])
    else:
        respond(sys.argv[2], sys.argv[3])
