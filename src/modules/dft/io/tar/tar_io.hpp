#pragma once
// Pieces of kovra.dft.io.tar shared by its source files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pyutil/classes.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/sizes.hpp"

#include <cstdint>
#include <string>

namespace kovra::tar_io {

namespace pb = pybind11;

/// The module itself, for the names it binds at load (mpi_broadcast, world, ...).
pb::module_ this_module();

/// Raise a Python exception of `type` with `message` (never returns).
inline constexpr auto& raise = kovra::py::raise_python;
using kovra::py::as_index;
using kovra::py::raise_bare;
using kovra::py::raise_object;
using kovra::py::size_product;
using kovra::py::size_sum;

/// Product of the integers of `seq` from position `from` on (1 for none); OverflowError
/// when it does not fit 64 bits.
std::int64_t product(pb::sequence seq, std::size_t from = 0);

/// Read exactly `nbytes` from `fileobj` into a new 1-D array of `dtype`. Uses the
/// object's readinto when it has one (no intermediate copy), else read(nbytes).
/// ValueError when fewer bytes come back or nbytes is not a whole number of elements; on
/// an archive member that holds fewer bytes, before anything is allocated.
pb::array read_elements(pb::handle fileobj, std::int64_t nbytes, const pb::dtype& dtype);

/// Reverse the byte order of every number in `a` in place (a complex element is two
/// numbers, each reversed where it stands).
void swap_byte_order(pb::array& a);

/// The member records (tarfile.TarInfo, in archive order) of the tar archive open as
/// `fileobj`, named `path` in messages. Every header is checked before it is trusted: its
/// checksum, a size that is not negative and ends within the file, long-name and extended
/// headers of at most 64 KiB; offsets only grow, so the listing ends. A damaged archive
/// raises tarfile.ReadError naming the file, the fault and where it lies.
pb::list list_members(pb::handle fileobj, pb::handle path);

void bind_member_file(pb::module_& m);
void bind_writer(pb::module_& m, pb::object world);
void bind_reader(pb::module_& m, pb::object world);
void bind_reference(pb::module_& m, pb::object file_reference);

}  // namespace kovra::tar_io
