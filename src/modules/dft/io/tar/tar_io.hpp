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

/// The longest description (info.xml) a reader parses. The package's descriptions take
/// a line per parameter, array and dimension: kilobytes.
constexpr std::int64_t max_description = std::int64_t(4) << 20;

/// What a compressed archive may expand to: `max_expansion` times the compressed file's
/// bytes, and at least `min_expanded`. Reaching a member means decompressing everything
/// before it (a header may say 51 GB, of zeros that compress to a few kilobytes), and
/// every read of a member decompresses the archive again up to it.
constexpr std::int64_t max_expansion = 64;
constexpr std::int64_t min_expanded = std::int64_t(16) << 20;
std::int64_t decompression_limit(std::int64_t compressed_bytes);

/// The member records (tarfile.TarInfo, in archive order) of the tar archive open as
/// `fileobj`, named `path` in messages. Every header is checked before it is trusted: its
/// checksum, a size that is not negative and ends within the file, long-name and extended
/// headers of at most 64 KiB; offsets only grow, so the listing ends. A damaged archive
/// raises tarfile.ReadError naming the file, the fault and where it lies. `fileobj` a
/// decompressing stream (`stream` its kind, "gzip", "bz2", "lzma"), nothing is read
/// beyond byte `limit` of what it gives: a header or member reaching further raises
/// tarfile.ReadError before the stream is decompressed that far (-1: no limit).
pb::list list_members(pb::handle fileobj, pb::handle path, std::int64_t limit = -1, const std::string& stream = "");

/// The name under which the writer keeps an earlier file of `path` (str): ".old" before
/// the last four characters of its last name, "state.dat" -> "state.old.dat", "ab" ->
/// ".oldab".
pb::object backup_name(const pb::object& path);

void bind_member_file(pb::module_& m);
void bind_writer(pb::module_& m, pb::object world);
void bind_reader(pb::module_& m, pb::object world);
void bind_reference(pb::module_& m, pb::object file_reference);

}  // namespace kovra::tar_io
