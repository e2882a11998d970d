// Layers inside a large, sparse central block (core/central_layers.hpp): the choice made
// once per layout by the container (with its methods find_central_layers and
// _central_layers_of_pattern), the work matrix's central block formed on its layers'
// pattern, and the reading and writing of that pattern.
#include "central.hpp"

#include "held_plans.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kovra::lb {

namespace {
// Counts every note_refill call whatever array it names, and refill_count hands it out.
// form_central does not look at it but at the narrower formed_refills below.
long refills = 0;
// The arrays of every work matrix's formed central block and their refills: only those
// can write outside its pattern (another matrix's refill leaves them as they are).
std::unordered_set<const void*> formed_arrays;
// form_central stores this count in a matrix's `_central_array` mark and compares it at the next
// call. The count is shared by all work matrices, so one refill of a formed array makes each of
// them take fresh arrays at its next forming.
long formed_refills = 0;
// What an entry point vouches for holds in its own thread alone: a solve in another
// thread meanwhile (the sweeps release the GIL) checks its matrix's entries and gathers
// its blocks as ever, and entry points in two threads that end crosswise cannot leave
// the word given (each restores what its own thread had).
thread_local bool trusted = false;

/// What form_central wrote: the data of the arrays and the blocks themselves.
struct FormedCentral {
    // Addresses kept for comparison only: take_formed matches them against the arrays an entry
    // point was given, and nothing here reads through them.
    const void* mol = nullptr;
    std::vector<const void*> up, down;
    // The level blocks of zS - H as form_blocks made them, so that a sweep can take them over
    // instead of gathering them again from the arrays.
    CentralBlocks<cdouble> blocks;
};
// A hand-over in two steps within one thread: form_central leaves its result in `pending`, the
// next TrustedCentral moves it to `active`, and take_formed empties `active`. Blocks formed
// outside a TrustedCentral scope are therefore not given out until one opens.
thread_local std::optional<FormedCentral> pending, active;
}  // namespace

// `data` has to be the address of the array's first element, as form_central enters it in
// formed_arrays; a pointer into the middle of an array would count as a refill of some other
// array.
void note_refill(const void* data) {
    ++refills;
    if (formed_arrays.count(data)) ++formed_refills;
}

long refill_count() { return refills; }

// Saves the thread's earlier word so that scopes can nest. A moved-from optional still holds a
// (hollow) value, hence the explicit reset of `pending`; without it the next scope would take over
// emptied blocks. When nothing is pending, `active` becomes empty too.
TrustedCentral::TrustedCentral() : before_(trusted) {
    trusted = true;
    active = std::move(pending);
    pending.reset();
}
// Blocks that nobody took end with the scope, so a later solve cannot pick up those of an earlier
// energy. The end of an inner scope also clears what an outer one had left, and take_formed then
// returns nothing.
TrustedCentral::~TrustedCentral() {
    trusted = before_;
    active.reset();
}

// Gives the formed blocks once, and only when the central array and both first couplings of every
// lead are the very arrays that form_central wrote, compared by address. An empty result tells the
// caller to gather the blocks from the arrays itself.
std::optional<CentralBlocks<cdouble>> take_formed(const LayeredRefs& r) {
    if (!active || !trusted) return std::nullopt;
    const FormedCentral& f = *active;
    // The number of leads is compared before the loop, so that f.up[i] stays in range; f.down is
    // filled in step with f.up and has the same length.
    bool same = r.mol_arr.data() == f.mol && f.up.size() == r.layers.size();
    for (std::size_t i = 0; same && i < r.layers.size(); ++i)
        same = r.upc_arr[i][0].data() == f.up[i] && r.dwnc_arr[i][0].data() == f.down[i];
    if (!same) return std::nullopt;
    // The move hollows out the stored blocks, so `active` is reset right after; a second call in
    // the same scope gets nothing rather than empty blocks.
    std::optional<CentralBlocks<cdouble>> out(std::move(active->blocks));
    active.reset();
    return out;
}

// Drops both steps of the hand-over, in the calling thread only, since both are thread-local.
void discard_formed() {
    pending.reset();
    active.reset();
}

// Without the mark, the next form_central allocates zeroed arrays instead of refilling the old
// ones on the pattern. The key is looked for first because deleting a missing key would set a
// Python KeyError; an object without a `__dict__` is left alone.
void forget_central_arrays(py::handle self) {
    py::object d = py::getattr(self, "__dict__", py::none());
    if (!d.is_none() && py::cast<py::dict>(d).contains("_central_array")) PyDict_DelItemString(d.ptr(), "_central_array");
}

// Views the array in place when its type is T and its strides are whole, non-negative multiples of
// an element, and otherwise views a converted copy. The map starts empty and is rebuilt by
// placement new, since assigning to an Eigen map would copy entries instead of pointing it
// elsewhere.
template <class T>
CentralSource<T>::CentralSource(const py::array& a) : map_(nullptr, 0, 0, Stride(0, 0)) {
    const Index item = static_cast<Index>(sizeof(T));
    const bool direct = a.dtype().equal(py::dtype::of<T>()) && a.strides(0) >= 0 && a.strides(1) >= 0 &&
                        a.strides(0) % item == 0 && a.strides(1) % item == 0;
    if (direct) {
        // Stride takes the step between columns first, then the step between rows. A row-ordered
        // complex 100 x 100 array has byte strides (1600, 16) with 16-byte elements, which gives
        // Stride(1, 100); a column-ordered one gives Stride(100, 1).
        new (&map_) StridedMap<T>(static_cast<const T*>(a.data()), a.shape(0), a.shape(1),
                                  Stride(a.strides(1) / item, a.strides(0) / item));
    } else {
        // The copy is a member, so the memory under the map lives as long as this object; a map
        // taken from it must not be used after the object is gone.
        copy_ = load<T>(a, "mol_h.mat");
        new (&map_) StridedMap<T>(copy_.data(), copy_.rows(), copy_.cols(), Stride(copy_.rows(), 1));
    }
}

// Writes m(r, c) to a[rows[r], cols[c]] and leaves every other entry as it is, which is what lets
// form_central refill an array on the pattern alone. Indices are not checked here in the direct
// branch.
template <class T>
void write_at(const MatrixX<T>& m, py::array& a, const IndexVec& rows, const IndexVec& cols) {
    const Index item = static_cast<Index>(sizeof(T));
    // Entries can be stored directly only when the target has type T and steps by whole elements;
    // any other target goes through the cast and scatter below.
    if (a.dtype().equal(py::dtype::of<T>()) && a.strides(0) % item == 0 && a.strides(1) % item == 0) {
        T* base = static_cast<T*>(a.mutable_data());
        const Index sr = a.strides(0) / item, sc = a.strides(1) / item;
        const Index nr = m.rows();
        // Sorted rows whose ends differ by nr - 1 are consecutive provided none repeats: 4, 5, 6
        // gives 6 - 4 = 2 = 3 - 1. Levels from central_levels_of meet that condition, as it
        // refuses an index given twice. The test nr > 0 comes first because front and back need a
        // non-empty list.
        const bool run = nr > 0 && sr == 1 && rows.back() - rows.front() == nr - 1 &&
                         std::is_sorted(rows.begin(), rows.end());
        for (Index c = 0; c < m.cols(); ++c) {
            T* col = base + cols[c] * sc;
            if (run)
                std::copy(m.data() + c * nr, m.data() + (c + 1) * nr, col + rows.front());
            else
                for (Index r = 0; r < nr; ++r) col[rows[r] * sr] = m(r, c);
        }
        return;
    }
    // The slower way: the block becomes an array, is cast to the target's type and is then
    // scattered to the same rows and columns.
    py::array block = fresh(m);
    scatter(cast_like(block, a.dtype(), "block"), a, rows, cols);
}

// Each level with itself and its neighbours, which is 3L - 2 pairs (row level, column level) for L
// levels. Three levels give (0,0), (0,1), (1,0), (1,1), (1,2), (2,1), (2,2).
std::vector<CentralPair> central_pattern(const Levels& levels) {
    std::vector<CentralPair> out;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        out.push_back({k, k});
        if (k + 1 < levels.size()) {
            out.push_back({k, k + 1});
            out.push_back({k + 1, k});
        }
    }
    return out;
}

namespace {
// The levels of the layers list last read, with its central index array: the sweeps of
// an energy loop read the same ones at every energy. (Held references: released never,
// as a static object would be after the interpreter's end.)
PyObject* cached_layers = nullptr;
// Holding references also keeps the two addresses from being given to new objects, so comparing
// pointers is enough to recognise the same list and index array.
PyObject* cached_mol = nullptr;
Levels cached_levels;
}  // namespace

// Turns the layers from basis indices into positions within the central block: with mol_index 10,
// 11, 12, 13 a layer 12, 13 becomes 2, 3. No layers, None or fewer than two layers give an empty
// result; layers that do not divide the central region exactly raise ValueError.
std::optional<Levels> central_levels_of(py::handle self) {
    py::object d = py::getattr(self, "__dict__", py::none());
    if (d.is_none() || !d.contains("central_layers")) return std::nullopt;
    py::object layers = d["central_layers"];
    if (layers.is_none()) return std::nullopt;
    py::object mol_index = self.attr("mol_index");
    if (layers.ptr() == cached_layers && mol_index.ptr() == cached_mol) return cached_levels;
    const IndexVec mol = index_vector(mol_index, "mol_index");
    std::unordered_map<Index, Index> position;
    for (std::size_t p = 0; p < mol.size(); ++p) position.emplace(mol[p], static_cast<Index>(p));
    Levels levels;
    // Marked by position across all layers, so an orbital is refused both when it is repeated
    // within one layer and when it stands in two.
    std::vector<char> seen(mol.size(), 0);
    std::size_t count = 0;
    for (py::handle layer : layers) {
        std::vector<Eigen::Index> lv;
        for (Index x : index_vector(layer, "central_layers")) {
            auto it = position.find(x);
            if (it == position.end() || seen[static_cast<std::size_t>(it->second)])
                raise_value_error("central_layers: index " + std::to_string(x) +
                                  (it == position.end() ? " is not in the central region" : " is given twice"));
            seen[static_cast<std::size_t>(it->second)] = 1;
            lv.push_back(it->second);
        }
        count += lv.size();
        levels.push_back(std::move(lv));
    }
    // Since repeats and foreign indices have already raised, an equal count proves that every
    // orbital is in exactly one layer. Without this, an orbital left out would silently be missing
    // from the solve.
    if (count != mol.size())
        raise_value_error("central_layers: " + std::to_string(count) + " of the central region's " +
                          std::to_string(mol.size()) + " orbitals are placed in layers");
    // A single layer is the whole block, so there is nothing to sweep over and the caller is told
    // that there are no levels.
    if (levels.size() < 2) return std::nullopt;
    for (const auto& lv : levels)
        if (lv.empty()) raise_value_error("central_layers: an empty layer");
    // A list changed in place would not be seen: the cache keeps only lists of arrays
    // made by the container (a user's own list is read again each time).
    if (py::isinstance<py::list>(layers) && d.contains("_central_array")) {
        // The locals `layers` and `mol_index` still hold their own references, so dropping the
        // cached ones cannot free an object that is about to be cached again. Py_XDECREF accepts
        // the null pointers of the first call.
        Py_XDECREF(cached_layers);
        Py_XDECREF(cached_mol);
        cached_layers = layers.inc_ref().ptr();
        cached_mol = mol_index.inc_ref().ptr();
        cached_levels = levels;
    }
    return levels;
}

template <class T>
bool fits(const py::array& mol, const Levels& levels) {
    CentralSource<T> src(mol);
    return fits_levels<T>(src.map(), levels);
}

// Gives the levels to solve on, or nothing. The check of the entries reads the block in its own
// scalar type, so a real matrix is not converted to complex for it.
std::optional<Levels> levels_for(py::handle self, const LayeredRefs& r) {
    std::optional<Levels> levels = central_levels_of(self);
    // Inside a TrustedCentral scope of this thread the pass over the n x n entries is skipped: the
    // entry point vouches that they are zero outside the pattern.
    if (!levels || trusted) return levels;
    // Called on a matrix filled by anyone: the layers serve only a block that is zero
    // outside their pattern (else the dense route, which reads every entry).
    const bool ok = kind_of(r.mol_arr, "mol_h.mat") == Kind::Complex ? fits<cdouble>(r.mol_arr, *levels)
                                                                     : fits<double>(r.mol_arr, *levels);
    if (!ok) return std::nullopt;
    return levels;
}

// Copies a matrix held as a chain of levels back into one n x n array, writing on the pattern
// only; whatever the target holds elsewhere stays, so it should be zero there beforehand.
template <class T>
void write_central(const LayeredMatrix<T>& e, const Levels& levels, py::array& target) {
    const std::size_t L = levels.size();
    // level k is the central block (k = L-1) or position L-2-k of lead 0's chain
    for (const auto& [a, b] : central_pattern(levels)) {
        const MatrixX<T>* m;
        // The chain runs outwards from the last level. With L = 4, level 3 is e.mol, level 2 is
        // diag[0][0] and level 0 is diag[0][2]; the pair (3, 2) is upc[0][0] and the pair (2, 3)
        // is dwnc[0][0].
        if (a == b)
            m = a + 1 == L ? &e.mol : &e.diag[0][L - 2 - a];
        else if (a == b + 1)  // rows of the inner level: an up-coupling of the chain
            m = &e.upc[0][L - 2 - b];
        else
            m = &e.dwnc[0][L - 2 - a];
        write_at(*m, target, levels[a], levels[b]);
    }
}

// Row i of m lands in row rows[i] of an otherwise zero matrix of n rows: a 2-row m with rows 3, 4
// and n = 6 fills rows 3 and 4 only.
template <class T>
MatrixX<T> spread_rows(const MatrixX<T>& m, const std::vector<Eigen::Index>& rows, Index n) {
    MatrixX<T> out = MatrixX<T>::Zero(n, m.cols());
    out(rows, Eigen::all) = m;
    return out;
}

// The same for columns, used for the down-couplings, whose central side is their columns.
template <class T>
MatrixX<T> spread_cols(const MatrixX<T>& m, const std::vector<Eigen::Index>& cols, Index n) {
    MatrixX<T> out = MatrixX<T>::Zero(m.rows(), n);
    out(Eigen::all, cols) = m;
    return out;
}

// Undoes the layout in which the levels stand at the head of lead 0's chain, so that position 0 is
// again the lead's own first layer. With `spread`, the first couplings also regain their full
// central side of n orbitals, zero outside the level they touch.
template <class T>
void join_chains(LayeredMatrix<T>& e, const Levels& levels, Index n, bool spread) {
    const std::size_t L = levels.size();
    // Levels 0 to L-2 take up the first L - 1 entries of each of the three lists. They must go
    // before the spreading below, because only then does [0][0] mean the coupling of lead 0 itself
    // and not one between two levels.
    for (auto* list : {&e.diag, &e.upc, &e.dwnc})
        (*list)[0].erase((*list)[0].begin(), (*list)[0].begin() + static_cast<std::ptrdiff_t>(L - 1));
    for (std::size_t i = 0; spread && i < e.lead_num(); ++i) {
        // Lead 0 couples to the first level and every other lead to the last; form_blocks and
        // form_central rely on the same rule.
        const auto& lv = i == 0 ? levels[0] : levels[L - 1];
        e.upc[i][0] = spread_rows(e.upc[i][0], lv, n);
        e.dwnc[i][0] = spread_cols(e.dwnc[i][0], lv, n);
    }
}

// ---- the container's choice -------------------------------------------------------------

namespace {

/// The arrays the choice is read from: every S and H central block and the couplings
/// of the central region to each lead's first layer.
std::vector<py::array> source_arrays(py::handle hsd) {
    // The order of entries is a contract: choose and contacts_of find their way in this flat list
    // by counting in steps of per_matrix, so a change here has to be made there too.
    std::vector<py::array> out;
    auto add = [&](py::handle m) {
        out.push_back(block_array(m.attr("mol_h"), "mol_h.mat"));
        py::object u = m.attr("upc_h"), w = m.attr("dwnc_h");
        const long nlead = py::cast<long>(m.attr("lead_num"));
        for (long i = 0; i < nlead; ++i) {
            out.push_back(block_array(u[py::int_(i)][py::int_(0)], "upc_h.mat"));
            out.push_back(block_array(w[py::int_(i)][py::int_(0)], "dwnc_h.mat"));
        }
    };
    // A plain list in a slot of S or H is not a matrix and adds nothing; the same holds for the
    // entries of each spin below.
    for (py::handle m : hsd.attr("S"))
        if (!py::isinstance<py::list>(m)) add(m);
    for (py::handle spin : hsd.attr("H"))
        for (py::handle m : spin)
            if (!py::isinstance<py::list>(m)) add(m);
    return out;
}

using Adjacency = std::vector<std::vector<Eigen::Index>>;

/// The couplings of a central block a (n x n, read through its strides) into `adjacency`,
/// both ways (duplicates are removed by `finish`).
template <class T>
void add_couplings(const py::array& a, Adjacency& adjacency) {
    // Any nonzero entry counts, however small. Calls for several matrices add to the same lists,
    // so the result is the union of the couplings of all S and H.
    CentralSource<T> src(a);
    const auto& m = src.map();
    for (Index c = 0; c < m.cols(); ++c)
        for (Index r = 0; r < m.rows(); ++r)
            if (r != c && m(r, c) != T(0)) {
                // Both directions are entered even if only one of m(r, c) and m(c, r) is nonzero,
                // so the walk sees a symmetric graph.
                adjacency[static_cast<std::size_t>(r)].push_back(c);
                adjacency[static_cast<std::size_t>(c)].push_back(r);
            }
}

// Makes each neighbour list ascending and free of repeats. Repeats are the normal case: a pair
// that is nonzero in both triangles is entered twice in each list for every matrix that has it.
void finish(Adjacency& adjacency) {
    for (auto& list : adjacency) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

// Sets flags and clears none, so calls for several matrices gather the union of a lead's contacts.
// `by_rows` says which side of the coupling is the central one.
template <class T>
void active_rows(const py::array& a, bool by_rows, std::vector<char>& active) {
    CentralSource<T> src(a);
    const auto& m = src.map();
    for (Index c = 0; c < m.cols(); ++c)
        for (Index r = 0; r < m.rows(); ++r)
            if (m(r, c) != T(0)) active[static_cast<std::size_t>(by_rows ? r : c)] = 1;
}

bool is_complex(const py::array& a) { return kind_of(a, "block") == Kind::Complex; }

/// The arrays per matrix of `source_arrays`: its central block, then every lead's first
/// couplings (upc, dwnc).
std::size_t per_matrix(py::handle hsd) { return 1 + 2 * static_cast<std::size_t>(py::len(hsd.attr("ll_index"))); }

/// The orbitals of the central block (positions) each lead couples to, from the first
/// couplings among `arrays`; false when a coupling does not fit the central block.
bool contacts_of(py::handle hsd, const std::vector<py::array>& arrays, Index n, Adjacency& contacts) {
    const std::size_t nlead = static_cast<std::size_t>(py::len(hsd.attr("ll_index")));
    const std::size_t per = per_matrix(hsd);
    std::vector<std::vector<char>> contact(nlead, std::vector<char>(static_cast<std::size_t>(n), 0));
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        // With two leads there are 5 arrays per matrix: k = 5 gives j = 0, the second matrix's
        // central block, which is skipped; k = 8 gives j = 3, the upc of lead 1; k = 9 gives j =
        // 4, its dwnc.
        const std::size_t j = k % per;
        if (j == 0) continue;
        const py::array& a = arrays[k];
        const std::size_t lead = (j - 1) / 2;
        const bool up = (j - 1) % 2 == 0;  // upc: central rows; dwnc: central columns
        // The central side must be n long before its entries are read, since the flags have
        // exactly n places.
        if ((up ? a.shape(0) : a.shape(1)) != n) return false;
        is_complex(a) ? active_rows<cdouble>(a, up, contact[lead]) : active_rows<double>(a, up, contact[lead]);
    }
    // Turns the flags into ascending position lists without repeats, one per lead; a lead with no
    // nonzero coupling gets an empty list.
    contacts.assign(nlead, {});
    for (std::size_t i = 0; i < nlead; ++i)
        for (Index o = 0; o < n; ++o)
            if (contact[i][static_cast<std::size_t>(o)]) contacts[i].push_back(o);
    return true;
}

/// The layers (basis indices) of the levels of `adjacency`, or None when one dense block
/// is cheaper.
py::object layers_of(const IndexVec& mol, const Adjacency& adjacency, const Adjacency& contacts) {
    const Index n = static_cast<Index>(mol.size());
    Levels levels;
    {
        // The walk works on C++ vectors alone, so other Python threads may run meanwhile; the lock
        // is taken again before any Python object is made.
        py::gil_scoped_release nogil;
        levels = central_levels(adjacency, contacts);
    }
    if (!layering_pays(levels, n)) return py::none();
    py::list out;
    for (const auto& lv : levels) {
        py::array_t<int64_t> idx(static_cast<py::ssize_t>(lv.size()));
        auto v = idx.mutable_unchecked<1>();
        // The levels are positions, while `central_layers` is kept in basis indices, so each
        // position is looked up in `mol`. central_levels_of makes the opposite step when the list
        // is read back.
        for (std::size_t p = 0; p < lv.size(); ++p) v(static_cast<py::ssize_t>(p)) = mol[static_cast<std::size_t>(lv[p])];
        out.append(idx);
    }
    return out;
}

/// The levels of the container's central block, or none when one dense block is cheaper.
py::object choose(py::handle hsd, const std::vector<py::array>& arrays) {
    const IndexVec mol = index_vector(hsd.attr("ll_index")[py::int_(0)][py::int_(0)], "ll_index[0][0]");
    const Index n = static_cast<Index>(mol.size());
    // Below 64 orbitals, or with no S or H matrix held, the answer is None without reading an
    // entry.
    if (n < 64 || arrays.empty()) return py::none();
    const std::size_t per = per_matrix(hsd);
    Adjacency adjacency(static_cast<std::size_t>(n)), contacts;
    // Steps from one matrix's central block to the next, past the couplings in between. A block
    // that is not n x n ends the choice with None, because adjacency has exactly n lists to fill.
    for (std::size_t k = 0; k < arrays.size(); k += per) {
        const py::array& a = arrays[k];
        if (a.shape(0) != n || a.shape(1) != n) return py::none();
        is_complex(a) ? add_couplings<cdouble>(a, adjacency) : add_couplings<double>(a, adjacency);
    }
    finish(adjacency);
    if (!contacts_of(hsd, arrays, n, contacts)) return py::none();
    return layers_of(mol, adjacency, contacts);
}

// Compares layer by layer with the order inside each layer included. None on either side counts as
// different, so a None choice simply replaces what was held.
bool same_layers(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none() || py::len(a) != py::len(b)) return false;
    for (std::size_t k = 0; k < py::len(a); ++k)
        if (index_vector(a[py::int_(k)], "layers") != index_vector(b[py::int_(k)], "layers")) return false;
    return true;
}

// The one key for this choice in the container's plans. Both ways of choosing, from the entries
// and from a given pattern, store under it, so the later one replaces the earlier.
const PlanKey central_plan{"central layers", -1, -1};

py::list listed(const std::vector<py::array>& arrays) {
    py::list out;
    for (const auto& a : arrays) out.append(a);
    return out;
}

/// The choice kept as the container's own until its S or H change (the previous choice's
/// list when the layers are the same, so that what was formed on them stays valid).
py::object keep_choice(py::handle hsd, const std::vector<py::array>& arrays, py::object layers) {
    HeldPlan& held = held_plans(hsd)[central_plan];
    // Keeping the old list object matters, not just equal contents: form_central compares the list
    // by pointer before it refills its arrays, and central_levels_of recognises its cached levels
    // the same way.
    if (held.value && same_layers(held.value, layers)) layers = held.value;
    held.value = layers;
    held.made_from(listed(arrays));
    py::dict d = hsd.attr("__dict__");
    // Set on the container and on its work matrix G, because central_levels_of reads the
    // `__dict__` of whichever object it is given.
    d["central_layers"] = layers;
    hsd.attr("G").attr("__dict__")["central_layers"] = layers;
    return layers;
}

}  // namespace

py::object central_layers_of_container(py::handle hsd, bool again) {
    const IndexVec mol = index_vector(hsd.attr("ll_index")[py::int_(0)][py::int_(0)], "ll_index[0][0]");
    // A small central block is inverted densely whatever its structure, and keeps no plan.
    if (mol.size() < 64) return py::none();
    // The arrays are collected even when a choice is held, since they are what the held plan is
    // tested against; only their entries are left unread in that case.
    const std::vector<py::array> arrays = source_arrays(hsd);
    if (!again) {
        auto& plans = held_plans(hsd);
        auto found = plans.find(central_plan);
        if (found != plans.end() && found->second.holds(listed(arrays))) return found->second.value;
    }
    return keep_choice(hsd, arrays, choose(hsd, arrays));
}

namespace {

/// The couplings of a pattern (CSR indptr, indices over n orbitals) both ways, checked.
Adjacency adjacency_of_pattern(const IndexVec& indptr, const IndexVec& indices, Index n, const std::string& what) {
    // The size is tested first, and as n is not negative a passing indptr has at least one entry,
    // so front and back may be read.
    if (static_cast<Index>(indptr.size()) != n + 1 || indptr.front() != 0 ||
        indptr.back() != static_cast<Index>(indices.size()))
        raise_value_error(what + ": indptr of " + std::to_string(indptr.size()) + " entries for a central region of " +
                          std::to_string(n) + " orbitals and " + std::to_string(indices.size()) + " indices");
    Adjacency adjacency(static_cast<std::size_t>(n));
    for (Index r = 0; r < n; ++r) {
        const Index begin = indptr[static_cast<std::size_t>(r)], end = indptr[static_cast<std::size_t>(r) + 1];
        if (begin > end) raise_value_error(what + ": indptr decreases at row " + std::to_string(r));
        for (Index p = begin; p < end; ++p) {
            const Index c = indices[static_cast<std::size_t>(p)];
            if (c < 0 || c >= n)
                raise_value_error(what + ": index " + std::to_string(c) + " outside the " + std::to_string(n) +
                                  " orbitals of the central region");
            // An orbital's coupling to itself says nothing about layers. Every other pair is
            // entered both ways, so a pattern that lists only one triangle gives the same layers
            // as the full one.
            if (c == r) continue;
            adjacency[static_cast<std::size_t>(r)].push_back(c);
            adjacency[static_cast<std::size_t>(c)].push_back(r);
        }
    }
    finish(adjacency);
    return adjacency;
}

}  // namespace

py::object central_layers_of_pattern(py::handle hsd, py::handle indptr_obj, py::handle indices_obj) {
    const IndexVec mol = index_vector(hsd.attr("ll_index")[py::int_(0)][py::int_(0)], "ll_index[0][0]");
    const Index n = static_cast<Index>(mol.size());
    const IndexVec indptr = index_vector(indptr_obj, "indptr"), indices = index_vector(indices_obj, "indices");
    // Checked before the test of size, so a malformed pattern raises ValueError for a small
    // central region too, instead of passing as None.
    const Adjacency adjacency = adjacency_of_pattern(indptr, indices, n, "_central_layers_of_pattern");
    if (n < 64) return py::none();
    Adjacency contacts;
    const std::vector<py::array> arrays = source_arrays(hsd);
    // Couplings that do not fit the central block are kept as a None choice, so a later
    // find_central_layers can return it without reading the blocks, as long as the plan holds.
    if (!contacts_of(hsd, arrays, n, contacts)) return keep_choice(hsd, arrays, py::none());
    return keep_choice(hsd, arrays, layers_of(mol, adjacency, contacts));
}

namespace {

py::object find_central_layers(py::object self, py::object again) {
    return central_layers_of_container(self, truthy(again));
}

py::object central_layers_from_pattern(py::object self, py::object indptr, py::object indices) {
    return central_layers_of_pattern(self, indptr, indices);
}

}  // namespace

namespace {

// The internal mark for an orbital that cannot be reached becomes -1 for Python; every other
// distance is passed on unchanged.
py::array_t<int64_t> distance_array(const std::vector<Index>& d) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(d.size()));
    auto v = out.mutable_unchecked<1>();
    for (std::size_t o = 0; o < d.size(); ++o)
        v(static_cast<py::ssize_t>(o)) = d[o] == unreached_distance ? -1 : static_cast<int64_t>(d[o]);
    return out;
}

// Works on positions alone and needs no container: the pattern and contacts come from the caller,
// and unlike in layers_of the levels are returned as positions without a lookup of basis indices.
py::tuple central_walk(py::object indptr_obj, py::object indices_obj, py::object contacts_obj) {
    const IndexVec indptr = index_vector(indptr_obj, "indptr"), indices = index_vector(indices_obj, "indices");
    // indptr has one entry more than there are orbitals, so an empty one gives n = -1, which is
    // refused before n is used as a size.
    const Index n = static_cast<Index>(indptr.size()) - 1;
    if (n < 0) raise_value_error("_central_walk: indptr is empty");
    const Adjacency adjacency = adjacency_of_pattern(indptr, indices, n, "_central_walk");
    Adjacency contacts;
    for (py::handle c : contacts_obj) {
        IndexVec v = index_vector(c, "contacts");
        // Contacts are used as positions among the n orbitals, so they are checked here before the
        // walk, where Python errors can still be raised.
        check_bounds(v, n, "_central_walk: contacts");
        contacts.push_back(std::move(v));
    }
    if (contacts.empty()) raise_value_error("_central_walk: no lead's contacts");
    CentralWalk w;
    {
        py::gil_scoped_release nogil;
        w = walk_central(adjacency, contacts);
    }
    py::object layers = py::none();
    if (layering_pays(w.levels, n)) {
        py::list out;
        for (const auto& lv : w.levels) {
            py::array_t<int64_t> idx(static_cast<py::ssize_t>(lv.size()));
            auto v = idx.mutable_unchecked<1>();
            for (std::size_t p = 0; p < lv.size(); ++p) v(static_cast<py::ssize_t>(p)) = lv[p];
            out.append(idx);
        }
        layers = out;
    }
    return py::make_tuple(layers, distance_array(w.d0), distance_array(w.d1));
}

}  // namespace

void define_central_walk(py::module_& m) {
    m.def("_central_walk", &central_walk, py::arg("indptr"), py::arg("indices"), py::arg("contacts"), R"doc(
One breadth-first walk of a central region's couplings: (layers, d0, d1).

indptr, indices: the pattern of its couplings (CSR over its n orbitals, by position);
contacts: per lead the positions of the orbitals coupled to that lead. d0, d1: int64
arrays of n, the couplings from every orbital to the nearest one coupled to lead 0 (0 for
those), and to the nearest one coupled to any other lead; -1 where no way leads. layers:
the levels that find_central_layers would choose from the same pattern (positions, lead
0's first), when solving layer by layer pays, else None.)doc");
}

void define_central_layer_methods(py::object& cls) {
    using kovra::py::add_method;
    add_method(cls, "find_central_layers", &find_central_layers, py::arg("again") = false, R"doc(
The layers of a large, sparse central region, or None (one dense block).

A central region of 64 orbitals or more is ordered into layers by the couplings of S and
H (every spin and k-point held): the orbitals that couple to lead 0 in the first, those
that couple to the other leads in the last, each layer coupled only to itself and its
neighbours, and the layers of even size between those grown from either end (a point
contact or a ring gets its cross-sections, not the lump a front from one lead leaves
past its neck or hole). When the sweep over them costs less than an eighth of the dense inverse,
the entry points solve the central block layer by layer, and its Green's functions are
given on the layers' pattern (each layer with itself and its neighbours; zero elsewhere,
as between the layers of a layout given that way). The choice is made once and kept
(also as `central_layers`, a list of basis-index arrays, and on the work matrix G) until
S or H change through reset or any refill of a layered matrix or block; `again` makes it
anew. Arrays changed in place by other means are not seen.)doc");
    add_method(cls, "_central_layers_of_pattern", &central_layers_from_pattern, py::arg("indptr"),
               py::arg("indices"), R"doc(
find_central_layers from the pattern of the central block that the caller gives (CSR indptr
and indices over the positions of ll_index[0][0]: every pair of orbitals where S or H may
be nonzero), in time of its entries instead of a pass over the dense blocks; the couplings
to the leads are read from the container. Kept as the container's choice until S or H
change. The caller vouches that S and H are zero outside the pattern (the model
calculator, which fills them from its model's nonzeros).)doc");
}

namespace {

/// z s[rows, cols] - h[rows, cols] in one pass (a level's rows run consecutively in
/// memory: read as such).
template <class T>
MatrixXc combine_at(cdouble z, const StridedMap<T>& s, const StridedMap<T>& h, const std::vector<Index>& rows,
                    const std::vector<Index>& cols) {
    // S and H are read in the same type T, so a block with real S and H multiplies z by real
    // numbers only. Rows and columns are not checked here; form_central checks the matrix shapes
    // beforehand.
    const Index nr = static_cast<Index>(rows.size()), nc = static_cast<Index>(cols.size());
    MatrixXc out(nr, nc);
    // Both matrices need neighbouring rows next to each other in memory, besides the rows being
    // consecutive; a row-ordered S or H therefore takes the indexed loop further down.
    const bool run = nr > 0 && s.innerStride() == 1 && h.innerStride() == 1 && rows.back() - rows.front() == nr - 1 &&
                     std::is_sorted(rows.begin(), rows.end());
    for (Index c = 0; c < nc; ++c) {
        const T* sc = s.data() + cols[static_cast<std::size_t>(c)] * s.outerStride();
        const T* hc = h.data() + cols[static_cast<std::size_t>(c)] * h.outerStride();
        cdouble* to = out.data() + c * nr;
        if (run) {
            sc += rows.front();
            hc += rows.front();
            for (Index r = 0; r < nr; ++r) to[r] = z * sc[r] - hc[r];
        } else {
            for (Index r = 0; r < nr; ++r) {
                const Index at = rows[static_cast<std::size_t>(r)];
                to[r] = z * sc[at * s.innerStride()] - hc[at * h.innerStride()];
            }
        }
    }
    return out;
}

// The positions 0 to n - 1, used for the lead side of a coupling, which is taken whole while its
// central side is cut to one level.
std::vector<Index> all_of(Index n) {
    std::vector<Index> v(static_cast<std::size_t>(n));
    for (Index k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = k;
    return v;
}

/// The blocks of zS - H that the levels' sweep reads (the level blocks and every lead's
/// first couplings at its level) from the central block and first couplings of S and H.
template <class T>
CentralBlocks<cdouble> form_blocks(cdouble z, const py::array& s, const py::array& h,
                                   const std::vector<std::pair<py::array, py::array>>& s_cp,
                                   const std::vector<std::pair<py::array, py::array>>& h_cp, const Levels& levels) {
    // An array that is not of type T, such as a real S beside a complex H, is converted once here
    // and then serves every level.
    CentralSource<T> sm(s), hm(h);
    CentralBlocks<cdouble> c;
    const std::size_t L = levels.size();
    for (std::size_t k = 0; k < L; ++k) {
        c.diag.push_back(combine_at(z, sm.map(), hm.map(), levels[k], levels[k]));
        // The last level has no next one, so L levels give L diagonal blocks but L - 1 blocks
        // above and L - 1 below.
        if (k + 1 == L) break;
        c.above.push_back(combine_at(z, sm.map(), hm.map(), levels[k], levels[k + 1]));
        c.below.push_back(combine_at(z, sm.map(), hm.map(), levels[k + 1], levels[k]));
    }
    // Each coupling is cut to the one level its lead touches: for a lead layer of m orbitals, `up`
    // is (level size) x m and `down` is m x (level size).
    for (std::size_t i = 0; i < s_cp.size(); ++i) {
        const auto& lv = i == 0 ? levels[0] : levels[L - 1];
        CentralSource<T> su(s_cp[i].first), hu(h_cp[i].first), sw(s_cp[i].second), hw(h_cp[i].second);
        c.up.push_back(combine_at(z, su.map(), hu.map(), lv, all_of(su.map().cols())));
        c.down.push_back(combine_at(z, sw.map(), hw.map(), all_of(sw.map().rows()), lv));
    }
    return c;
}

/// zeros(rows, cols), complex, column-ordered, of memory untouched until written: only the
/// pages that the pattern meets are ever filled.
py::array complex_zeros(Index rows, Index cols) {
    return kovra::py::untouched_zeros(py::dtype::of<cdouble>(), rows, cols);
}

}  // namespace

// Forms zS - H on the layers' pattern, writes it into G's arrays and leaves the blocks in
// `pending` for the next TrustedCentral of this thread. `levels` must be the positions of this
// same `layers` object: the object identifies reusable arrays, while the positions say where to
// write.
void form_central(py::handle G, py::handle s_mat, py::handle h_mat, py::handle zp, bool init, py::handle layers,
                  const Levels& levels) {
    py::array s = block_array(s_mat.attr("mol_h"), "S mol_h.mat"), h = block_array(h_mat.attr("mol_h"), "H mol_h.mat");
    const Index n = s.shape(0);
    // n is taken from the rows of S, so this check makes S square and the next one makes H the
    // same size.
    check_shape(s, n, n, "S mol_h.mat");
    check_shape(h, n, n, "H mol_h.mat");
    const std::size_t nlead = static_cast<std::size_t>(py::cast<long>(G.attr("lead_num")));
    // every lead's first couplings: upc (central rows), dwnc (central columns)
    std::vector<std::pair<py::array, py::array>> s_cp, h_cp;
    auto couplings = [&](py::handle m, const char* what, std::vector<std::pair<py::array, py::array>>& out) {
        for (std::size_t i = 0; i < nlead; ++i) {
            const std::string at = std::string(what) + "[" + std::to_string(i) + "][0].mat";
            py::array u = block_array(m.attr("upc_h")[py::int_(i)][py::int_(0)], std::string(what) + " upc_h" + at);
            py::array w = block_array(m.attr("dwnc_h")[py::int_(i)][py::int_(0)], std::string(what) + " dwnc_h" + at);
            // Only the central side is fixed at n. The width of the upc is taken as the size of
            // the lead's first layer, and the dwnc must then be its transpose in shape.
            check_shape(u, n, u.shape(1), std::string(what) + " upc_h" + at);
            check_shape(w, u.shape(1), n, std::string(what) + " dwnc_h" + at);
            out.emplace_back(u, w);
        }
    };
    couplings(s_mat, "S", s_cp);
    couplings(h_mat, "H", h_cp);
    for (std::size_t i = 0; i < nlead; ++i) {
        // S and H were each checked on their own; here H must also have the lead width of S,
        // because combine_at reads both with the same indices.
        check_shape(h_cp[i].first, n, s_cp[i].first.shape(1), "H upc_h[" + std::to_string(i) + "][0].mat");
        check_shape(h_cp[i].second, s_cp[i].first.shape(1), n, "H dwnc_h[" + std::to_string(i) + "][0].mat");
    }
    py::dict d = G.attr("__dict__");
    py::object up_list = G.attr("upc_h"), down_list = G.attr("dwnc_h");
    // A slot whose block has no `mat` yet gives None, which differs from any array in the mark and
    // so leads to fresh arrays.
    auto slot_mat = [](py::handle blk) { return py::getattr(blk, "mat", py::none()); };
    // The arrays of the previous call are refilled on the pattern while they hold zeros
    // everywhere else: the same arrays in the same slots, for the same layers, with no
    // refill of them and no write outside the pattern since.
    py::object mol_target;
    std::vector<py::object> up_targets(nlead), down_targets(nlead);
    if (d.contains("_central_array")) {
        py::tuple mark = d["_central_array"];
        // The mark holds, in order, the count of formed refills, the layers list, the central
        // array and the lists of up and down arrays. All are compared by identity, so an array
        // swapped for an equal copy also ends the reuse.
        bool same = py::cast<long>(mark[0]) == formed_refills && mark[1].ptr() == layers.ptr() &&
                    slot_mat(G.attr("mol_h")).ptr() == mark[2].ptr();
        py::list ups = mark[3], downs = mark[4];
        for (std::size_t i = 0; same && i < nlead; ++i)
            same = slot_mat(up_list[py::int_(i)][py::int_(0)]).ptr() == ups[i].ptr() &&
                   slot_mat(down_list[py::int_(i)][py::int_(0)]).ptr() == downs[i].ptr();
        if (same) {
            mol_target = mark[2];
            for (std::size_t i = 0; i < nlead; ++i) {
                up_targets[i] = ups[i];
                down_targets[i] = downs[i];
            }
        }
    }
    // An empty target means that the old arrays cannot be reused, as they may be nonzero outside
    // the new pattern, where write_at would not clear them.
    if (!mol_target) {
        if (d.contains("_central_array")) {
            py::tuple mark = d["_central_array"];
            for (std::size_t k = 2; k < 5; ++k) {
                // Old addresses leave the set before new arrays enter it; otherwise an unrelated
                // array later placed at such an address would be counted as a formed one.
                auto drop = [](py::handle a) { formed_arrays.erase(py::reinterpret_borrow<py::array>(a).data()); };
                if (k == 2)
                    drop(mark[k]);
                else
                    for (py::handle a : mark[k]) drop(a);
            }
        }
        mol_target = complex_zeros(n, n);
        py::list ups, downs;
        for (std::size_t i = 0; i < nlead; ++i) {
            const Index m = s_cp[i].first.shape(1);
            up_targets[i] = complex_zeros(n, m);
            down_targets[i] = complex_zeros(m, n);
            ups.append(up_targets[i]);
            downs.append(down_targets[i]);
        }
        for (const py::object* a : {&mol_target}) formed_arrays.insert(py::reinterpret_borrow<py::array>(*a).data());
        for (std::size_t i = 0; i < nlead; ++i) {
            formed_arrays.insert(py::reinterpret_borrow<py::array>(up_targets[i]).data());
            formed_arrays.insert(py::reinterpret_borrow<py::array>(down_targets[i]).data());
        }
        // The mark also holds references to the arrays, so while it stands their addresses in
        // formed_arrays cannot pass to other arrays.
        d["_central_array"] = py::make_tuple(formed_refills, layers, mol_target, ups, downs);
    }
    const cdouble z = py::cast<cdouble>(zp);
    // One complex array among all of S, H and their couplings makes the whole forming complex,
    // since form_blocks has a single T; with all of them real, the cheaper real reading is used.
    const bool complex = is_complex(s) || is_complex(h) ||
                         std::any_of(s_cp.begin(), s_cp.end(), [](const auto& p) { return is_complex(p.first) || is_complex(p.second); }) ||
                         std::any_of(h_cp.begin(), h_cp.end(), [](const auto& p) { return is_complex(p.first) || is_complex(p.second); });
    FormedCentral f;
    {
        py::gil_scoped_release nogil;
        f.blocks = complex ? form_blocks<cdouble>(z, s, h, s_cp, h_cp, levels)
                           : form_blocks<double>(z, s, h, s_cp, h_cp, levels);
    }
    py::array mol_out = py::reinterpret_borrow<py::array>(mol_target);
    const std::size_t L = levels.size();
    // Writes every pair of the pattern at each call, so a reused array keeps nothing of the
    // previous energy. Entries outside the pattern are not touched and stay zero from the
    // allocation.
    for (std::size_t k = 0; k < L; ++k) {
        write_at(f.blocks.diag[k], mol_out, levels[k], levels[k]);
        if (k + 1 == L) break;
        write_at(f.blocks.above[k], mol_out, levels[k], levels[k + 1]);
        write_at(f.blocks.below[k], mol_out, levels[k + 1], levels[k]);
    }
    py::handle ctag = globals().complex_type;
    // A new block object is put in the slot on `init` or when the present one has no `mat`;
    // otherwise the block is kept and only its array is set, so references to the block elsewhere
    // stay valid.
    auto bind = [&](py::object slot_list, std::size_t i, py::object target) {
        py::object blk = slot_list[py::int_(i)][py::int_(0)];
        if (init || !py::hasattr(blk, "mat")) {
            blk = new_empty_block(ctag);
            slot_list[py::int_(i)][py::int_(0)] = blk;
        }
        blk.attr("mat") = target;
    };
    for (std::size_t i = 0; i < nlead; ++i) {
        const auto& lv = i == 0 ? levels[0] : levels[L - 1];
        py::array u = py::reinterpret_borrow<py::array>(up_targets[i]);
        py::array w = py::reinterpret_borrow<py::array>(down_targets[i]);
        const IndexVec cols = all_of(u.shape(1)), rows = all_of(w.shape(0));
        write_at(f.blocks.up[i], u, lv, cols);
        write_at(f.blocks.down[i], w, rows, lv);
        bind(up_list, i, up_targets[i]);
        bind(down_list, i, down_targets[i]);
        // The same addresses that take_formed will compare with the arrays of the solve; `up` and
        // `down` grow together, one entry per lead.
        f.up.push_back(u.data());
        f.down.push_back(w.data());
    }
    if (init || !py::hasattr(G.attr("mol_h"), "mat")) G.attr("mol_h") = new_empty_block(ctag);
    G.attr("mol_h").attr("mat") = mol_target;
    f.mol = mol_out.data();
    // Set last, after all arrays are written and bound, so an exception on the way leaves no
    // half-made result here. An earlier result that no scope took over is replaced.
    pending = std::move(f);
}

// The templates are defined in this source file, so other sources can link only to the types
// instantiated here; a further scalar type would need its own lines.
template class CentralSource<double>;
template class CentralSource<cdouble>;
template void write_at<double>(const MatrixX<double>&, py::array&, const IndexVec&, const IndexVec&);
template void write_at<cdouble>(const MatrixX<cdouble>&, py::array&, const IndexVec&, const IndexVec&);
template void write_central<double>(const LayeredMatrix<double>&, const Levels&, py::array&);
template void write_central<cdouble>(const LayeredMatrix<cdouble>&, const Levels&, py::array&);
template void join_chains<double>(LayeredMatrix<double>&, const Levels&, Index, bool);
template void join_chains<cdouble>(LayeredMatrix<cdouble>&, const Levels&, Index, bool);

}  // namespace kovra::lb
