// kovra.dft.io.iterarchive: tar data files with partitions, arrays that grow by one
// slice per iteration of a calculation. Each iteration of a partition is a member
// "<name>/%06d.part"; the description gets one `partition` block per array, whose
// leading dimension "niter" is the number of iterations written.
#include <pybind11/pybind11.h>

#include "core/xml_text.hpp"
#include "pyutil/classes.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/module_body.hpp"
#include "pyutil/sizes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace pb = pybind11;

// Implements three Python classes as free functions that take self and keep their state in Python
// attributes; the module body at the end binds them. The writer emits one member per partition
// call, holds the description lines back in xml3, and at close puts the final iteration count into
// them before the base class finishes the file. The reader replaces the iteration axis by a "part"
// axis of length 1, so the base class can treat one iteration as an ordinary array. Whole arrays
// are read through a stream that joins the members. A member must be complete before the next one
// begins.
constexpr auto& raise = kovra::py::raise_python;
using kovra::py::as_index;
using kovra::py::raise_bare;
using kovra::py::raise_object;
using kovra::py::size_product;

// Base class methods are fetched from this module's classes and called with an explicit self,
// which runs the base version even where the subclass overrides the method.
pb::module_ tar_module() { return pb::module_::import("kovra.dft.io.tar"); }
// Importing the module from within its own functions is fine because they run after it has been
// loaded; the import then only looks it up.
pb::module_ this_module() { return pb::module_::import("kovra.dft.io.iterarchive"); }

// The exact text matters beyond the file format: writer_close finds the lines to replace by
// comparing them with a line built here, so both must come from this function.
std::string dimension_line(pb::handle length, pb::handle name) {
    return "    <dimension length=\"" + std::to_string(as_index(length, "a dimension length")) + "\" name=\"" +
           kovra::escape_xml_attribute(std::string(pb::str(name))) + "\"/>";
}

// The member of `partition` at `iteration`: the name followed by the iteration pattern.
pb::str member_name(pb::handle self, pb::handle partition, pb::handle iteration) {
    // Applies Python's % operator to the pattern, so partition E at iteration 3 gives
    // E/000003.part. Six digits are a minimum width, and iteration 1000000 simply takes seven.
    pb::str suffix = pb::str(self.attr("_iterpattern")).attr("__mod__")(iteration);
    return pb::str(pb::str(partition) + suffix);
}

// Refuse to begin anything while the member begun last still lacks bytes.
void check_no_open_member(pb::handle self) {
    // Without both attributes no member has been begun, so there is nothing to wait for.
    if (!pb::hasattr(self, "size") || !pb::hasattr(self, "n")) return;
    const std::int64_t size = as_index(self.attr("size"), "size"), n = as_index(self.attr("n"), "n");
    if (n < size)
        raise(PyExc_ValueError, "the member begun last is incomplete: " + std::to_string(n) + " of its " +
                                    std::to_string(size) + " bytes were written");
}

// --- IncrementalWriter ---------------------------------------------------------------

void writer_init(pb::object self, pb::object name) {
    // The base initializer has to run first, because the dims dictionary is read from self right
    // after it.
    tar_module().attr("Writer").attr("__init__")(self, name);
    pb::dict dims = self.attr("dims");
    // The entry serves as the index of the current iteration and as the number of finished ones,
    // which is why it starts at 0.
    dims[self.attr("_iterkey")] = 0;
    // The length 1 stands for one iteration, so sizes computed with this axis in front are those
    // of a single member.
    dims[self.attr("_partkey")] = 1;
    self.attr("partitions") = pb::dict();
    // Partition lines are kept apart from the other description lines because their leading length
    // is known only at close.
    self.attr("xml3") = pb::list();
}

// Runs its checks before it changes self: the element type, the shape, the open member, the sizes
// and the agreement with earlier calls. Only then does it record the partition, on its first call,
// and begin the member of the current iteration. Leaving array out begins the member without data,
// and the caller has to supply all its bytes before another member can start.
void writer_partition(pb::object self, pb::object name, pb::object shape, pb::object array, pb::object dtype,
                      pb::object units) {
    auto np = pb::module_::import("numpy");
    // Conversion comes before the type lookup so that a plain list or number also arrives there as
    // an array.
    if (!array.is_none()) array = np.attr("asarray")(array);
    // The tuple holds the element type, the type name written to the description and the item size
    // in bytes, in that order.
    pb::tuple type = self.attr("get_data_type")(array, dtype);
    const std::int64_t itemsize = as_index(type[2], "item size");
    pb::object partkey = self.attr("_partkey");
    // The part axis is put in front by the next step, so a shape that already names it would carry
    // it twice.
    if (shape.contains(partkey)) raise_bare(PyExc_AssertionError);
    pb::object full_shape = pb::make_tuple(partkey) + shape;  // TypeError unless a tuple

    // Nothing of a refused call is kept, the element type of the open member included.
    check_no_open_member(self);
    pb::dict dims = self.attr("dims");
    pb::dict partitions = self.attr("partitions");
    std::int64_t count = 1;
    pb::list lengths;
    for (pb::handle dim : full_shape) {
        // Every dimension has to be declared before the first partition that uses it; an unknown
        // name gives a KeyError with that name.
        if (!dims.contains(dim)) raise_object(PyExc_KeyError, dim);
        const std::int64_t length = as_index(dims[dim], "a dimension length");
        if (length < 0) raise(PyExc_ValueError, "dimension " + std::string(pb::str(dim)) + " has a negative length");
        lengths.append(length);
        // The leading part axis contributes a factor of 1, so dimensions of 4 and 3 give 1 * 4 * 3
        // = 12 elements, the size of one iteration.
        count = size_product(count, length, "partition '" + std::string(pb::str(name)) + "'");
    }
    // The member size in bytes: 12 elements of 8 bytes make 96.
    const std::int64_t size = size_product(itemsize, count, "partition '" + std::string(pb::str(name)) + "'");
    // Only too many elements are refused. An array with fewer passes, and the member then stays
    // open until the rest has been written.
    if (!array.is_none() && as_index(array.attr("size"), "array size") > count)
        raise(PyExc_ValueError, "partition '" + std::string(pb::str(name)) + "': the array has more elements than " +
                                    std::to_string(count) + " its dimensions declare");

    const bool first_call = !partitions.contains(name);
    // Later calls must give the same dimension names in the same order as the first, since the
    // description has a single block per partition that covers all its iterations.
    if (!first_call && !pb::object(partitions[name]).equal(full_shape)) raise_bare(PyExc_AssertionError);
    self.attr("dtype") = type[0];
    // The description block is queued once per partition; later iterations add only a member to
    // the file.
    if (first_call) {
        std::vector<std::string> lines{"  <partition name=\"" + kovra::escape_xml_attribute(std::string(pb::str(name))) +
                                       "\" type=\"" + std::string(pb::str(type[1])) + "\">"};
        // The first of these lines describes the part axis with length 1 and is the one
        // writer_close rewrites.
        for (pb::handle dim : full_shape) lines.push_back(dimension_line(dims[dim], dim));
        lines.push_back("  </partition>");
        pb::list xml3 = self.attr("xml3");
        for (const auto& line : lines) xml3.append(line);
        partitions[name] = full_shape;
        self.attr("shape") = lengths;
    }
    // The member name takes the current iteration count, so a partition called before the first
    // next() is written as member 000000.
    self.attr("write_header")(member_name(self, name, dims[self.attr("_iterkey")]), size);
    if (!array.is_none()) self.attr("fill")(array);
}

// Adds the length of the part axis, which is 1, to the iteration count. Members written afterwards
// get the new number, so this belongs after the last partition call of an iteration.
void writer_next(pb::object self) {
    pb::dict dims = self.attr("dims");
    pb::object iterkey = self.attr("_iterkey");
    dims[iterkey] = pb::object(dims[iterkey]) + pb::object(dims[self.attr("_partkey")]);
}

// Refuses to finish while a member lacks bytes, and does so before the description is touched, so
// the caller can complete the member and close again.
void writer_close(pb::object self) {
    check_no_open_member(self);
    pb::dict dims = self.attr("dims");
    pb::object partkey = self.attr("_partkey"), iterkey = self.attr("_iterkey");
    // The leading dimension of every partition block becomes the final iteration count.
    const pb::str partdim = dimension_line(dims[partkey], partkey);
    // After five calls of next() the line with length 1 and name part is replaced by one with
    // length 5 and name niter.
    const pb::str iterdim = dimension_line(dims[iterkey], iterkey);
    pb::list xml3 = self.attr("xml3");
    // Only xml3 is searched, so the dimension lines of ordinary arrays cannot be hit by the
    // replacement.
    for (std::size_t i = 0; i < xml3.size(); ++i)
        if (pb::object(xml3[i]).equal(partdim)) xml3[i] = iterdim;
    // The partition lines join the rest of the description here, which has to happen before the
    // base class closes the file.
    pb::list(self.attr("xml2")).attr("extend")(xml3);
    // Emptied so that a second close does not add the same blocks again.
    self.attr("xml3") = pb::list();
    tar_module().attr("Writer").attr("close")(self);
}

// --- _FakeFileObject: the equal-size parts of all iterations as one stream ------------

std::int64_t part_size(pb::handle part) {
    // Member file objects of the reader carry the size of their member record; those of
    // the interpreter's archive module keep it on their raw stream.
    if (pb::hasattr(part, "size")) return as_index(part.attr("size"), "part size");
    return as_index(part.attr("raw").attr("size"), "part size");
}

void stream_seek(pb::object self, pb::object position, pb::object whence);

// Stores the parts and their common size, then selects the first part through stream_seek. The
// stream keeps no position of its own: it follows from the current part's number and that part's
// own position.
void stream_init(pb::object self, pb::object fileparts, pb::object partsize) {
    self.attr("fileparts") = fileparts;
    self.attr("partsize") = partsize;
    self.attr("fileobj") = pb::none();
    self.attr("part") = 0;
    const std::int64_t psize = as_index(partsize, "partsize");
    // Positions are mapped to parts by division, which only works if every part has exactly this
    // size; one part of another length would shift all bytes after it.
    for (pb::handle part : fileparts)
        if (part_size(part) != psize)
            raise(PyExc_AssertionError, "a part of " + std::to_string(part_size(part)) + " bytes where every part of the "
                                    "partition holds " + std::to_string(psize));
    stream_seek(self, pb::int_(0), pb::int_(0));
}

// Splits the position into a part number and an offset in that part. With parts of 96 bytes,
// position 200 lies in part 2 at offset 8, because 200 = 2 * 96 + 8.
void stream_seek(pb::object self, pb::object position, pb::object whence) {
    const std::int64_t pos = as_index(position, "position");
    const std::int64_t psize = as_index(self.attr("partsize"), "partsize");
    pb::list parts = pb::list(self.attr("fileparts"));
    if (pos < 0) raise(PyExc_ValueError, "negative seek position " + std::to_string(pos));
    // Handled before the division below, which a part size of 0 would make invalid.
    if (pos == 0 && (parts.empty() || psize == 0)) {
        // An empty stream (no iterations, or iterations of no bytes) has position 0 only.
        self.attr("part") = 0;
        self.attr("fileobj") = parts.empty() ? pb::none() : pb::object(parts[0]);
        if (!parts.empty()) parts[0].attr("seek")(0, whence);
        return;
    }
    if (psize == 0) raise(PyExc_IndexError, "position " + std::to_string(pos) + " lies beyond the stream");
    const std::int64_t part = pos / psize, q = pos % psize;
    // The position just past the last byte is refused too: with 3 parts of 96 bytes, 288 / 96
    // gives part 3, which does not exist.
    if (part >= static_cast<std::int64_t>(parts.size()))
        raise(PyExc_IndexError, "position " + std::to_string(pos) + " lies beyond the stream of " +
                                    std::to_string(parts.size()) + " parts of " + std::to_string(psize) + " bytes");
    pb::object fileobj = parts[static_cast<std::size_t>(part)];
    // The part object and its number must change together, since stream_tell combines the position
    // of one with the other.
    self.attr("fileobj") = fileobj;
    self.attr("part") = part;
    fileobj.attr("seek")(q, whence);
}

// Adds the offset in the current part to the bytes of the parts before it, so part 2 at offset 8
// gives 200. A part read to its end gives the same position as the start of the next one, so
// nothing has to advance the part after a read.
std::int64_t stream_tell(pb::object self) {
    pb::object fileobj = self.attr("fileobj");
    if (fileobj.is_none()) return 0;
    return kovra::py::size_sum(as_index(fileobj.attr("tell")(), "tell()"),
                               size_product(as_index(self.attr("part"), "part"),
                                            as_index(self.attr("partsize"), "partsize"), "the stream position"),
                               "the stream position");
}

// Read `count` bytes of the current part into `out`; returns how many came.
std::int64_t read_part(pb::handle fileobj, char* out, std::int64_t count) {
    if (count == 0) return 0;
    // Preferred where available because the bytes go straight into the target without an
    // intermediate bytes object.
    if (pb::hasattr(fileobj, "readinto")) {
        std::int64_t got = 0;
        // One readinto may deliver less than asked for, so it is repeated on the unfilled
        // remainder until count is reached or nothing more comes.
        while (got < count) {
            // The view is writable and covers only what is still missing; it does not own the
            // memory, so out must outlive the call.
            auto view = pb::memoryview::from_memory(out + got, static_cast<pb::ssize_t>(count - got), false);
            pb::object n = fileobj.attr("readinto")(view);
            const std::int64_t k = n.is_none() ? 0 : as_index(n, "readinto()'s result");
            if (k <= 0) break;
            got += k;
        }
        return got;
    }
    pb::object chunk = fileobj.attr("read")(count);
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    // Fails with a Python TypeError if read returned something other than bytes. The buffer
    // belongs to chunk, which therefore has to stay alive until the copy below is done.
    if (PyBytes_AsStringAndSize(chunk.ptr(), &buffer, &length) != 0) throw pb::error_already_set();
    // Limits the copy to the room in out, even if read returned more than was asked for.
    const std::int64_t got = std::min<std::int64_t>(length, count);
    std::memcpy(out, buffer, static_cast<std::size_t>(got));
    return got;
}

// Copy `count` bytes of the stream from the current position into `out`, part by part:
// each whole part with one read, the first and last pieces shorter.
std::int64_t stream_transfer(pb::object self, char* out, std::int64_t count) {
    if (count == 0) return 0;
    const std::int64_t p = stream_tell(self);
    const std::int64_t psize = as_index(self.attr("partsize"), "partsize");
    const std::int64_t total = size_product(psize, static_cast<std::int64_t>(pb::len(self.attr("fileparts"))), "the stream");
    // Comparing with the remaining bytes avoids forming p + count, which could overflow for a huge
    // request. A request that is too long is refused whole, before any byte is copied.
    if (count > total - p)
        raise(PyExc_IndexError, "reading " + std::to_string(count) + " bytes at position " + std::to_string(p) +
                                    " needs bytes beyond the end of the stream (" + std::to_string(total) + ")");
    std::int64_t got = 0;
    // A positive count that passed the check above implies a part size above zero, so the
    // remainder below is well defined.
    while (got < count) {
        // Seeking anew for each piece selects the right part and sets its position, also when the
        // previous piece ended exactly at a part boundary.
        stream_seek(self, pb::int_(p + got), pb::int_(0));
        const std::int64_t q = (p + got) % psize;
        // With parts of 96 bytes, reading 120 bytes from position 80 takes pieces of 16, 96 and 8.
        const std::int64_t piece = std::min(psize - q, count - got);
        const std::int64_t k = read_part(self.attr("fileobj"), out + got, piece);
        got += k;
        if (k < piece) break;  // a part shorter than its record: the caller sees the short count
    }
    return got;
}

// Without a size, or with a negative one, returns everything from the current position to the end.
// An explicit size that reaches past the end is not shortened but raises the IndexError of
// stream_transfer.
pb::bytes stream_read(pb::object self, pb::object size) {
    std::int64_t count;
    if (size.is_none() || as_index(size, "read size") < 0) {
        const std::int64_t total = size_product(as_index(self.attr("partsize"), "partsize"),
                                                static_cast<std::int64_t>(pb::len(self.attr("fileparts"))), "the stream");
        count = std::max<std::int64_t>(0, total - stream_tell(self));
    } else {
        count = as_index(size, "read size");
    }
    // Creates the bytes object uninitialised and fills it in place, which saves a copy and is
    // allowed because nothing else refers to it yet.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count));
    if (!raw) throw pb::error_already_set();
    // Takes over the reference at once, so the object is released if the transfer throws.
    auto result = pb::reinterpret_steal<pb::bytes>(raw);
    const std::int64_t got = stream_transfer(self, PyBytes_AS_STRING(raw), count);
    if (got == count) return result;
    // After a short read only the bytes that arrived are copied out, since the rest of the buffer
    // was never written.
    return pb::bytes(PyBytes_AS_STRING(raw), static_cast<pb::ssize_t>(got));
}

// Unlike stream_read with an explicit size, this shortens the request to what is left, so it
// returns 0 at the end of the stream where the other would raise.
std::int64_t stream_readinto(pb::object self, pb::buffer target) {
    // Asks for a writable buffer, so a read-only target such as bytes is refused here.
    auto info = target.request(true);
    // The capacity is counted in bytes whatever the element type: 12 elements of 8 bytes give 96.
    const std::int64_t capacity = static_cast<std::int64_t>(info.size * info.itemsize);
    const std::int64_t total = size_product(as_index(self.attr("partsize"), "partsize"),
                                            static_cast<std::int64_t>(pb::len(self.attr("fileparts"))), "the stream");
    const std::int64_t count = std::min(capacity, std::max<std::int64_t>(0, total - stream_tell(self)));
    return stream_transfer(self, static_cast<char*>(info.ptr), count);
}

void stream_close(pb::object self) {
    for (pb::handle part : self.attr("fileparts")) part.attr("close")();
}

// --- IncrementalReader ------------------------------------------------------------------

void reader_init(pb::object self, pb::object name) {
    // Set before the base initializer because reader_start_element needs this dictionary as soon
    // as the description is parsed.
    self.attr("partitions") = pb::dict();
    tar_module().attr("Reader").attr("__init__")(self, name);
    // Gives the part axis its length, so that partition sizes computed from the dimension names
    // are those of one iteration.
    pb::dict(self.attr("dims"))[self.attr("_partkey")] = 1;
}

// Collects the partition blocks as the elements arrive in document order. A partition element
// makes its name the current one, and the dimension elements that follow extend its tuple of axis
// names. Dimension elements also go on to the base class, as nothing here adds their lengths to
// the shape.
void reader_start_element(pb::object self, pb::object tag, pb::object attrs) {
    const std::string element = pb::str(tag);
    pb::dict partitions = self.attr("partitions");
    if (element == "partition") {
        pb::object name = attrs["name"];
        // A second block of the same name would reset the type and axes recorded for the first.
        if (partitions.contains(name))
            raise(PyExc_AssertionError, "the description defines the partition " + std::string(pb::repr(name)) + " twice");
        pb::dict(self.attr("dtypes"))[name] = attrs["type"];
        pb::dict(self.attr("shapes"))[name] = pb::list();
        self.attr("name") = name;
        partitions[name] = pb::tuple();
        return;
    }
    if (element == "dimension") {
        pb::object current = self.attr("name");
        // Dimension elements occur in ordinary arrays as well; those leave the partition axes
        // alone.
        if (partitions.contains(current)) {
            pb::object dim = attrs["name"];
            // The iteration axis is recorded as the part axis, so a block with the dimensions
            // niter, n and m is kept as (part, n, m).
            pb::object axis = dim.equal(self.attr("_iterkey")) ? pb::object(self.attr("_partkey")) : dim;
            partitions[current] = pb::object(partitions[current]) + pb::make_tuple(axis);
        }
    }
    tar_module().attr("Reader").attr("startElement")(self, tag, attrs);
}

// Accepts the name of a stored array or partition and also that of a single member, so the base
// class can look up the type when reader_get_file_object hands it a member name.
pb::tuple reader_get_data_type(pb::object self, pb::object name) {
    pb::dict dtypes = self.attr("dtypes");
    if (!dtypes.contains(name)) {
        // A part member's name answers for its partition: "<partition>/<anything>".
        if (!PyUnicode_Check(name.ptr()) || !pb::str(name).attr("__contains__")("/").cast<bool>())
            raise_object(PyExc_KeyError, name);
        // Splits at the last slash, so a partition whose own name contains slashes is still found:
        // a/b/000003.part gives a/b.
        pb::object prefix = pb::str(name).attr("rpartition")("/")[pb::int_(0)];
        if (!pb::dict(self.attr("partitions")).contains(prefix))
            raise(PyExc_AssertionError, std::string(pb::repr(name)) + " is not a part of a stored partition");
        name = prefix;
    }
    return tar_module().attr("Reader").attr("get_data_type")(self, name);
}

// Returns the joined stream, the full shape including the iteration axis, the size in bytes and
// the element type. Two sizes are computed independently, one from the lengths in the block and
// one from the named dimensions, and they must agree before a member is opened.
pb::tuple reader_get_partition_object(pb::object self, pb::object name) {
    pb::dict partitions = self.attr("partitions");
    if (!partitions.contains(name))
        raise(PyExc_AssertionError, std::string(pb::repr(name)) + " is not a stored partition");
    pb::tuple type = self.attr("get_data_type")(name);
    const std::int64_t itemsize = as_index(type[2], "item size");
    pb::object shape = pb::dict(self.attr("shapes"))[name];
    pb::dict dims = self.attr("dims");
    const std::string what = "partition '" + std::string(pb::str(name)) + "'";
    std::int64_t size = itemsize;
    for (pb::handle length : shape) size = size_product(size, as_index(length, "a dimension length"), what);
    std::int64_t partsize = itemsize;
    // The part axis counts as 1 here, so this is the size of one member: 8 bytes * 1 * 4 * 3 = 96.
    for (pb::handle dim : partitions[name])
        partsize = size_product(partsize, as_index(dims[dim], "a dimension length"), what);
    const std::int64_t niter = as_index(dims[self.attr("_iterkey")], "the iteration count");
    // The whole array is allocated from the block's shape and filled from the parts, whose
    // size follows the dimensions as last declared: in a damaged description the two can
    // disagree, and the block's shape must not claim more than the parts hold.
    if (size != size_product(niter, partsize, what))
        raise(PyExc_ValueError, what + " of " + std::string(pb::repr(pb::object(self.attr("tar")).attr("name"))) +
                                    ": its block describes " + std::to_string(size) + " bytes, but its dimensions (" +
                                    std::to_string(niter) + " iterations of " + std::to_string(partsize) +
                                    " bytes) give " + std::to_string(niter * partsize));
    pb::list parts;
    try {
        // Opened in iteration order, because the place of a part in the list decides where its
        // bytes appear in the stream. Members beyond the recorded count are left out.
        for (std::int64_t i = 0; i < niter; ++i)
            parts.append(self.attr("_open_member")(member_name(self, name, pb::int_(i))));
    } catch (...) {
        // If one member cannot be opened, those opened before it are closed here, as no stream
        // exists yet that could close them.
        for (pb::handle part : parts) part.attr("close")();
        throw;
    }
    pb::object stream = this_module().attr("_FakeFileObject")(parts, partsize);
    return pb::make_tuple(stream, shape, size, type[0]);
}

// Chooses between three cases: ordinary arrays go to the base class, a partition without indices
// is served whole, and a partition with indices is reduced to one member, which the base class
// then reads like an ordinary array.
pb::tuple reader_get_file_object(pb::object self, pb::object name, pb::object indices) {
    pb::object base = tar_module().attr("Reader");
    pb::dict partitions = self.attr("partitions");
    if (!partitions.contains(name)) return base.attr("get_file_object")(self, name, indices);
    pb::tuple index(indices);
    if (index.empty()) return self.attr("get_partition_object")(name);

    const std::int64_t i = as_index(index[0], "an iteration index");
    pb::dict dims = self.attr("dims");
    const std::int64_t niter = as_index(dims[self.attr("_iterkey")], "the iteration count");
    // Negative indices do not count from the end as they would in a Python sequence.
    if (i < 0) raise(PyExc_IndexError, "iteration index " + std::to_string(i) + " is negative");
    pb::str member = member_name(self, name, pb::int_(i));
    // Members beyond the recorded count are read when they exist (an iteration written
    // without a final next()); otherwise such an index is simply out of range.
    if (i >= niter && !pb::dict(self.attr("_members")).contains(member))
        raise(PyExc_IndexError, "iteration " + std::to_string(i) + " is out of range for partition '" +
                                    std::string(pb::str(name)) + "' with " + std::to_string(niter) + " iterations");
    pb::list partshape;
    bool first = true;
    // The first axis is the part axis, already used up by the iteration index, so (part, n, m)
    // with lengths 4 and 3 leaves [4, 3].
    for (pb::handle dim : partitions[name]) {
        if (!first) partshape.append(dims[dim]);
        first = false;
    }
    // Registers the member under its own name so that the base class finds its shape there; its
    // type is found through the prefix rule of reader_get_data_type.
    pb::dict(self.attr("shapes"))[member] = partshape;
    // Only the indices after the iteration go on: for (2, 1) the member is number 2 and the base
    // class gets (1,).
    pb::tuple rest(index[pb::slice(1, static_cast<pb::ssize_t>(index.size()), 1)]);
    return base.attr("get_file_object")(self, member, rest);
}

}  // namespace

KOVRA_MODULE(iterarchive, m) {
    using kovra::py::add_method;
    m.doc() = R"(Tar data files whose arrays grow by one slice per iteration.

IncrementalWriter
    A tar data file Writer with ``partition(name, shape, array)`` for the arrays of the
    current iteration and ``next()`` to end it.
IncrementalReader
    A tar data file Reader for such files: ``get(name)`` gives a partitioned array whole
    (iterations along the first axis), ``get(name, i, ...)`` one iteration.
)";
    m.attr("np") = pb::module_::import("numpy");
    auto tar = pb::module_::import("kovra.dft.io.tar");
    pb::object writer = tar.attr("Writer");
    pb::object reader = tar.attr("Reader");
    m.attr("Writer") = writer;
    m.attr("Reader") = reader;

    // The writer and the reader get equal class attributes from here, so both use the same member
    // and axis names. Changing a value would keep the reader from finding the members or axes of
    // files written before.
    pb::dict keys;
    keys["_iterkey"] = "niter";
    keys["_partkey"] = "part";
    keys["_iterpattern"] = "/%06d.part";

    // Each class receives its own copy of the dictionary, so neither can change the attributes of
    // the other.
    pb::object iw = kovra::py::make_class(m, "IncrementalWriter", pb::make_tuple(writer), keys.attr("copy")(),
                                          R"(Writer of a tar data file with partitions.

IncrementalWriter(name)

Declare dimensions, parameters and ordinary arrays as with Writer. In every iteration,
starting with iteration 0, call ``partition(name, shape, array=None, dtype=None)`` once
per partition (``shape``: a tuple of dimension names) and then ``next()``. ``close()``
records the number of ``next()`` calls as the leading dimension "niter" of every
partition; members of an iteration not ended by ``next()`` stay in the file beyond that
count.)");
    add_method(iw, "__init__", &writer_init, pb::arg("name"));
    add_method(iw, "partition", &writer_partition, pb::arg("name"), pb::arg("shape"), pb::arg("array") = pb::none(),
               pb::arg("dtype") = pb::none(), pb::arg("units") = pb::none(),
               "Write the current iteration's member of partition ``name``.");
    add_method(iw, "__next__", &writer_next, "End the current iteration.");
    // Makes next the same function as __next__, so writer.next() and the builtin next(writer) both
    // end the iteration.
    iw.attr("next") = iw.attr("__dict__")["__next__"];
    add_method(iw, "close", &writer_close);

    pb::object stream = kovra::py::make_class(m, "_FakeFileObject", pb::make_tuple(pb::module_::import("builtins").attr("object")),
                                              pb::dict(), R"(Read-only stream over the equal-size parts of a partition.

_FakeFileObject(fileparts, partsize): byte b of the stream is byte b % partsize of part
b // partsize. Reading beyond the last part raises IndexError.)");
    add_method(stream, "__init__", &stream_init, pb::arg("fileparts"), pb::arg("partsize"));
    add_method(stream, "seek", &stream_seek, pb::arg("position"), pb::arg("whence") = 0);
    add_method(stream, "tell", &stream_tell);
    add_method(stream, "read", &stream_read, pb::arg("size") = pb::none());
    add_method(stream, "close", &stream_close);
    add_method(stream, "readinto", &stream_readinto, pb::arg("buffer"));

    pb::object ir = kovra::py::make_class(m, "IncrementalReader", pb::make_tuple(reader), keys.attr("copy")(),
                                          R"(Reader of a tar data file with partitions.

IncrementalReader(name)

Everything of Reader, and for a partitioned array N written over m iterations:
``get(N)`` has shape (m, ...) with iteration i at index i (shape (0, ...) when no
iteration was recorded), ``get(N, i, ...)`` reads only iteration i,
``get_reference(N, [])`` covers all iterations and ``get_reference(N, [i])`` one.)");
    add_method(ir, "__init__", &reader_init, pb::arg("name"));
    // Overrides the base method of the same name, so the description's elements reach
    // reader_start_element first.
    add_method(ir, "startElement", &reader_start_element, pb::arg("tag"), pb::arg("attrs"));
    add_method(ir, "get_file_object", &reader_get_file_object, pb::arg("name"), pb::arg("indices"));
    add_method(ir, "get_data_type", &reader_get_data_type, pb::arg("name"));
    add_method(ir, "get_partition_object", &reader_get_partition_object, pb::arg("name"));
}
