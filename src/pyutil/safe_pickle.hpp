#pragma once
/** Loading pickle files without running code.
 *
 * A pickle names the callables that rebuild its objects ("globals": a module and a
 * name), and the standard unpickler imports and calls whatever it is told to. The
 * package's files (step and temporary files, lead files, the overhead file, the matrix
 * sample, the photon result file) are read with a subclass of the standard library's
 * C `pickle.Unpickler` whose only override is `find_class`: it hands out a global only
 * when it is on the allow-list below, and otherwise raises pickle.UnpicklingError
 * naming the global and the file. The opcodes themselves run at the C unpickler's
 * speed; `find_class` is asked once per distinct global of a file.
 *
 * Always admitted (Python 2 names, which protocols 0 to 2 keep, are first mapped to
 * Python 3's as the standard unpickler maps them: `__builtin__.xrange` is `range`;
 * NumPy 1 and 2 name their internals `numpy.core` and `numpy._core`, and both load):
 *   - NumPy arrays, scalars and element types: `_reconstruct`, `scalar`, `ndarray`,
 *     `dtype`;
 *   - bytes at protocol 2 (`_codecs.encode`) and `copyreg._reconstructor` with the base
 *     `object` it names;
 *   - the builtin data types `complex`, `float`, `int`, `bool`, `set`, `frozenset`, `bytes`
 *     (an empty array's data at protocol 2),
 *     `slice`, `range`, `bytearray`; `collections.OrderedDict`;
 *   - kovra's layered block matrices `Tp_Layer_Blocks` and `Block_Matrix`.
 * A caller adds more for one call (`extra`), e.g. ase_atoms_globals() for a file that
 * holds an ASE `Atoms` object. Modules are imported only for admitted globals.
 */
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kovra::py {

/// A global as a pickle names it: module and (qualified) name.
struct PickleGlobal {
    std::string module;
    std::string name;
};
using PickleGlobals = std::vector<PickleGlobal>;

/// The classes of an ASE `Atoms` copy: `ase.atoms.Atoms`, `ase.cell.Cell` and every
/// constraint class ASE exports from `ase.constraints`, under the module that defines
/// it and under `ase.constraints` (taken from the installed ASE; ImportError without it).
PickleGlobals ase_atoms_globals();

/// Load one object from the open binary file `file` (an object with `read` and
/// `readline`); `source` names the file in errors.
pybind11::object safe_pickle_load(pybind11::handle file, const std::string& source,
                                  const PickleGlobals& extra = {});

/// Open `path` (str or path-like) for reading in binary mode, load one object, close.
/// A missing file raises the system's error from opening it.
pybind11::object safe_pickle_load_path(pybind11::handle path, const PickleGlobals& extra = {});

/// Load one object from a bytes-like object; `source` names it in errors.
pybind11::object safe_pickle_loads(pybind11::handle data, const std::string& source,
                                   const PickleGlobals& extra = {});

}  // namespace kovra::py
