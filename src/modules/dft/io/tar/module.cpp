// kovra.dft.io.tar: the tar data file (named dimensions, parameters and arrays kept as
// members of an uncompressed tar archive, described by its last member "info.xml").
#include "tar_io.hpp"

#include "core/element_bytes.hpp"
#include "pyutil/module_body.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kovra::tar_io {

// Goes through the import system on each call, so callers such as read_elements find `_MemberFile`
// among the attributes the module has at that moment.
pb::module_ this_module() { return pb::module_::import("kovra.dft.io.tar"); }

// Multiplies the lengths from axis `from` onward. An empty range gives 1, so a fully indexed array
// still counts as one element: for (4, 3, 2), from 1 gives 6 and from 3 gives 1.
std::int64_t product(pb::sequence seq, std::size_t from) {
    std::int64_t p = 1;
    for (std::size_t i = from; i < seq.size(); ++i)
        p = size_product(p, as_index(seq[i], "a dimension length"), "the shape " + std::string(pb::repr(seq)));
    return p;
}

// Reads from the file object's current position, so the caller seeks first. The result is
// one-dimensional and in stored byte order; the caller swaps and reshapes it. A short read raises,
// so a partly filled array is never returned.
pb::array read_elements(pb::handle fileobj, std::int64_t nbytes, const pb::dtype& dtype) {
    const auto itemsize = static_cast<std::int64_t>(dtype.itemsize());
    // Only whole elements are accepted: 20 bytes of 8-byte elements leave 4 over and are refused.
    if (nbytes < 0 || nbytes % itemsize != 0)
        raise(PyExc_ValueError, "cannot read " + std::to_string(nbytes) + " bytes as elements of " +
                                    std::to_string(itemsize) + " bytes");
    if (pb::isinstance(fileobj, this_module().attr("_MemberFile"))) {
        // The member's length is known: a described size beyond it (a truncated or corrupted
        // file) is refused before the array is allocated.
        const std::int64_t left = as_index(fileobj.attr("size"), "size") - as_index(fileobj.attr("tell")(), "tell()");
        // `left` is negative when the position lies past the member's end, which seek allows; the
        // message then reports 0 bytes found.
        if (left < nbytes)
            raise(PyExc_ValueError, "stored data end early: " + std::to_string(nbytes) + " bytes expected, " +
                                        std::to_string(std::max<std::int64_t>(left, 0)) + " found");
    }
    std::vector<pb::ssize_t> shape{static_cast<pb::ssize_t>(nbytes / itemsize)};
    pb::array out(dtype, shape);
    if (nbytes == 0) return out;
    auto* data = static_cast<char*>(out.mutable_data());
    std::int64_t got = 0;
    if (pb::hasattr(fileobj, "readinto")) {
        auto readinto = fileobj.attr("readinto");
        // One call may deliver less than asked, so each round offers only the unfilled tail. None
        // or 0 ends the loop, and the count check below reports the shortfall.
        while (got < nbytes) {
            auto view = pb::memoryview::from_memory(data + got, static_cast<pb::ssize_t>(nbytes - got), false);
            pb::object n = readinto(view);
            const std::int64_t k = n.is_none() ? 0 : as_index(n, "readinto()'s result");
            if (k <= 0) break;
            got += k;
        }
    } else {
        pb::object chunk = fileobj.attr("read")(nbytes);
        char* buffer = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &buffer, &length) != 0) throw pb::error_already_set();
        // Caps the copy at the array's size, should read() return more than was asked for.
        got = std::min<std::int64_t>(length, nbytes);
        std::memcpy(data, buffer, static_cast<std::size_t>(got));
    }
    if (got != nbytes)
        raise(PyExc_ValueError, "stored data end early: " + std::to_string(nbytes) + " bytes expected, " +
                                    std::to_string(got) + " found");
    return out;
}

// Works in place on one unbroken run of memory from the data pointer, so the array must be
// contiguous, as read_elements makes it.
void swap_byte_order(pb::array& a) {
    const auto kind = a.dtype().kind();
    std::size_t unit = static_cast<std::size_t>(a.itemsize());
    if (kind == 'c') unit /= 2;  // real and imaginary parts, each reversed in place
    // Three complex128 elements have itemsize 16 and unit 8, giving 3 * 2 = 6 units to reverse.
    const auto count = static_cast<std::size_t>(a.size()) * (static_cast<std::size_t>(a.itemsize()) / unit);
    // The pointer is taken while the interpreter lock is held, since no Python object may be
    // touched after the release below.
    void* data = a.mutable_data();
    pb::gil_scoped_release release;
    kovra::reverse_bytes(data, count, unit);
}

}  // namespace kovra::tar_io

KOVRA_MODULE(tar, m) {
    namespace pb = pybind11;
    using namespace kovra::tar_io;
    m.doc() = R"(Tar data files.

A tar data file keeps the named dimensions, parameters and arrays of a calculation as
members of an uncompressed tar archive. Every array is one member holding its elements
in C order and in the byte order of the machine that wrote it; the last member,
"info.xml", describes the parameters and every array's element type ("int": 32-bit
integers, "float": doubles, "complex": pairs of doubles) and named dimensions.

Writer
    Writes such a file in one forward pass; arrays may be streamed block by block.
Reader
    Reads the description once, then arrays whole, by leading indices, lazily or on
    one process broadcast to all.
TarFileReference
    A lazy reference to a stored array: ``ref[:]`` or ``ref[k]`` reads.
)";
    for (const char* name : {"numbers", "os", "tarfile", "time"}) m.attr(name) = pb::module_::import(name);
    // Loading the submodule first makes `xml.sax` reachable through the top-level package stored
    // next.
    pb::module_::import("xml.sax");
    m.attr("xml") = pb::module_::import("xml");
    m.attr("np") = pb::module_::import("numpy");
    pb::object file_reference = pb::module_::import("kovra.dft.io").attr("FileReference");
    m.attr("FileReference") = file_reference;
    auto mpi = pb::module_::import("kovra.mpi");
    // Broadcast reads look this attribute up when they run, so rebinding it on the module changes
    // what they call.
    m.attr("mpi_broadcast") = mpi.attr("broadcast");
    pb::object world = mpi.attr("world");
    m.attr("world") = world;

    auto np = pb::module_::import("numpy");
    m.attr("intsize") = 4;
    // Measured from arrays of Python's own float and complex, whereas integers are fixed at 4
    // bytes because they are stored as int32.
    m.attr("floatsize") = np.attr("array")(pb::make_tuple(0.0)).attr("itemsize");
    m.attr("complexsize") = np.attr("array")(pb::make_tuple(pb::module_::import("builtins").attr("complex")(0.0)))
                                .attr("itemsize");
    pb::dict itemsizes;
    itemsizes["int"] = m.attr("intsize");
    itemsizes["float"] = m.attr("floatsize");
    itemsizes["complex"] = m.attr("complexsize");
    m.attr("itemsizes") = itemsizes;

    bind_member_file(m);
    bind_writer(m, world);
    bind_reader(m, world);
    bind_reference(m, file_reference);
}
