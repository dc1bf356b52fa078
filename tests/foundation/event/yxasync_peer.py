#!/usr/bin/env python3
"""The peer of the connection tests: listens on 127.0.0.1 (port 0 unless
given), prints "PORT <n>", accepts one connection, prints "PEER <ip> <port>",
then runs a mode:

  hold                 read and drop until the end; prints "EOF <bytes>"
  sink [slow]          read until the end; prints "COUNT <n> SHA1 <hex>";
                       slow: a small receive buffer, 8 KiB every 2 ms
  script STEP...       steps, then as hold:
                         send:HEX     send the bytes
                         fill:N:HEX   send N copies of the byte
                         wait:N       wait for N bytes from the client
                         sleep:MS     pause

Every line is flushed at once; the test reads them from our stdout.
"""
import hashlib
import socket
import sys
import time


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_exactly(conn, n):
    got = b""
    while len(got) < n:
        chunk = conn.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


def hold(conn):
    total = 0
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        total += len(chunk)
    say("EOF %d" % total)


def main():
    args = sys.argv[1:]
    port = 0
    if args and args[0].startswith("--port="):
        port = int(args[0].split("=", 1)[1])
        args = args[1:]
    mode = args[0]
    slow = mode == "sink" and "slow" in args[1:]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if slow:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    say("PORT %d" % listener.getsockname()[1])
    conn, peer = listener.accept()
    listener.close()
    say("PEER %s %d" % peer)

    if mode == "hold":
        hold(conn)
    elif mode == "sink":
        digest = hashlib.sha1()
        total = 0
        while True:
            chunk = conn.recv(8192 if slow else 65536)
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
            if slow:
                time.sleep(0.002)
        say("COUNT %d SHA1 %s" % (total, digest.hexdigest()))
    elif mode == "script":
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for step in args[1:]:
            kind, _, rest = step.partition(":")
            if kind == "send":
                conn.sendall(bytes.fromhex(rest))
            elif kind == "fill":
                count, _, byte = rest.partition(":")
                conn.sendall(bytes.fromhex(byte) * int(count))
            elif kind == "wait":
                if len(read_exactly(conn, int(rest))) < int(rest):
                    say("SHORT")
                    return
            elif kind == "sleep":
                time.sleep(int(rest) / 1000.0)
            else:
                raise SystemExit("unknown step " + step)
        hold(conn)
    else:
        raise SystemExit("unknown mode " + mode)
    conn.close()


if __name__ == "__main__":
    main()
