"""The alternatives the module is compared with, each written from the same
formulas: NumPy (numpy_peer), JAX (jax_peer) and Numba (numba_peer).

Every peer is called the way the module is, f(phi, W, parity), returning the
values, or the derivatives and the values."""
import contextlib

from .numpy_peer import numpy_A_map, numpy_gradA_map, numpy_tuned_A_map, numpy_tuned_gradA_map

# The alternatives, strongest kinds first: key -> (label, runs on one thread).
PEERS = {
    "numpy_tuned": ("NumPy tuned", True),
    "jax_1t": ("JAX 1 thread", True),
    "jax": ("JAX all threads", False),
    "numba_1t": ("Numba 1 thread", True),
    "numba": ("Numba all threads", False),
    "numpy": ("NumPy matmul", True),
}


def peer_calls(jx, nb, tuned=True):
    """name -> how to call one peer: its two functions, input preparation,
    result sync and a context for its thread count (None: nothing to set).
    jx and nb are what jax_peer.setup() and numba_peer.setup() gave, or None."""
    def peer(fa, fg, prepare=None, sync=None, context=None):
        return {"values": fa, "derivatives": fg, "prepare": prepare or (lambda p, W: (p, W)),
                "sync": sync, "context": context}

    calls = {}
    if tuned:
        calls["numpy_tuned"] = peer(numpy_tuned_A_map, numpy_tuned_gradA_map)
    if jx is not None:
        calls["jax"] = peer(jx["A_map"], jx["gradA_map"], jx["to_device"], jx["block"])
    if nb is not None:
        calls["numba_1t"] = peer(nb["A_map"], nb["gradA_map"], context=nb["threads"](1))
        calls["numba"] = peer(nb["A_map"], nb["gradA_map"], context=nb["threads"](None))
    calls["numpy"] = peer(numpy_A_map, numpy_gradA_map)
    return calls


def in_context(c):
    """The context in which peer c runs at its thread count."""
    return c["context"]() if c["context"] is not None else contextlib.nullcontext()
