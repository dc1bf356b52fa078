#!/usr/bin/python3
"""The other end of the transport tests: speaks the frame format (command id
and length, little-endian, then the payload) over TCP or the named pipe's
SEQPACKET socket, following one scenario, and prints what it saw, one line
per event, for the test to check.

  peer.py tcp-two-clients PORT
  peer.py tcp-close-twice PORT
  peer.py tcp-close-mid-read PORT
  peer.py tcp-reset PORT
  peer.py tcp-two-at-once PORT
  peer.py tcp-serve                 (prints its port first)
  peer.py pipe-burst PATH
  peer.py pipe-short PATH
  peer.py pipe-close-mid-read PATH
  peer.py pipe-long PATH
  peer.py pipe-empty PATH
  peer.py pipe-serve PATH           (prints "ready" first)
  peer.py pipe-serve-empty PATH     (prints "ready" first)
  peer.py pipe-hold-lock PATH       (prints "locked", holds until stdin ends)
"""

import fcntl
import socket
import struct
import sys
import time

ECHO = 0x2223  # what the tests' servers answer with


def frame(command, payload=b""):
    return struct.pack("<II", command, len(payload)) + payload


def say(*words):
    print(*words, flush=True)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        more = s.recv(n - len(data))
        if not more:
            return None
        data += more
    return data


def recv_frame(s):
    head = recv_exact(s, 8)
    if head is None:
        return None
    command, length = struct.unpack("<II", head)
    payload = recv_exact(s, length) if length else b""
    return command, payload


def ended(s):
    """Whether the other end closed the connection (its unread data may turn
    the close into a reset)."""
    try:
        return s.recv(100) == b""
    except ConnectionResetError:
        return True


def tcp(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.settimeout(20)
    return s


def ask(s, text):
    """Sends one frame and waits for the server's echo of it."""
    s.sendall(frame(0x1112, text.encode()))
    got = recv_frame(s)
    return got[1].decode() if got and got[0] == ECHO else "no answer"


def tcp_two_clients(port):
    first = tcp(port)
    say("first got", ask(first, "one"))
    second = tcp(port)
    second.sendall(frame(0x1112, b"intruder"))
    say("second", "closed" if ended(second) else "answered")
    say("first got", ask(first, "two"))
    first.close()


def tcp_close_twice(port):
    for text in ("a", "b"):
        s = tcp(port)
        say("got", ask(s, text))
        s.close()


def tcp_close_mid_read(port):
    s = tcp(port)
    s.sendall(frame(0x1112, b"close me") + frame(0x1112, b"never"))
    say("first connection", "closed" if ended(s) else "answered")
    s = tcp(port)
    say("got", ask(s, "again"))
    s.close()


def tcp_reset(port):
    s = tcp(port)
    say("got", ask(s, "before reset"))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    say("reset")


def tcp_two_at_once(port):
    a = tcp(port)
    b = tcp(port)
    say("a got", ask(a, "a1"))
    say("b got", ask(b, "b1"))
    a.close()
    say("b got", ask(b, "b2"))
    b.close()


def tcp_serve():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(20)
    say(listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.settimeout(20)
    got = recv_frame(conn)
    say("received", hex(got[0]), got[1].decode())
    # One frame byte by byte, then two frames in one write.
    for byte in frame(0x2225, b"slow"):
        conn.sendall(bytes([byte]))
        time.sleep(0.002)
    conn.sendall(frame(0x2225, b"x") + frame(0x2226, b"\x01\x01"))
    time.sleep(0.05)
    conn.close()
    # The client connects again from its error handler.
    conn, _ = listener.accept()
    conn.settimeout(20)
    conn.sendall(frame(0x2225, b"again"))
    got = recv_frame(conn)
    say("second connection received", got[1].decode() if got else "nothing")
    conn.close()


def seqpacket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(20)
    s.connect(path)
    return s


def pipe_burst(path):
    s = seqpacket(path)
    for text in (b"first", b"second", b"third"):
        s.send(frame(0x1112, text))
    got = s.recv(4096)
    say("answer", struct.unpack("<II", got[:8])[0] == ECHO and got[8:].decode())
    s.close()


def pipe_short(path):
    s = seqpacket(path)
    s.send(b"abc")                           # too short: dropped
    s.send(struct.pack("<I", 0x1112))        # 4 bytes: the command id
    s.send(struct.pack("<I", 0))             # 4 bytes: the length
    got = s.recv(4096)
    say("answer", len(got), got[:4] == struct.pack("<I", ECHO))
    s.close()


def pipe_close_mid_read(path):
    s = seqpacket(path)
    s.send(frame(0x1112, b"close me") + frame(0x1112, b"never"))
    say("first connection", "closed" if ended(s) else "answered")
    s = seqpacket(path)
    s.send(frame(0x1112, b"again"))
    got = s.recv(4096)
    say("got", got[8:].decode())
    s.close()


def pipe_long(path):
    s = seqpacket(path)
    s.send(frame(0x1112, b"hi"))
    got = s.recv(8192)
    say("first message", len(got))
    s.send(b"\x12\x11\x00\x00" + b"x" * 4093)   # 4097 bytes
    say("after the long message", "closed" if s.recv(8192) == b"" else "answered")


def pipe_empty(path):
    s = seqpacket(path)
    s.send(b"")                              # an empty message, not an end
    s.send(frame(0x1112, b"after empty"))
    got = s.recv(4096)
    say("answer", got[8:].decode())
    s.close()


def pipe_serve_empty(path):
    listener, conn = serve_pipe_once(path)
    conn.send(b"")
    conn.send(frame(0x2225, b"after empty"))
    got = conn.recv(8192)                    # the client's answer
    say("received", got[8:].decode())
    conn.close()
    listener.close()


def serve_pipe_once(path):
    """Listens at the pipe's path, says "ready" and takes one client."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(1)
    listener.settimeout(20)
    say("ready")
    conn, _ = listener.accept()
    conn.settimeout(20)
    return listener, conn


def pipe_serve(path):
    listener, conn = serve_pipe_once(path)
    got = conn.recv(8192)
    say("received", len(got), got[8:].decode())
    conn.send(frame(0x2225, b"from server"))
    time.sleep(0.05)
    conn.close()
    listener.close()


def pipe_hold_lock(path):
    with open(path + ".lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        say("locked")
        sys.stdin.read()


def main(argv):
    scenario = argv[1]
    if scenario == "tcp-serve":
        tcp_serve()
    elif scenario.startswith("tcp-"):
        globals()[scenario.replace("-", "_")](int(argv[2]))
    else:
        globals()[scenario.replace("-", "_")](argv[2])
    say("done")


if __name__ == "__main__":
    main(sys.argv)
