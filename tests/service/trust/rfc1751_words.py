# Reads hexadecimal byte strings (a multiple of 8 bytes), one a line, and
# prints their six-word encoding by pycryptodome's RFC 1751 module, one a line.
import sys

from Cryptodome.Util import RFC1751

for line in sys.stdin:
    line = line.strip()
    if line:
        print(RFC1751.key_to_english(bytes.fromhex(line)))
