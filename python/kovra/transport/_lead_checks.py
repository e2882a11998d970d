"""Whether a model's device holds its leads as the leads' matrices say: the outermost
device layer of each lead is one of its principal layers, consecutive device layers of a
lead are coupled by its h01 and s01 in their orientation (refused otherwise), and the
device reaches each lead's layers through the orbitals the lead's own coupling reaches
(one UserWarning per lead where it does not: a layer listed in another order, a coupling
given inward, leads in each other's place). `check_lead_layers` runs them all on a
`TBModel` whose leads and layout are read."""
from collections import Counter

import numpy as np

from kovra.transport._checked_parts import found_once
from kovra.transport._texts import _listing


def _deviation(a, ref):
    return np.abs(a - ref).max(initial=0.0)


def _block_tol(ref):
    return 1e-8 * max(1.0, np.abs(ref).max(initial=0.0))


def _row_keys(h_rows, s_rows, tol_h, tol_s):
    """One hashable key per row of a coupling (h_rows [nspins, npk, r, m], s_rows [npk,
    r, m]): the row over every spin and k-point, H in units of tol_h and S of tol_s,
    rounded, so that rows equal within rounding share a key (`_entry_keys`)."""
    return _entry_keys(h_rows.shape[2], *_entries_of(h_rows, s_rows), tol_h, tol_s)


def _entries_of(h_rows, s_rows):
    """The rows of h_rows [nspins, npk, r, m] and s_rows [npk, r, m] as their entries that
    are not zero: per matrix (row, column over spins, k-points and orbitals, value), and
    the number of those columns."""
    out = []
    for b, axis in ((h_rows, 2), (s_rows, 1)):
        flat = np.moveaxis(b, axis, 0).reshape(b.shape[axis], b.size // max(b.shape[axis], 1))
        row, col = np.nonzero(flat)
        out += [(row, col, flat[row, col]), flat.shape[1]]
    return out


def _entry_keys(r, h, width_h, s, width_s, tol_h, tol_s):
    """`_row_keys` of r rows given by their entries (`_entries_of`): each row's H in units
    of tol_h and S in units of tol_s, rounded, its real parts and then its imaginary ones
    side by side; the key is the places and values of those that do not round to zero."""
    rows, cols, q = [], [], []
    for (row, col, value), tol, offset, width in ((h, tol_h, 0, width_h), (s, tol_s, 2 * width_h, width_s)):
        f = value / tol
        for part, shift in ((f.real, offset), (f.imag, offset + width)):
            k = np.rint(part).astype(np.int64)
            keep = k != 0
            rows.append(row[keep])
            cols.append(col[keep] + shift)
            q.append(k[keep])
    row, col, q = (np.concatenate(x) for x in (rows, cols, q))
    order = np.lexsort((col, row))
    words = np.empty((order.size, 2), np.int64)
    words[:, 0], words[:, 1] = col[order], q[order]
    ends = np.searchsorted(row[order], np.arange(r + 1)) * 16
    data = words.tobytes()
    return [data[a:b] for a, b in zip(ends[:-1], ends[1:])]


def _lead_rows(h01, s01, tol_h, tol_s):
    """The rows of a lead's coupling that are not zero, counted by key (`_row_keys`)."""
    rows = np.flatnonzero((np.abs(h01) > tol_h).any(axis=(0, 1, 3)) | (np.abs(s01) > tol_s).any(axis=(0, 2)))
    return Counter(_row_keys(h01[..., rows, :], s01[:, rows, :], tol_h, tol_s))


def _blocks(lead):
    return lead.h00, lead.s00, lead.h01, lead.s01


class _LeadFacts:
    """What the checks read of a lead's blocks alone (`_facts`): the tolerances of its
    couplings, the orbitals its coupling reaches from the layer inward (``inward``), and
    per block of a spin and k-point its tolerance and how many of its entries lie above it."""

    def __init__(self, lead):
        self.tol_h, self.tol_s = _block_tol(lead.h01), _block_tol(lead.s01)
        self.inward = ((np.abs(lead.h01) > self.tol_h).any(axis=(0, 1, 2))
                       | (np.abs(lead.s01) > self.tol_s).any(axis=(0, 1)))
        self.above = {}
        for name, a in zip(("h00", "s00", "h01", "s01"), _blocks(lead)):
            for at in np.ndindex(a.shape[:-2]):
                size = np.abs(a[at])
                tol = 1e-8 * max(1.0, size.max(initial=0.0))  # (_block_tol)
                self.above[name, at] = (tol, int(np.count_nonzero(size > tol)))


def _facts(lead):
    return found_once("lead facts", _blocks(lead), lambda: _LeadFacts(lead))


def _coupling_rows(lead, outward):
    """`_lead_rows` of the lead's h01 and s01 (`outward`: of their adjoints), once per lead."""
    def make():
        facts = _facts(lead)
        h01, s01 = lead.h01, lead.s01
        if outward:
            h01, s01 = np.swapaxes(h01.conj(), -1, -2), np.swapaxes(s01.conj(), -1, -2)
        return _lead_rows(h01, s01, facts.tol_h, facts.tol_s)

    return found_once("lead rows outward" if outward else "lead rows inward", _blocks(lead), make)


def _holds(rows, wanted):
    """Whether the counted rows hold every wanted row as often as it is wanted."""
    return bool(wanted) and all(rows[k] >= n for k, n in wanted.items())


def _onsite_mismatch(i, name, dev, ref, layers):
    """The text of a lead whose outermost device layer is not its principal layer: where
    the blocks differ most, and what to do."""
    worst = np.unravel_index(np.argmax(np.abs(dev - ref)), dev.shape)
    p, q = worst[-2], worst[-1]
    outer = layers[-1]
    where = "" if dev.shape[:-2] in ((), (1,), (1, 1)) else (
        f", spin {worst[0]}, k-point {worst[1]}" if name == "H" else f", k-point {worst[0]}")
    lead_name = "h00" if name == "H" else "s00"
    same = np.allclose(np.sort(np.diagonal(dev, axis1=-2, axis2=-1), axis=-1),
                       np.sort(np.diagonal(ref, axis1=-2, axis2=-1), axis=-1), rtol=0, atol=_block_tol(ref))
    hint = (" Its diagonal holds the lead's values in another order: its orbitals are most likely listed in "
            "another order than h00 and s00 hold them." if same else "")
    at = (f"orbital {outer[p]} of the device (position {p} of the layer{where}, on site" if p == q else
          f"orbitals {outer[p]} and {outer[q]} of the device (positions {p} and {q} of the layer{where}")
    return (f"lead {i}: the {name} block of the outermost device layer (ll_index[{i}][{len(layers) - 1}] = "
            f"{_listing(outer)}) differs from the lead's on-site block {lead_name} by "
            f"{np.abs(dev - ref)[worst]:.3g}, most at {at}: {dev[worst]:.6g} there, {ref[worst]:.6g} in "
            f"{lead_name}).{hint} The "
            f"outermost device layer of a lead is one principal layer of it, the one the lead goes on from: list "
            f"there the orbitals of such a layer in the order of h00 and s00, or give the lead the blocks of the "
            f"layer the device holds (README: \"Layers and lead orientation\")")


def check_lead_layers(model):
    """The checks of the leads' device layers, in order; warnings point at the caller of
    the model's constructor."""
    if not isinstance(model._h_blocks, np.ndarray) and not isinstance(model._s_blocks, np.ndarray):
        verified = [_quick_layers(model, i, layers, lead) for i, (layers, lead) in
                    enumerate(zip(model.ll_index, model.leads))]
        if all(v is not None for v in verified):
            verified = [v if isinstance(v, tuple) else (v, None) for v in verified]
            # (every lead's layers pass, and none gives the layer order's warning)
            _warn_same_orientation(model, [v for v, _ in verified])
            for i, (layers, lead) in enumerate(zip(model.ll_index, model.leads)):
                _warn_lead_copies(model, i, layers, lead, verified[i][1])
            return
    verified = []
    for i, (layers, lead) in enumerate(zip(model.ll_index, model.leads)):
        for j, idx in enumerate(layers[1:], start=1):
            if idx.size != lead.size:
                raise ValueError(f"lead {i}: device layer {j} holds {idx.size} orbitals, "
                                 f"the lead's principal layer {lead.size}")
        for name, dev, ref in (("H", _block(model._h_blocks, layers[-1], layers[-1]), lead.h00),
                               ("S", _block(model._s_blocks, layers[-1], layers[-1]), lead.s00)):
            if _deviation(dev, ref) > _block_tol(ref):
                raise ValueError(_onsite_mismatch(i, name, dev, ref, layers))
        verified.append(_check_orientation(model, i, layers, lead))
    _warn_same_orientation(model, verified)
    for i, (layers, lead) in enumerate(zip(model.ll_index, model.leads)):
        if not _warn_layer_order(model, i, layers, lead):
            _warn_lead_copies(model, i, layers, lead)


def _warn_layer_order(model, i, layers, lead):
    """One warning when the central region (or a device layer) couples into the next
    device layer of lead i through orbitals through which no layer of the lead is
    coupled from the layer inward (the columns of h01 and s01 that are not zero),
    reaching no more orbitals than those: a layer's orbitals listed in another order
    than the lead's matrices hold them, or an h01 of the other orientation. The
    self-energy then sits on orbitals the device does not reach as the lead would,
    and T is that of another device."""
    tol_h, tol_s = _block_tol(lead.h01), _block_tol(lead.s01)
    inward = (np.abs(lead.h01) > tol_h).any(axis=(0, 1, 2)) | (np.abs(lead.s01) > tol_s).any(axis=(0, 1))
    found = []
    for j in range(1, len(layers)):
        inner, outer = layers[j - 1], layers[j]
        reached = ((np.abs(_block(model._h_blocks, inner, outer)) > tol_h).any(axis=(0, 1, 2))
                   | (np.abs(_block(model._s_blocks, inner, outer)) > tol_s).any(axis=(0, 1)))
        stray = np.flatnonzero(reached & ~inward)
        # Reaching more orbitals than the lead's coupling does is no order of them:
        # such a device couples so by design (a molecule bonded to every plane).
        if stray.size and np.count_nonzero(reached) <= np.count_nonzero(inward):
            found.append((j, stray))
    if not found:
        return False
    import warnings

    where = "; ".join(
        f"{'the central region' if j == 1 else f'layer {j - 1}'} couples to orbital(s) "
        f"{layers[j][stray].tolist()} of layer {j} (position(s) {stray.tolist()} in ll_index[{i}][{j}] = "
        f"{layers[j].tolist()})" for j, stray in found)
    warnings.warn(
        f"lead {i}: {where}, but a layer of the lead is coupled from the layer inward only through "
        f"position(s) {np.flatnonzero(inward).tolist()} (the columns of h01 and s01 that are not zero). Where "
        f"the layer's orbitals are listed in another order than the lead's h00 and h01 hold them (or h01 points "
        f"inward), list each layer's orbitals in the order of the lead's h00 and h01, the central region "
        f"coupling to layer 1 as the lead's own next layer inward would (README: \"Layers and lead "
        f"orientation\"): as given, that is another device. A molecule bonded there by design (side-coupled "
        f"to the lead's end cell) is computed as given, and nothing needs doing",
        UserWarning, stacklevel=4)
    return True


def _warn_lead_copies(model, i, layers, lead, near=None):
    """One warning when the device orbitals coupled to lead i's outermost device
    layer show, by their coupling to it, that the layer is not where the lead's
    orientation puts it. Each such orbital's row of the coupling (over spins and
    k-points, H and S) is compared with the rows of h01 (a copy of the lead's layer
    inward of it couples so) and of h01^H (a copy outward of it): rows of both, the
    outward ones on orbitals that reach no other lead without passing the layer,
    mean a layer coupled on both sides (the lead's real end left beyond it); rows of
    h01^H alone, where they differ from h01's, a layer listed in another order or an
    h01 given inward. Neither is said of a device whose contact matches neither.
    `near`: (the inner orbitals with a stored entry in the outer layer's rows, and the
    entries of the blocks bh and bs below, `_entries_of`), where they were read already."""
    outer, inner = layers[-1], layers[-2]
    facts = _facts(lead)
    tol_h, tol_s = facts.tol_h, facts.tol_s
    # H and S are Hermitian: the few rows of the outer layer name the inner orbitals
    # coupled to it, in time of their nonzeros, and give their block.
    if near is None:
        inner = inner[_touches(model, outer, inner)]
        bh, bs = (np.swapaxes(_block(x, outer, inner).conj(), -1, -2) for x in (model._h_blocks, model._s_blocks))
        near = inner, *_entries_of(bh, bs)
    inner, h, width_h, s, width_s = near
    big = np.zeros(inner.size, bool)
    for (row, _, value), tol in ((h, tol_h), (s, tol_s)):
        big[row[np.abs(value) > tol]] = True
    coupled = np.flatnonzero(big)
    if not coupled.size:
        return
    rank = np.cumsum(big) - 1
    h, s = ((rank[row[big[row]]], col[big[row]], value[big[row]]) for row, col, value in (h, s))
    keys = _entry_keys(coupled.size, h, width_h, s, width_s, tol_h, tol_s)
    rows = Counter(keys)
    outward = _coupling_rows(lead, True)
    if not _holds(rows, outward):
        return  # (either text needs the rows of h01^H)
    inward = _coupling_rows(lead, False)
    side = "the central region" if len(layers) == 2 else f"layer {len(layers) - 2}"
    text = None
    if _holds(rows, inward + outward):
        anchored = _reaches_other_leads(model, i, inner[coupled], tol_h, tol_s)
        beyond = Counter(k for k, a in zip(keys, anchored) if not a)
        within = Counter(k for k, a in zip(keys, anchored) if a)
        if _holds(beyond, outward) and _holds(within, inward):
            text = (f"orbital(s) {_listing(inner[coupled][~anchored])} of {side} couple to lead {i}'s outermost "
                    f"device layer (ll_index[{i}][{len(layers) - 1}]) as the lead's next layer outward would, "
                    f"and reach no other lead but through it, while orbital(s) "
                    f"{_listing(inner[coupled][anchored])} couple to it as the layer inward of it does: that "
                    f"layer is coupled to the device on both sides, so it is not the lead's outermost (a layer of "
                    f"the lead, most likely its real end, is left beyond it in the device). Make the layer "
                    f"beyond it the outermost device layer of lead {i} (the lead goes on from there alone), "
                    f"the layer now outermost one further in")
    if text is None and inward != outward and _holds(rows, outward) and not _holds(rows, inward):
        text = (f"orbital(s) {_listing(inner[coupled])} of {side} couple to lead {i}'s outermost device layer "
                f"(ll_index[{i}][{len(layers) - 1}]) as the lead's next layer outward would (with the rows of "
                f"h01^H, not those of h01): the layer's orbitals are most likely listed in another order than "
                f"the lead's h00 and h01 hold them, or the lead's h01 points inward. Each lead's h01 has the rows "
                f"of a layer and the columns of the next one outward (lead 0 towards -z, lead 1 towards +z), so "
                f"two leads of one material have adjoint couplings, and leads listed in each other's place both "
                f"get the other orientation (README: \"Layers and lead orientation\")")
    if text is not None:
        import warnings

        warnings.warn(f"lead {i}: {text}; as given, the transmission is that of another device, without any "
                      f"error", UserWarning, stacklevel=4)


def _touches(model, rows, cols):
    """Which of `cols` hold a stored entry of H or S in `rows` (a superset of those
    coupled to them: what the nonzeros or the dense blocks of those rows show)."""
    hit = np.zeros(model.nb, bool)
    for blocks in (model._h_blocks, model._s_blocks):
        if isinstance(blocks, np.ndarray):
            hit |= (blocks[..., rows, :] != 0).any(axis=tuple(range(blocks.ndim - 2)) + (blocks.ndim - 2,))
            continue
        for m in ([x for row in blocks for x in row] if isinstance(blocks[0], list) else blocks):
            hit[m[rows].indices] = True
    return hit[cols]


def _reaches_other_leads(model, i, start, tol_h, tol_s):
    """For each orbital of `start`: whether it is connected, by couplings in H or S that
    do not pass lead i's outermost device layer, to the outermost layer of another
    lead (components of the device's pattern without that layer, in time of its
    nonzeros)."""
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components

    def pattern(blocks, tol):
        if isinstance(blocks, np.ndarray):
            return sp.csr_array((np.abs(blocks) > tol).any(axis=tuple(range(blocks.ndim - 2))))
        flat = [m for row in blocks for m in row] if isinstance(blocks[0], list) else list(blocks)
        out = sp.csr_array((model.nb, model.nb), dtype=bool)
        for m in flat:
            out = out + sp.csr_array((np.abs(m.data) > tol, m.indices, m.indptr), shape=m.shape)
        return out

    keep = np.ones(model.nb, bool)
    keep[model.ll_index[i][-1]] = False
    graph = (pattern(model._h_blocks, tol_h) + pattern(model._s_blocks, tol_s))[keep][:, keep]
    labels = np.full(model.nb, -1)
    labels[keep] = connected_components(graph, directed=False)[1]
    others = np.concatenate([layers[-1] for j, layers in enumerate(model.ll_index) if j != i] or [[]]).astype(int)
    return np.isin(labels[start], labels[others])


def _warn_same_orientation(model, verified):
    """One warning for the leads that have equal h00, s00 and equal couplings h01, s01
    that are neither symmetric nor Hermitian, where the device shows neither's
    orientation: two leads of one material have adjoint couplings (each points
    outward), so one of them was most likely given the other one's. (A coupling equal
    to its adjoint points both ways, and a 1 x 1 one gives either orientation the same
    self-energy; symmetric couplings are left alone.)"""
    pairs = []
    for a in range(len(model.leads)):
        for b in range(a + 1, len(model.leads)):
            la, lb = model.leads[a], model.leads[b]
            if (verified[a] and verified[b]) or la.size != lb.size:
                continue
            if found_once("adjoint couplings", _blocks(la) + _blocks(lb), lambda: _adjoint_couplings(la, lb)):
                pairs.append((a, b))
    if pairs:
        import warnings

        text = ", ".join(f"leads {a} and {b}" for a, b in pairs)
        warnings.warn(
            f"{text} have the same h00 and the same h01, and h01 is not symmetric: each lead's h01 couples "
            f"its layer to the next layer outward (lead 0: towards -z, lead 1: towards +z), so two leads of "
            f"one material have transposed couplings (h01 of lead 0 = h01^H of lead 1); check that one "
            f"lead was not given the other one's h01 (a wrong transmission without any error otherwise)",
            UserWarning, stacklevel=4)


def _adjoint_couplings(la, lb):
    """Whether leads la and lb have equal blocks and a coupling (h01 or s01) that is neither
    symmetric nor Hermitian."""
    if not all(_deviation(getattr(la, x), getattr(lb, x)) <= _block_tol(getattr(la, x))
               for x in ("h00", "s00", "h01", "s01")):
        return False
    return any(_deviation(x, np.swapaxes(x, -1, -2)) > _block_tol(x)
               and _deviation(x, np.swapaxes(x.conj(), -1, -2)) > _block_tol(x) for x in (la.h01, la.s01))


def _block(a, rows, cols):
    """a[..., rows, cols] of a dense array, or of the nonzeros ([nspins][npk] or [npk]
    lists of CSR matrices) as the same dense array, in time of the rows' nonzeros."""
    if isinstance(a, np.ndarray):
        return a[..., rows[:, None], cols[None, :]]
    if isinstance(a[0], list):
        return np.array([[m[rows][:, cols].toarray() for m in row] for row in a])
    return np.array([m[rows][:, cols].toarray() for m in a])


def _is_lead_layer(model, idx, lead):
    return (_deviation(_block(model._h_blocks, idx, idx), lead.h00) <= _block_tol(lead.h00)
            and _deviation(_block(model._s_blocks, idx, idx), lead.s00) <= _block_tol(lead.s00))


def _check_orientation(model, i, layers, lead):
    """Where two consecutive device layers are layers of lead i, the device's block
    between them (rows the inner one) must be the lead's h01 and s01. Returns whether
    the device showed the orientation."""
    checked = False
    for j in range(1, len(layers) - 1):
        inner, outer = layers[j], layers[j + 1]
        if not (_is_lead_layer(model, inner, lead) and _is_lead_layer(model, outer, lead)):
            continue
        for name, dev, ref in (("h01", _block(model._h_blocks, inner, outer), lead.h01),
                               ("s01", _block(model._s_blocks, inner, outer), lead.s01)):
            dev_ = _deviation(dev, ref)
            if dev_ <= _block_tol(ref):
                continue
            if _deviation(dev, np.swapaxes(ref.conj(), -1, -2)) <= _block_tol(ref):
                raise ValueError(
                    f"lead {i}: the device's block from layer {j} to layer {j + 1} is the lead's {name} "
                    f"conjugate-transposed: the coupling looks transposed ({name} has the rows of one "
                    f"principal layer and the columns of the next one outward, for every lead)")
            raise ValueError(f"lead {i}: the device's block from layer {j} to layer {j + 1} differs from "
                             f"the lead's {name} by {dev_:.3g}: are both layers' orbitals listed in the order "
                             f"of the lead's h00 and h01 (ll_index[{i}][{j}] = {inner.tolist()}, "
                             f"ll_index[{i}][{j + 1}] = {outer.tolist()})?")
        checked = True
    return checked


class _LayerScan:
    """Where the entries of a CSR pattern (``indptr``, ``indices`` over `nb` orbitals) lie
    among a lead's layers (`layers`, the central region first; `m` orbitals a layer):
    found once per pattern and layout (`_scan`), read with each model's values.

    ``steps[0]`` the entries of a layer with itself, ``steps[1]`` those from the layer
    inward of it (layers 1 on: the central region's coupling is no block of the lead's):
    each (places in the data, the layer, key pos_row * m + pos_col). ``inner``: the
    couplings from each layer to the next one outward (the central region's too): (places,
    the outer layer, the outer position). ``back``: the outer layer's entries in the
    layer inward of it: (places, inner position, outer position)."""

    def __init__(self, indptr, indices, nb, layers, m):
        n = len(layers)
        layer_of = np.full(nb, -1, np.int64)
        position = np.zeros(nb, np.int64)
        for j, idx in enumerate(layers):
            layer_of[idx] = j
            position[idx] = np.arange(idx.size)
        rows = np.concatenate(layers)
        start, stop = indptr[rows], indptr[rows + 1]
        counts = stop - start
        at = np.repeat(start - np.cumsum(counts) + counts, counts) + np.arange(counts.sum())
        r, c = np.repeat(rows, counts), indices[at]
        keep = layer_of[c] >= 0
        at, r, c = at[keep], r[keep], c[keep]
        lr, lc = layer_of[r], layer_of[c]
        key = position[r] * m + position[c]
        self.steps = []
        for step in (0, 1):
            sel = (lr == lc - step) & (lr >= 1)
            self.steps.append((at[sel], lc[sel], key[sel]))
        sel = (lr == lc - 1) & (lc >= 1)
        self.inner = (at[sel], lc[sel], key[sel] % m)
        sel = (lr == n - 1) & (lc == n - 2)
        self.back = (at[sel], key[sel] % m, key[sel] // m)


def _scan(mat, nb, layers, m):
    return found_once("layer scan", [mat.indptr, mat.indices] + list(layers),
                 lambda: _LayerScan(mat.indptr, mat.indices, nb, layers, m))


def _quick_layers(model, i, layers, lead):
    """The checks of lead i's device layers on the nonzeros of a sparse model, in time of
    those of its layers' rows: (whether two consecutive layers of the lead showed its
    orientation, as `_check_orientation`; what `_warn_lead_copies` reads of the layers),
    or None where a check fails or the layer order's warning is due (the checks above
    then run as they are, raising or warning as they do)."""
    m = lead.size
    n = len(layers)
    if any(idx.size != m for idx in layers[1:]):
        return None
    facts = _facts(lead)

    def off(data, scan, ref, name, at, step):
        """Per layer j, whether its block (j - step, j) differs from ref by more than the
        checks allow: an entry off the reference's, or a reference entry it lacks (for
        j - step >= 1: the central region's coupling is no block of the lead's)."""
        places, j, key = scan.steps[step]
        tol, above = facts.above[name, at]
        flat = ref.reshape(-1)[key]
        bad = np.zeros(n, bool)
        bad[j[np.abs(data[places] - flat) > tol]] = True
        if above:
            # (each entry of a block once: the layer holds every reference entry above
            # the tolerance when it holds as many of them)
            held = np.bincount(j[np.abs(flat) > tol], minlength=n)
            bad[1 + step:] |= held[1 + step:] != above
        return bad

    lead_layer = np.ones(n, bool)
    coupling_off = np.zeros(n, bool)
    reached = np.zeros((n, m), bool)
    mats = [(mat, "h", (sp, k), facts.tol_h) for sp, row in enumerate(model._h_nz) for k, mat in enumerate(row)]
    mats += [(mat, "s", (k,), facts.tol_s) for k, mat in enumerate(model._s_nz)]
    # the outer layer's entries in the layer inward of it: (index of the matrix, inner
    # position, outer position, value)
    back = []
    for number, (mat, kind, at, tol) in enumerate(mats):
        scan = _scan(mat, model.nb, layers, m)
        data = mat.data
        x00, x01 = getattr(lead, kind + "00")[at], getattr(lead, kind + "01")[at]
        lead_layer &= ~off(data, scan, x00, kind + "00", at, 0)
        coupling_off |= off(data, scan, x01, kind + "01", at, 1)
        places, outer, col = scan.inner
        hit = np.abs(data[places]) > tol
        reached[outer[hit], col[hit]] = True
        if n > 2:
            places, inner, outer = scan.back
            back.append((number, inner, outer, data[places]))
    if not lead_layer[-1]:
        return None
    verified = False
    for j in range(1, n - 1):
        if lead_layer[j] and lead_layer[j + 1]:
            if coupling_off[j + 1]:
                return None
            verified = True
    inward = facts.inward
    stray = (reached & ~inward).any(axis=1)
    if np.any(stray[1:] & (np.count_nonzero(reached, axis=1)[1:] <= np.count_nonzero(inward))):
        return None
    if n == 2:  # (the layer inward of the outer one is the central region: read as it is)
        return verified, None
    # the entries of bh[s, k] and bs[k], the conjugate transposes of the outer layer's rows
    # over the inner positions that hold a stored entry there (`_warn_lead_copies`)
    touched = np.unique(np.concatenate([inner for _, inner, _, _ in back]))
    rank = np.zeros(m, np.int64)
    rank[touched] = np.arange(touched.size)
    nspins, npk = len(model._h_nz), len(model._h_nz[0])
    entries = []
    for part in (back[:nspins * npk], back[nspins * npk:]):
        # (columns over spins and k-points, then orbitals: the matrix's number counts them)
        first = part[0][0]
        entries += [tuple(np.concatenate(x) for x in zip(*[(rank[inner], (number - first) * m + outer, np.conj(v))
                                                          for number, inner, outer, v in part])),
                    len(part) * m]
    return verified, (layers[-2][touched], *entries)
