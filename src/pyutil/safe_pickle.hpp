#pragma once
/** Loading pickle files without running code.
 *
 * A pickle names the callables that rebuild its objects ("globals": a module and a
 * name) and the state they are given (BUILD); the standard unpickler imports and calls
 * whatever it is told to and hands any state to any object, the admitted classes
 * themselves included. The package's files (step and temporary files, lead files, the
 * overhead and positions files, the matrix sample and lead matrices, the photon result
 * file) are read by this loader instead: a pickle machine of its own for protocols 0 to
 * 5 that reads the whole file and trusts no length in it beyond the bytes it holds, and
 * that lets each admitted global do only what the package's own files use it for.
 * Anything else raises pickle.UnpicklingError naming the global and the file, and every
 * other error of a load (a truncated file, text that is not UTF-8, ...) keeps its class
 * and names the file.
 *
 * What a file may use, and why (Python 2 names, which protocols 0 to 2 keep, are first
 * mapped to Python 3's as the standard unpickler maps them; NumPy 1 and 2 name their
 * internals `numpy.core` and `numpy._core`, and both load):
 *   - `numpy.dtype(spec, align, copy)`, then BUILD with its state: NumPy's element
 *     types. Only booleans, integers, floats, complex, fixed-length bytes and text,
 *     raw void and records of them (subarrays as fields) whose fields lie inside the
 *     item, of 1 byte to 2**31 - 1. The type is made anew by NumPy's constructors from
 *     the checked parts (the file's flags are not used), each dtype gets its state once
 *     and before anything uses it: an object field, a field past the item or a dtype
 *     changed under an array would make NumPy read bytes as pointers or past a buffer.
 *   - `_reconstruct(numpy.ndarray, (0,), b'b')`, then BUILD (version, shape, dtype,
 *     fortran, data): arrays of such element types whose data holds exactly
 *     shape x itemsize bytes, set once; `numpy.ndarray` only as that first argument.
 *   - numpy's `scalar(dtype, data)`: NumPy scalars of such types, of exactly one item.
 *   - `_codecs.encode(text, 'latin1')`: bytes as protocols 0 to 2 write them.
 *   - `copyreg._reconstructor(cls, object, None)` and NEWOBJ: instances of the
 *     admitted classes, as protocols 0-1 and 2+ write them (`object` only as that
 *     base); BUILD then sets their state through the class's own __setstate__, else
 *     into the instance's __dict__ and attributes (no dunder names). State on a class,
 *     module or function, or on any other object, is refused: a file could otherwise
 *     change the package for the rest of the process.
 *   - the builtin data types `complex`, `float`, `int`, `bool`, `set`, `frozenset`,
 *     `slice`, `bytes` (an empty array's data at protocol 2), `bytearray` and
 *     `collections.OrderedDict`, called with data already read (numbers, text, lists),
 *     never with a count: bytes(10**12) would allocate it. Items go only into lists,
 *     dicts, OrderedDicts and sets. `range` is refused: range(2**62) takes a few bytes
 *     of a file, and a reader that makes an array or a loop of it runs out of memory
 *     or time; nothing the package writes holds one.
 *   - every object a file makes is as large as the bytes it takes in the file, up to a
 *     constant: lengths are checked against the bytes present before anything is
 *     allocated, and text arrays hold code points only (at most U+10FFFF: Python makes
 *     no string of anything else).
 *   - containers nest at most 100 deep (the package's files nest a few levels), checked
 *     before a key or item is hashed or a container built: hashing a deeply nested
 *     tuple recurses in C without a bound and overflows the stack. A container that
 *     sits inside another may not be filled further afterwards (a cycle), since the
 *     depth of what holds it would no longer bound it.
 *   - kovra's layered block matrices `Tp_Layer_Blocks` and `Block_Matrix` (the matrix
 *     sample): admitted classes.
 * A caller admits more classes for one call (`extra`), e.g. ase_atoms_globals() for a
 * file that holds an ASE `Atoms` object. Modules are imported only for admitted
 * globals. Object arrays, persistent ids, extension codes and out-of-band buffers are
 * refused.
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

/// Load one object from the open binary file `file` (read whole through its `read`);
/// `source` names the file in errors.
pybind11::object safe_pickle_load(pybind11::handle file, const std::string& source,
                                  const PickleGlobals& extra = {});

/// Open `path` (str or path-like) for reading in binary mode, load one object, close.
/// A missing file raises the system's error from opening it; what is not a regular file
/// (a FIFO, a device) is refused without waiting (open_data_file).
pybind11::object safe_pickle_load_path(pybind11::handle path, const PickleGlobals& extra = {});

/// Load one object from a bytes-like object; `source` names it in errors.
pybind11::object safe_pickle_loads(pybind11::handle data, const std::string& source,
                                   const PickleGlobals& extra = {});

}  // namespace kovra::py
