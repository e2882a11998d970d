// TarFileReference: a stored (sub-)array that is read only when indexed.
#include "tar_io.hpp"

namespace kovra::tar_io {
namespace {

const char* const unsupported_index = "You can only slice a TarReference with [:] or [int]";

// Both len() and the bounds checks go through here, so a reference with shape () raises IndexError
// even for [:], before the file is touched.
std::int64_t first_length(pb::handle self) {
    pb::tuple shape = self.attr("shape");
    if (shape.empty()) raise(PyExc_IndexError, "tuple index out of range: the reference has no axes");
    return as_index(shape[0], "a dimension length");
}

// Only the file object and a description of the block are kept, so the file must stay open and
// seekable for as long as the reference is indexed.
void reference_init(pb::object self, pb::object fileobj, pb::object shape, pb::object dtype, pb::object byteswap,
                    pb::object length) {
    self.attr("fileobj") = fileobj;
    self.attr("shape") = pb::tuple(shape);
    self.attr("dtype") = dtype;
    self.attr("itemsize") = dtype.attr("itemsize");
    self.attr("byteswap") = byteswap;
    // The position is taken once, here. Later reads seek relative to it, so other readers may move
    // the file between them.
    self.attr("offset") = fileobj.attr("tell")();
    self.attr("length") = length;
}

std::int64_t reference_len(pb::object self) { return first_length(self); }

pb::object reference_getitem(pb::object self, pb::object indices) {
    pb::tuple shape = self.attr("shape");
    // Both accepted index forms reduce to n, the number of leading axes consumed, and k, the block
    // to skip to; [:] leaves both at 0.
    std::size_t n = 0;
    std::int64_t k = 0;
    if (PySlice_Check(indices.ptr())) {
        const std::int64_t len = first_length(self);
        // Normalising against the length accepts any spelling of the full range: with length 5,
        // [:], [0:99] and [-5:] all give (0, 5, 1), while [1:] and [::2] are refused.
        pb::tuple range = indices.attr("indices")(len);
        if (as_index(range[0], "start") != 0 || as_index(range[1], "stop") != len || as_index(range[2], "step") != 1)
            raise(PyExc_NotImplementedError, unsupported_index);
    } else if (pb::isinstance(indices, pb::module_::import("numbers").attr("Integral"))) {
        k = as_index(indices, "index");
        const std::int64_t len = first_length(self);
        // Negative indices are refused, not counted from the end.
        if (k < 0 || k >= len)
            raise(PyExc_IndexError, "index " + std::to_string(k) + " is out of range for a reference of length " +
                                        std::to_string(len));
        n = 1;
    } else {
        raise(PyExc_NotImplementedError, unsupported_index);
    }
    // With shape (4, 3, 2) and itemsize 8, [2] reads 6 elements, 48 bytes, starting 96 bytes past
    // the stored offset; [:] reads 192 bytes from the offset itself.
    const std::int64_t size = size_product(as_index(self.attr("itemsize"), "itemsize"), product(shape, n), "the block");
    const std::int64_t offset = size_sum(as_index(self.attr("offset"), "offset"), size_product(k, size, "the block"),
                                         "the block's offset");
    pb::object fileobj = self.attr("fileobj");
    // The read starts at the file's current position, so this seek has to come first.
    fileobj.attr("seek")(offset);
    pb::dtype dtype = pb::dtype::from_args(self.attr("dtype"));
    pb::array data = read_elements(fileobj, size, dtype);
    if (pb::bool_(self.attr("byteswap"))) swap_byte_order(data);
    // The consumed axis is dropped: [2] on (4, 3, 2) gives (3, 2), and an integer on a one-axis
    // reference gives a zero-dimensional array.
    pb::object array = data.attr("reshape")(shape[pb::slice(static_cast<pb::ssize_t>(n), static_cast<pb::ssize_t>(shape.size()), 1)]);
    pb::object length = self.attr("length");
    // None and 0 both mean no cut. The whole block has been read by now, so a cut saves no
    // reading.
    if (pb::bool_(length)) {
        // Keep the first `length` entries of the last axis, as a new contiguous array.
        pb::object cut = array[pb::make_tuple(pb::ellipsis(), pb::slice(pb::none(), length, pb::none()))];
        // The cut is a view that would keep the whole block in memory; copying it lets the block
        // be freed.
        return pb::module_::import("numpy").attr("array")(cut);
    }
    return array;
}

}  // namespace

void bind_reference(pb::module_& m, pb::object file_reference) {
    pb::object cls = kovra::py::make_class(m, "TarFileReference", pb::make_tuple(file_reference), pb::dict(),
                                           R"(A stored array, or the block of it that leading indices select, read on demand.

TarFileReference(fileobj, shape, dtype, byteswap, length)

``fileobj`` is positioned at the block's first byte. ``len(ref)`` is the length of the
first axis; ``ref[:]`` reads the whole block and ``ref[k]`` (0 <= k < len(ref)) the
sub-array k along the first axis, each as a new array. When ``length`` is set, every
result keeps only the first ``length`` entries of its last axis. Nothing is cached.)");
    using kovra::py::add_method;
    add_method(cls, "__init__", &reference_init, pb::arg("fileobj"), pb::arg("shape"), pb::arg("dtype"),
               pb::arg("byteswap"), pb::arg("length"));
    add_method(cls, "__len__", &reference_len);
    add_method(cls, "__getitem__", &reference_getitem, pb::arg("indices"));
}

}  // namespace kovra::tar_io
