# One side of a SPAKE2 exchange run by the published python3-spake2 package, driven by a
# test over stdin/stdout, one hex line each way.
#   spake2_peer.py points                         -> prints M and N of the default group
#   spake2_peer.py A|B PASSWORD IDA IDB           (hex arguments)
#       prints its own message, reads the peer's, prints the key or "error <name>"
import sys
from binascii import hexlify, unhexlify

import spake2
from spake2 import spake2 as core
from spake2.parameters.ed25519 import ParamsEd25519

# Our side implements the Ed25519 group: the package's default must be that one.
assert core.DefaultParams is ParamsEd25519, "default group is not Ed25519"


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    if sys.argv[1] == "points":
        out(hexlify(ParamsEd25519.M.to_bytes()).decode())
        out(hexlify(ParamsEd25519.N.to_bytes()).decode())
        return
    side, password, id_a, id_b = sys.argv[1], *(unhexlify(a) for a in sys.argv[2:5])
    cls = spake2.SPAKE2_A if side == "A" else spake2.SPAKE2_B
    s = cls(password, idA=id_a, idB=id_b)
    out(hexlify(s.start()).decode())
    peer = unhexlify(sys.stdin.readline().strip())
    try:
        out(hexlify(s.finish(peer)).decode())
    except Exception as e:  # the test only needs to know that it failed
        out("error " + type(e).__name__)


main()
