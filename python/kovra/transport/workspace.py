"""Stand-in for the package's work spaces: preallocated arrays of the block inversions,
and the attribute holders of the electrode surroundings.

``Tp_Mat_WS(ll_index)`` holds, for the layout ``ll_index`` (lead i: item 0 the central
region C, item j >= 1 layer j of the chain; E_i the last layer of lead i), complex
arrays that the workspace forms of the inversions fill in place, so that repeated
Green's-function evaluations allocate nothing for their results:

q_mat[i][j]            layer j+1 of lead i, square (outer-connected blocks; inv_eq1, inv_ne1, inv_ne21)
qi_mat[i][j]           j = 0: C, square; j >= 1: layer j of lead i, square (inner-connected blocks)
inv_mat[i][k][j]       rows of layer j+1 of lead k, columns of E_i; inv_mat[i][lead_num]: rows of C
inv_matc               as inv_mat (inv_ne21)
inv_matr[i][k][j]      rows of E_i, columns of layer j+1 of lead k; inv_matr[i][lead_num]: columns of C
q_mm, inv_h_mm         C, square
tmp_diag_h, q_mm_tmp, tmp_dc   rebound by the inversions at each use (None until then)
gr, glesser, ggreater  dense results, n x n

Every array is made when first read (a workspace holds nothing until a form of the
inversions fills it: the blocks of a long device's q_mat, qi_mat and the three columns
take five times what its Hamiltonian's blocks do, and the analysis's layered routes
read none of them). The dense results are sized for the layout without buffer layers
(a long device's dense matrices would take more memory than its blocks by far). The buffer layers of a container are attached
later, so the Green's-function entry points call ``fit_dense(n)`` with the size of the
result they write (``ex_nb`` with ``ex`` true): the three arrays are then replaced by
zero arrays of that size. With an unchanged size they keep their identity, and every
call writes the same positions, so nothing of an earlier call survives in a later result.
"""
import numpy as np

__all__ = ["Tp_Mat_WS", "WS", "Surround_WS"]


def _sizes(ll_index):
    sizes = []
    for i, lead in enumerate(ll_index):
        if len(lead) < 2:
            raise ValueError(f"Tp_Mat_WS: lead {i} has no layer beyond the central region")
        sizes.append([len(np.asarray(idx)) for idx in lead])
    if not sizes:
        raise ValueError("Tp_Mat_WS: the layout has no lead")
    return sizes


_DENSE = ("gr", "glesser", "ggreater")
_BLOCKS = ("q_mat", "qi_mat", "inv_mat", "inv_matc", "inv_matr", "q_mm", "inv_h_mm")


class Tp_Mat_WS:
    """Work arrays of the block inversions for one layout (see the module docstring)."""

    def __init__(self, ll_index):
        sizes = _sizes(ll_index)
        self._sizes = sizes
        self.tmp_diag_h = None
        self.q_mm_tmp = None
        self.tmp_dc = None
        self._nb = sizes[0][0] + sum(sum(s[1:]) for s in sizes)

    def _blocks(self, name):
        """The arrays of `name`, zero, for the layout."""
        sizes = self._sizes
        c = sizes[0][0]

        def zeros(r, k):
            return np.zeros((r, k), complex)

        if name == "q_mat":
            return [[zeros(s[j + 1], s[j + 1]) for j in range(len(s) - 1)] for s in sizes]
        if name == "qi_mat":
            return [[zeros(s[j], s[j]) for j in range(len(s) - 1)] for s in sizes]
        if name in ("q_mm", "inv_h_mm"):
            return zeros(c, c)
        transposed = name == "inv_matr"
        out = []
        for i in range(len(sizes)):
            e = sizes[i][-1]
            col = [[zeros(e, s[j + 1]) if transposed else zeros(s[j + 1], e) for j in range(len(s) - 1)]
                   for s in sizes]
            col.append(zeros(e, c) if transposed else zeros(c, e))
            out.append(col)
        return out

    def __getattr__(self, name):
        # every work array made when first read (not while an unpickled copy has no layout yet)
        if name in _DENSE + _BLOCKS and "_sizes" in self.__dict__:
            value = np.zeros((self._nb, self._nb), complex) if name in _DENSE else self._blocks(name)
            setattr(self, name, value)
            return value
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def fit_dense(self, n):
        """Make gr, glesser and ggreater n x n (new zero arrays only when the size changes)."""
        n = int(n)
        if n < 0:
            raise ValueError("fit_dense: negative size")
        for name in _DENSE:
            current = self.__dict__.get(name)
            if current is None or current.shape != (n, n):
                setattr(self, name, np.zeros((n, n), complex))


class WS:
    """A named attribute holder: ``WS(name)`` keeps ``name``; any field may be assigned."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        fields = sorted(k for k in vars(self) if k != "name")
        return f"{type(self).__name__}({self.name!r}; {', '.join(fields) or 'no fields'})"


class Surround_WS(WS):
    """The work space of the electrode surroundings (``Surround_WS('Surrounding')``): the
    whole-grid and local arrays of its last gathers and scatters, assigned as fields by
    the methods that make them (``cap_array``, ``in_array``, ``local_cap_array``,
    ``uncap_array``, ``local_uncap_array``, ``rhot_g``, ``vt_sG``)."""
