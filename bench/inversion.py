"""Retarded block inversion (Tp_Layer_Blocks.inv_eq) against numpy's dense inverse of the
same matrix and against the same block algorithm written in plain numpy.

Cases are (central block, leads x layers x block size). Ours includes refilling the
matrix's blocks before each inversion (the inversion works in place).

BLAS runs on one thread unless OPENBLAS_NUM_THREADS says otherwise: the machine is shared
and MPI runs pin one BLAS thread per rank; threaded BLAS on a loaded machine times noise.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import Table, parse_args  # noqa: E402

from kovra.transport.layer_blocks import Tp_Layer_Blocks


def layered_case(central, nlead, nlayer, block, seed=0):
    rng = np.random.default_rng(seed)
    nb = central + nlead * nlayer * block
    ll, start = [], central
    for _ in range(nlead):
        lead = [np.arange(central)]
        for _ in range(nlayer):
            lead.append(np.arange(start, start + block))
            start += block
        ll.append(lead)
    dense = np.zeros((nb, nb), complex)
    for rows, cols in pattern(ll):
        blk = rng.normal(size=(len(rows), len(cols))) + 1j * rng.normal(size=(len(rows), len(cols)))
        dense[np.ix_(rows, cols)] = blk
    dense += 4 * np.sqrt(max(central, block)) * np.eye(nb)
    return Tp_Layer_Blocks(complex, ll, dense, ex=False), dense


def pattern(ll):
    yield ll[0][0], ll[0][0]
    for lead in ll:
        for a, b in zip(lead[:-1], lead[1:]):
            yield b, b
            yield a, b
            yield b, a


def numpy_block_inverse(mol, diag, upc, dwnc):
    """The same block algorithm in plain numpy (new arrays, inputs untouched)."""
    inv = np.linalg.inv
    q = []
    d = [list(chain) for chain in diag]
    for i in range(len(d)):
        n = len(d[i])
        qi = [None] * n
        qi[-1] = inv(d[i][-1])
        for p in range(n - 2, -1, -1):
            d[i][p] = d[i][p] - upc[i][p + 1] @ (qi[p + 1] @ dwnc[i][p + 1])
            qi[p] = inv(d[i][p])
        q.append(qi)
    m = mol.copy()
    for i in range(len(d)):
        m -= upc[i][0] @ (q[i][0] @ dwnc[i][0])
    g00 = inv(m)
    g_diag, g_up, g_down = [], [], []
    for i in range(len(d)):
        gd, gu, gw = [], [], []
        prev = g00
        for p in range(len(d[i])):
            gw.append(-q[i][p] @ (dwnc[i][p] @ prev))
            gu.append(-prev @ (upc[i][p] @ q[i][p]))
            prev = q[i][p] @ (np.eye(len(q[i][p])) - dwnc[i][p] @ gu[-1])
            gd.append(prev)
        g_diag.append(gd)
        g_up.append(gu)
        g_down.append(gw)
    return g00, g_diag, g_up, g_down


def main():
    args = parse_args(__doc__)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    cases = [(50, 2, 50, 50), (200, 2, 10, 200), (20, 2, 100, 4)]
    if args.quick:
        cases = [(50, 2, 10, 50), (100, 2, 4, 100), (20, 2, 100, 4)]
    dense_table = Table("numpy.linalg.inv", repeat=args.repeat or 3)
    rows = []
    for central, nlead, nlayer, block in cases:
        m, dense = layered_case(central, nlead, nlayer, block)
        label = f"({central}, {nlead}x{nlayer}x{block})"

        def ours():
            m.reset(dense)
            m.inv_eq()

        rows.append((label, m, dense, ours))
        dense_table.compare(label, ours, lambda: np.linalg.inv(dense))
    print()
    block_table = Table("numpy block algorithm", repeat=args.repeat or 5)
    for label, m, dense, ours in rows:
        m.reset(dense)
        mol = m.mol_h.mat.copy()
        diag = [[b.mat.copy() for b in chain] for chain in m.diag_h]
        upc = [[b.mat.copy() for b in chain] for chain in m.upc_h]
        dwnc = [[b.mat.copy() for b in chain] for chain in m.dwnc_h]
        block_table.compare(label, ours, lambda: numpy_block_inverse(mol, diag, upc, dwnc))


if __name__ == "__main__":
    main()
