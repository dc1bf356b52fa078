#!/usr/bin/env python3
"""An independent model of the random generator: from the same registry
state, clock and system random source it must give the same output stream,
stored seed and collection time as yxrand_stream. Triple DES comes from
`openssl enc -des-ede3 -nopad`, one block at a time."""

import hashlib
import os
import subprocess
import sys
import tempfile

MASK = bytes([0x5c, 0x1e, 0xa7, 0x39, 0xd2, 0x84, 0x6b, 0xf0, 0x13, 0xc8, 0x7d, 0x2a, 0x96,
              0xe1, 0x4f, 0xb5, 0x08, 0x63, 0xda, 0x37, 0x9e, 0x71, 0x2c, 0xc4, 0x55])


def sha1(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def lp(n):
    """Length-prefixed number: count of significant bytes, then them, LSB first."""
    b = b""
    while n:
        b += bytes([n & 0xFF])
        n >>= 8
    return bytes([len(b)]) + b


def hash_chain(b):
    out = b""
    for i in range(0, len(b), 20):
        piece = b[i:i + 20]
        out += sha1(piece)[:len(piece)]
    return out


def des3(key, block):
    r = subprocess.run(["openssl", "enc", "-des-ede3", "-nopad", "-K", key.hex()],
                       input=block, capture_output=True, check=True)
    assert len(r.stdout) == 8, r
    return r.stdout


def inc(counter):
    return ((int.from_bytes(counter, "little") + 1) % (1 << 64)).to_bytes(8, "little")


class Model:
    def __init__(self, now, entropy_time, stored, random_fill):
        self.now = now
        self.entropy_time = entropy_time
        self.stored = stored
        self.random_fill = random_fill
        self.pool = hashlib.sha1()
        self.key = bytes(24)
        self.counter = bytes(8)
        self.block = bytes(8)
        self.index = 0
        self.prev = bytes(8)
        self.key_blocks = 0
        self.new_entropy = False

    def sample(self, source, data):
        self.pool.update(lp(source) + lp(len(data)) + data)

    def collect(self):
        self.sample(7, self.random_fill(512))
        self.new_entropy = True

    def generate(self):
        # No reseed check can pass after a reseed without new samples.
        if self.key_blocks >= 256:
            new = b""
            for _ in range(3):
                self.counter = inc(self.counter)
                new += des3(self.key, self.counter)
            self.key = new
            self.key_blocks = 0
        self.key_blocks += 1
        self.counter = inc(self.counter)
        self.block = des3(self.key, self.counter)
        assert self.block != self.prev
        self.prev = self.block

    def take(self, n):
        out = b""
        for _ in range(n):
            if self.index == 0:
                self.generate()
            out += self.block[self.index:self.index + 1]
            self.index = (self.index + 1) % 8
        return out

    def write_seed(self, seed):
        cur = hash_chain(self.stored)
        out = bytes(a ^ b for a, b in zip(seed, cur)) + seed[len(cur):]
        self.stored = out
        if self.new_entropy:
            self.entropy_time = self.now
            self.new_entropy = False

    def reseed(self):
        h = self.pool.digest()
        v = h
        for i in range(8192):
            v = sha1(v, h, lp(i))
        v = sha1(v, self.key)
        self.key = v + sha1(v)[:4]
        self.counter = des3(self.key, bytes(8))
        self.pool = hashlib.sha1()
        self.block = bytes(8)
        self.index = 0
        self.key_blocks = 0
        seed = self.take(48)
        self.counter = inc(self.counter)
        self.prev = des3(self.key, self.counter)
        self.write_seed(seed)

    def initialise(self):
        collected = False
        stored_time = self.entropy_time if self.entropy_time is not None else 0
        if stored_time > self.now:
            stored_time = 0
        if (self.now - stored_time) % (1 << 32) > 3600:
            self.collect()
            collected = True
        seed = self.stored[:1024]
        unmasked = bytes(b ^ MASK[i] if i < 25 else b for i, b in enumerate(seed))
        self.sample(0, unmasked)
        self.stored = hash_chain(unmasked)
        if len(seed) < 20 and not collected:
            self.collect()
            collected = True
        if not collected:
            self.sample(7, self.random_fill(512))
        self.reseed()


def main():
    helper = sys.argv[1]
    now = 1700000000
    seed40 = bytes((i * 11 + 5) & 0xFF for i in range(40))
    cases = [
        ("recent collection", now - 100, seed40, 4200),
        ("old collection", now - 7200, seed40, 2100),
        ("no collection time", None, bytes(range(200, 256)) * 30, 700),
        ("short seed", now - 5, bytes(10), 300),
    ]
    failures = 0
    for name, etime, seed, n in cases:
        calls = [0]

        def fill(k):
            c = calls[0]
            calls[0] += 1
            return bytes((7 * i + 31 * c + 3) & 0xFF for i in range(k))

        m = Model(now, etime, seed, fill)
        m.initialise()
        expect_out = m.take(n)
        with tempfile.TemporaryDirectory() as root:
            env = dict(os.environ, QUILLAN_ROOT=root)
            r = subprocess.run([helper, str(now), "-" if etime is None else str(etime), seed.hex(), str(n)],
                               env=env, capture_output=True, text=True)
        if r.returncode != 0:
            print(f"{name}: helper failed ({r.returncode}): {r.stderr}")
            failures += 1
            continue
        got = dict(line.split(" ", 1) for line in r.stdout.splitlines())
        checks = [("out", expect_out.hex()), ("entropy", m.stored.hex()),
                  ("entropy_time", "-" if m.entropy_time is None else str(m.entropy_time))]
        bad = [field for field, want in checks if got.get(field) != want]
        for field, want in checks:
            if field in bad:
                print(f"{name}: {field} differs\n  model  {want[:96]}\n  helper {got.get(field, '')[:96]}")
        failures += len(bad)
        if not bad:
            print(f"{name}: {n} bytes, seed and collection time agree")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
