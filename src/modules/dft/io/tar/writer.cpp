// Writer: one forward pass over a new tar data file.
//
// Array data go straight to the archive's file as `fill` receives them; only the lines
// of the description stay in memory until `close`, which writes them as the last member
// "info.xml". The archive is written under a temporary name beside the final one and
// renamed into place by `close`, so an interrupted run never leaves a truncated file
// under the real name, nor the name without a file. The file is made, written and moved through the package's layer
// of system calls (pyutil/system.hpp).
#include "tar_io.hpp"

#include "core/element_bytes.hpp"
#include "core/xml_text.hpp"
#include "pyutil/atomic_write.hpp"
#include "pyutil/hidden_name.hpp"
#include "pyutil/literal.hpp"
#include "pyutil/literal_writer.hpp"
#include "pyutil/system.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include <sys/stat.h>

namespace kovra::tar_io {
namespace {

namespace layer = kovra::system;

constexpr std::int64_t block_size = 512;
// Arrays that need converting are converted and written this many bytes at a time, so
// a large array never exists twice in memory.
constexpr std::int64_t conversion_chunk = std::int64_t(1) << 23;

const char* const root_line_little = "<nolv_io version=\"0.1\" endianness=\"little\">";
const char* const root_line_big = "<nolv_io version=\"0.1\" endianness=\"big\">";
const char* const root_closing = "</nolv_io>\n";

pb::module_ numpy() { return pb::module_::import("numpy"); }

// Text for the description: the value's str, escaped for an attribute (ValueError for
// characters XML cannot hold, UnicodeEncodeError for lone surrogates).
std::string attribute_text(pb::handle value) { return kovra::escape_xml_attribute(std::string(pb::str(value))); }

std::string dimension_line(const std::string& length, const std::string& dim) {
    return "    <dimension length=\"" + length + "\" name=\"" + dim + "\"/>";
}

// Name of the member begun last (the one `size` and `n` describe).
std::string last_member(pb::handle self) {
    pb::dict files = self.attr("files");
    if (files.empty()) return "";
    return pb::str(*pb::module_::import("builtins").attr("reversed")(files).begin());
}

// Refuse to begin a member or close the file while the member begun last lacks bytes:
// its header already promised them, and the archive would be unreadable.
void check_no_open_member(pb::handle self) {
    if (!pb::hasattr(self, "size") || !pb::hasattr(self, "n")) return;
    const std::int64_t size = as_index(self.attr("size"), "size"), n = as_index(self.attr("n"), "n");
    if (n < size)
        raise(PyExc_ValueError, "member '" + last_member(self) + "' is incomplete: " + std::to_string(n) +
                                    " of its " + std::to_string(size) + " bytes were written");
}

// Refuse every call that writes once the archive was given up.
void check_not_given_up(pb::handle self) {
    if (pb::hasattr(self, "_final_name") && pb::getattr(self, "_partial_name", pb::none()).is_none())
        raise(PyExc_ValueError, std::string(pb::str(self.attr("_final_name"))) +
                                    ": the data file was given up when a write into it failed; nothing more "
                                    "can be written to it (write the file anew)");
}

// The archive given up after a failed write: its file closed and its hidden name removed.
void give_up(pb::handle self) {
    pb::object partial = pb::getattr(self, "_partial_name", pb::none());
    if (partial.is_none()) return;
    self.attr("_partial_name") = pb::none();
    pb::object tar = self.attr("tar");
    try {
        tar.attr("fileobj").attr("close")();
    } catch (pb::error_already_set&) {  // the write's own error is the one raised
    }
    tar.attr("closed") = true;  // (so that nothing more is written into it)
    layer::unlink_path(pb::module_::import("os").attr("fsencode")(partial).cast<pb::bytes>());
}

// Make a step that writes the archive. A write that fails (a full disk, the file size
// limit, an I/O error, an interrupt) leaves a member without its bytes: the archive is
// given up before the error is raised, so no partial file is left behind, and the
// writer writes nothing more. The error names the file, and for want of space what
// else stands beside it.
template <class Step>
void writing(pb::handle self, Step&& step) {
    check_not_given_up(self);
    try {
        step();
    } catch (pb::error_already_set& e) {
        give_up(self);
        kovra::py::raise_write_failure(e, self.attr("_final_name"));
    } catch (...) {
        give_up(self);
        throw;
    }
}

// Check that every element of the source fits a 32-bit integer; raise OverflowError
// naming the first that does not, and the array (`member`, or the member begun last).
void check_int32_range(const pb::array& block, pb::handle self, pb::object member = pb::none()) {
    auto np = numpy();
    const char kind = block.dtype().kind();
    const auto itemsize = block.itemsize();
    pb::object check_as;
    if (kind == 'i' && itemsize > 4) check_as = np.attr("int64");
    else if (kind == 'u' && itemsize >= 4) check_as = itemsize > 4 ? np.attr("uint64") : np.attr("uint32");
    else if (kind == 'f') check_as = np.attr("float64");
    else if (kind == 'O') check_as = np.attr("int64");
    else return;  // booleans and narrower integers always fit
    pb::array flat = np.attr("ascontiguousarray")(block, check_as).attr("reshape")(-1);
    const auto count = static_cast<std::size_t>(flat.size());
    std::size_t bad;
    {
        const void* data = flat.data();
        pb::gil_scoped_release release;
        if (kind == 'i' || kind == 'O') bad = kovra::first_outside_int32(static_cast<const std::int64_t*>(data), count);
        else if (kind == 'f') bad = kovra::first_outside_int32(static_cast<const double*>(data), count);
        else if (itemsize > 4) bad = kovra::first_outside_int32(static_cast<const std::uint64_t*>(data), count);
        else bad = kovra::first_outside_int32(static_cast<const std::uint32_t*>(data), count);
    }
    if (bad < count)
        raise(PyExc_OverflowError, "array '" + (member.is_none() ? last_member(self) : std::string(pb::str(member))) +
                                       "': the value " +
                                       std::string(pb::repr(flat[pb::int_(bad)])) +
                                       " does not fit the 32-bit integers this format stores");
}

// --- the methods -------------------------------------------------------------------

void writer_init(pb::object self, pb::object name, pb::object comm) {
    auto os = pb::module_::import("os");
    auto tarfile = pb::module_::import("tarfile");
    self.attr("comm") = comm;
    self.attr("dims") = pb::dict();
    self.attr("files") = pb::dict();
    pb::list xml1;
    xml1.append(kovra::host_is_little_endian() ? root_line_little : root_line_big);
    self.attr("xml1") = xml1;
    self.attr("xml2") = pb::list();

    pb::object path = os.attr("fspath")(name);
    struct stat info;
    if (layer::stat_path(os.attr("fsencode")(path).cast<pb::bytes>(), info, true) == 0 && S_ISDIR(info.st_mode))
        layer::raise_os_error(EISDIR, path);
    // The archive grows under a hidden name in the same directory; close() renames it.
    const kovra::py::HiddenFile hidden = kovra::py::create_hidden(path);
    pb::object tar;
    try {
        tar = tarfile.attr("open")(hidden.name, "w", pb::arg("fileobj") = hidden.file);
    } catch (...) {
        kovra::py::discard_hidden(hidden);
        throw;
    }
    pb::object partial = hidden.name;
    self.attr("tar") = tar;
    self.attr("_final_name") = path;
    self.attr("_partial_name") = partial;
    self.attr("mtime") = pb::int_(pb::module_::import("time").attr("time")());
}

void writer_dimension(pb::object self, pb::object name, pb::object value) {
    pb::dict dims = self.attr("dims");
    if (dims.contains(name)) {
        pb::object old = dims[name];
        if (old.not_equal(value))
            raise(PyExc_Warning, "Dimension " + std::string(pb::str(name)) + " changed from " +
                                     std::string(pb::str(old)) + " to " + std::string(pb::str(value)));
    }
    dims[name] = value;
}

void parameter_line(pb::object self, pb::object name, pb::object value);

void writer_setitem(pb::object self, pb::object name, pb::object value) {
    try {
        parameter_line(self, name, value);
    } catch (const std::invalid_argument& e) {  // text XML cannot hold
        raise(PyExc_ValueError, "parameter " + std::string(pb::repr(name)) + ": " + e.what());
    }
}

void parameter_line(pb::object self, pb::object name, pb::object value) {
    kovra::py::StoredValue literal;
    try {
        literal = kovra::py::stored_value(value);
    } catch (const kovra::py::UnstorableValue& e) {
        raise(PyExc_ValueError, "parameter " + std::string(pb::repr(name)) + ": " + e.what());
    }
    const std::string& text = literal.text;
    const pb::object& plain = literal.value;
    // Text XML cannot hold is refused as it stands, quoted or not.
    if (PyUnicode_CheckExact(plain.ptr())) attribute_text(plain);
    std::string field = "name=\"" + attribute_text(name) + "\"";
    pb::str padded = pb::str(field).attr("ljust")(20);
    const std::string stored = attribute_text(pb::str(text));
    // A reader refuses a description with a longer value (see max_xml_attribute).
    if (stored.size() > kovra::max_xml_attribute)
        raise(PyExc_ValueError, "parameter " + std::string(pb::repr(name)) + ": its value's text of " +
                                    std::to_string(stored.size()) + " bytes is longer than the " +
                                    std::to_string(kovra::max_xml_attribute) +
                                    " bytes a data file's description holds for one value; store it as an array");
    // A reader evaluates long text only where it reads without Python's parser: a value
    // stored otherwise would come back as its text.
    pb::object unused;
    if (!PyUnicode_CheckExact(plain.ptr()) && text.size() > kovra::py::max_parsed_text &&
        kovra::py::read_plain(text, unused) != kovra::py::PlainRead::value)
        raise(PyExc_ValueError, "parameter " + std::string(pb::repr(name)) + ": its value's text of " +
                                    std::to_string(text.size()) + " bytes is longer than the " +
                                    std::to_string(kovra::py::max_parsed_text) +
                                    " bytes a data file's reader evaluates beyond numbers, strings, True, False, "
                                    "None and lists, tuples, dicts and sets of them; store it as an array");
    // What the reader makes of the text: the value written, or the writer refuses it.
    std::size_t parsed = 0;
    {
        kovra::py::ParserAllowance allowance(
            static_cast<std::size_t>(as_index(pb::getattr(self, "_parsed_text", pb::int_(0)), "_parsed_text")));
        pb::object back;
        try {
            back = kovra::py::literal_or_text(text, pb::dict(), &allowance);
        } catch (pb::value_error& e) {
            raise(PyExc_ValueError, "parameter " + std::string(pb::repr(name)) + ": " + e.what() +
                                        "; store such values as arrays");
        }
        if (!kovra::py::same_value(back, plain)) {
            std::size_t cut = text.size() > 60 ? 57 : text.size();
            while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            const std::string shown = text.substr(0, cut) + (cut < text.size() ? "..." : "");
            raise(PyExc_ValueError, "parameter " + std::string(pb::repr(name)) + ": its text '" + shown +
                                        "' would read back as " +
                                        (PyUnicode_Check(back.ptr()) ? std::string("that text")
                                                                     : "a " + std::string(Py_TYPE(back.ptr())->tp_name) +
                                                                           " of other value") +
                                        ", not as the " + Py_TYPE(plain.ptr())->tp_name +
                                        " written: a data file's reader evaluates numbers, strings, bytes, True, "
                                        "False, None, set() and lists, tuples, dicts and sets of them, nested at "
                                        "most 100 deep; store the value in such a form or as an array");
        }
        parsed = allowance.used();
    }
    const std::string line = "  <parameter " + std::string(padded) + " value=\"" + stored + "\"/>";
    pb::list(self.attr("xml1")).append(line);
    self.attr("_parsed_text") = parsed;
}

pb::tuple writer_get_data_type(pb::object self, pb::object array, pb::object dtype) {
    auto np = numpy();
    auto builtins = pb::module_::import("builtins");
    pb::object type = dtype.is_none() ? array.attr("dtype") : dtype;
    if (type.equal(builtins.attr("int")) || type.equal(builtins.attr("bool"))) type = np.attr("int32");
    // Stored elements are in the writer's own byte order, whatever the source's.
    pb::dtype dt = pb::dtype::from_args(type).attr("newbyteorder")("=");
    pb::object scalar = dt.attr("type");
    std::string type_name;
    if (scalar.is(np.attr("int32"))) type_name = "int";
    else if (scalar.is(np.attr("float64"))) type_name = "float";
    else if (scalar.is(np.attr("complex128"))) type_name = "complex";
    else {
        raise_object(PyExc_KeyError, scalar);
    }
    return pb::make_tuple(dt, type_name, dt.itemsize());
}

void writer_write(pb::object self, pb::object data);

void writer_fill(pb::object self, pb::object array, pb::args indices, pb::kwargs kwargs) {
    check_not_given_up(self);
    auto np = numpy();
    pb::dtype dtype = self.attr("dtype");
    pb::array source = np.attr("asarray")(array);
    const bool to_int32 = dtype.kind() == 'i';
    pb::object write = self.attr("write");

    if (source.dtype().equal(dtype) && (source.flags() & pb::array::c_style)) {
        if (to_int32) check_int32_range(source, self);
        write(source.attr("reshape")(-1).attr("view")(np.attr("uint8")));
        return;
    }
    // Convert (type, byte order, memory order) a block of leading-axis rows at a time.
    if (source.ndim() == 0 || source.shape(0) <= 1 ||
        static_cast<std::int64_t>(source.size()) * dtype.itemsize() <= conversion_chunk) {
        if (to_int32) check_int32_range(source, self);
        pb::array block = np.attr("ascontiguousarray")(source, dtype);
        write(block.attr("reshape")(-1).attr("view")(np.attr("uint8")));
        return;
    }
    const std::int64_t rows = source.shape(0);
    const std::int64_t row_bytes = static_cast<std::int64_t>(source.size() / rows) * dtype.itemsize();
    const std::int64_t step = std::max<std::int64_t>(1, conversion_chunk / std::max<std::int64_t>(row_bytes, 1));
    for (std::int64_t r0 = 0; r0 < rows; r0 += step) {
        pb::array part = source[pb::slice(r0, std::min(rows, r0 + step), 1)];
        if (to_int32) check_int32_range(part, self);
        pb::array block = np.attr("ascontiguousarray")(part, dtype);
        write(block.attr("reshape")(-1).attr("view")(np.attr("uint8")));
    }
}

void writer_write_header(pb::object self, pb::object name, pb::object size) {
    check_not_given_up(self);
    pb::dict files = self.attr("files");
    if (files.contains(name)) {
        PyErr_SetObject(PyExc_AssertionError, name.ptr());
        throw pb::error_already_set();
    }
    check_no_open_member(self);
    const std::int64_t nbytes = as_index(size, "member size");
    if (nbytes < 0) raise(PyExc_ValueError, "member size must not be negative");
    pb::object tar = self.attr("tar");
    pb::object info = pb::module_::import("tarfile").attr("TarInfo")(name);
    info.attr("mtime") = self.attr("mtime");
    info.attr("size") = pb::int_(nbytes);
    // The header alone: the data follow through write().
    pb::bytes header = info.attr("tobuf")(tar.attr("format"), tar.attr("encoding"), tar.attr("errors"));
    writing(self, [&] { tar.attr("fileobj").attr("write")(header); });
    files[name] = info;
    self.attr("size") = pb::int_(nbytes);
    self.attr("n") = pb::int_(0);
    tar.attr("offset") = pb::object(tar.attr("offset")) + pb::int_(pb::len(header));
    tar.attr("members").attr("append")(info);
}

void writer_write(pb::object self, pb::object data) {
    check_not_given_up(self);
    const std::int64_t size = as_index(self.attr("size"), "size");
    const std::int64_t n = as_index(self.attr("n"), "n");
    std::int64_t nbytes;
    {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_ND) != 0) throw pb::error_already_set();
        }
        nbytes = view.len;
        PyBuffer_Release(&view);
    }
    if (n + nbytes > size)
        raise(PyExc_ValueError, "member '" + last_member(self) + "' holds " + std::to_string(size) + " bytes; " +
                                    std::to_string(n) + " are written and " + std::to_string(nbytes) +
                                    " more do not fit");
    pb::object tar = self.attr("tar");
    pb::object fileobj = tar.attr("fileobj");
    // A write that fails part-way (a full disk) names the file being written.
    const std::string file = pb::str(self.attr("_final_name"));
    if (nbytes > 0) writing(self, [&] { kovra::py::naming_file(file, [&] { fileobj.attr("write")(data); }); });
    self.attr("n") = pb::int_(n + nbytes);
    if (n + nbytes == size) {
        std::int64_t blocks = size / block_size;
        const std::int64_t remainder = size % block_size;
        if (remainder > 0) {
            writing(self, [&] {
                kovra::py::naming_file(file, [&] {
                    fileobj.attr("write")(
                        pb::bytes(std::string(static_cast<std::size_t>(block_size - remainder), '\0')));
                });
            });
            blocks += 1;
        }
        tar.attr("offset") = pb::object(tar.attr("offset")) + pb::int_(blocks * block_size);
    }
}

void writer_add(pb::object self, pb::object name, pb::object shape, pb::object array, pb::object dtype,
                pb::object units, pb::object parallel, pb::object write) {
    auto np = numpy();
    check_not_given_up(self);
    // The name is the member's name too: anything but text would fail only once the
    // array's lines were recorded.
    if (!PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, "array name must be a str, not " +
                                   std::string(pb::str(pb::type::handle_of(name).attr("__name__"))));
    if (!array.is_none()) array = np.attr("asarray")(array);
    pb::tuple type = self.attr("get_data_type")(array, dtype);
    const std::string type_name = pb::str(type[1]);
    const std::int64_t itemsize = as_index(type[2], "item size");

    if (pb::dict(self.attr("files")).contains(name)) {
        PyErr_SetObject(PyExc_AssertionError, name.ptr());
        throw pb::error_already_set();
    }
    check_no_open_member(self);
    // Resolve every dimension before anything is recorded, so a failed add leaves a
    // well-formed description behind.
    pb::dict dims = self.attr("dims");
    pb::list lengths;
    std::vector<std::string> lines{"  <array name=\"" + attribute_text(name) + "\" type=\"" +
                                   type_name + "\">"};
    std::int64_t count = 1;
    for (pb::handle dim : shape) {
        if (!dims.contains(dim)) {
            raise_object(PyExc_KeyError, dim);
        }
        const std::int64_t length = as_index(dims[dim], "a dimension length");
        if (length < 0)
            raise(PyExc_ValueError, "dimension " + std::string(pb::str(dim)) + " has a negative length");
        lengths.append(length);
        count = size_product(count, length, "array '" + std::string(pb::str(name)) + "'");
        lines.push_back(dimension_line(std::to_string(length), attribute_text(dim)));
    }
    lines.push_back("  </array>");
    const std::int64_t size = size_product(itemsize, count, "array '" + std::string(pb::str(name)) + "'");
    if (!array.is_none() && static_cast<std::int64_t>(pb::array(array).size()) > count)
        raise(PyExc_ValueError, "array '" + std::string(pb::str(name)) + "' has " +
                                    std::to_string(pb::array(array).size()) + " elements, more than the " +
                                    std::to_string(count) + " its dimensions declare");

    // Values the stored integers cannot hold are refused before the member is begun.
    if (!array.is_none() && type_name == "int") check_int32_range(pb::array(array), self, name);

    self.attr("dtype") = type[0];
    pb::list xml2 = self.attr("xml2");
    for (const auto& line : lines) xml2.append(line);
    self.attr("shape") = lengths;
    self.attr("write_header")(name, size);
    if (!array.is_none()) self.attr("fill")(array);
}

// The last name of a path (the file system's bytes).
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether a file system refused a hard link because it has none (rather than for a fault
// of this file or directory).
bool no_hard_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK; }

// Move the finished archive `partial` in under `final_name`, keeping an earlier file of
// that name as its backup. The name holds a whole file at every moment: the earlier file
// gets its backup name as a second link (made under a hidden name, renamed over an
// earlier backup), and then the new file is renamed over the name. Only where the file
// system has no hard links is the earlier file renamed to its backup first, leaving the
// name empty for a moment.
void publish(pb::object partial, pb::object final_name) {
    auto fsencode = pb::module_::import("os").attr("fsencode");
    const std::string final_fs = fsencode(final_name).cast<pb::bytes>();
    const std::string partial_fs = fsencode(partial).cast<pb::bytes>();
    struct stat info;
    if (layer::stat_path(final_fs, info, true) == 0 && S_ISREG(info.st_mode)) {
        pb::object backup = backup_name(final_name);
        const std::string backup_fs = fsencode(backup).cast<pb::bytes>();
        std::string link;
        int error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            link = layer::join(layer::parent(backup_fs), kovra::py::hidden_name(base_name(backup_fs), ".incomplete"));
            error = layer::link_path(final_fs, link) == 0 ? 0 : errno;
        }
        if (error == 0) {
            if (layer::rename_path(link, backup_fs) != 0) {
                error = errno;
                layer::unlink_path(link);
                layer::raise_os_error(error, final_name, backup);
            }
            // Two names of one file: the rename leaves both (the backup was this file already).
            struct stat left;
            if (layer::stat_path(link, left, false) == 0) layer::unlink_path(link);
        } else if (no_hard_links(error)) {
            if (layer::rename_path(final_fs, backup_fs) != 0) layer::raise_os_error(errno, final_name, backup);
        } else {
            layer::raise_os_error(error, final_name, backup);
        }
    }
    if (layer::rename_path(partial_fs, final_fs) != 0) layer::raise_os_error(errno, partial, final_name);
    // What writers of the backup killed before it left behind (those of the file itself
    // went when this one began).
    const std::string backup_fs = fsencode(backup_name(final_name)).cast<pb::bytes>();
    kovra::py::remove_stale_hidden(layer::parent(backup_fs), base_name(backup_fs));
}

void writer_close(pb::object self) {
    check_not_given_up(self);
    check_no_open_member(self);
    if (pb::dict(self.attr("files")).contains("info.xml")) {
        PyErr_SetObject(PyExc_AssertionError, pb::str("info.xml").ptr());
        throw pb::error_already_set();
    }
    pb::list xml2 = self.attr("xml2");
    xml2.append(root_closing);
    pb::list lines = pb::list(self.attr("xml1")) + xml2;
    pb::bytes text = pb::str("\n").attr("join")(lines).attr("encode")("utf-8");
    self.attr("write_header")("info.xml", pb::len(text));
    self.attr("write")(text);
    writing(self, [&] {
        kovra::py::naming_file(pb::str(self.attr("_final_name")), [&] {
            pb::object tar = self.attr("tar");
            tar.attr("close")();
            tar.attr("fileobj").attr("close")();  // the archive's file is ours: tarfile leaves it open
        });
        publish(self.attr("_partial_name"), self.attr("_final_name"));
    });
}

}  // namespace

pb::object backup_name(const pb::object& path) {
    auto os_path = pb::module_::import("os").attr("path");
    pb::tuple parts = os_path.attr("split")(path);
    pb::str base = parts[1];
    const auto n = pb::len(base);
    pb::str cut = n > 4 ? pb::str(base[pb::slice(0, static_cast<pb::ssize_t>(n - 4), 1)]) : pb::str("");
    pb::str tail = n > 4 ? pb::str(base[pb::slice(static_cast<pb::ssize_t>(n - 4), static_cast<pb::ssize_t>(n), 1)])
                         : base;
    return os_path.attr("join")(parts[0], cut + pb::str(".old") + tail);
}

void bind_writer(pb::module_& m, pb::object world) {
    auto builtins = pb::module_::import("builtins");
    pb::object cls = kovra::py::make_class(m, "Writer", pb::make_tuple(builtins.attr("object")), pb::dict(),
                                           R"(Writer of a tar data file.

Writer(name, comm=world)

Declare dimensions with ``dimension(name, length)``, set parameters with
``w[name] = value``, add arrays with ``add(name, shape, array=None, dtype=None)`` (shape:
dimension names) and, for an array added without data, stream its elements with
``fill(block)`` in C order. ``close()`` writes the description "info.xml" as the last
member and moves the file into place under ``name``; an earlier file of that name is
kept under its backup name, ".old" before the last four characters of its file name
("state.dat" -> "state.old.dat"), in place of an earlier backup. Until then the archive
grows under a hidden temporary name in the same directory. At every moment, a kill
included, ``name`` holds a whole file: the earlier one until the new one is moved in
(on a file system without hard links, the earlier one is moved to its backup name
first).

A parameter reads back as it was written: numbers, text, bytes, None, True, False and
lists, tuples, dicts and sets of them, with the signs of their zeros; NumPy's scalars
and arrays, and numbers and text of other subtypes, come back as Python's own numbers,
text and lists of the same value (integers beyond Python's 4,300 decimal digits are
written in hexadecimal). Text that the reader would evaluate ("1", "None") is written in
quotes, and an object of no literal kind (a path, a date) is written as its text and
comes back as that text. What would read back otherwise raises ValueError naming the
parameter and what to store instead: a frozenset, an ordered dict or other mapping, a
range or other sequence, a long double beyond a double's digits, an object of no
literal kind inside a container, lists nested beyond 100 levels, a complex number
with an infinite or NaN imaginary part.

Element types: 32-bit integers ("int"; booleans and wider integers are stored so, and
values outside the 32-bit range raise OverflowError), doubles ("float") and double
complex numbers ("complex"). ``comm`` is stored only: the caller decides which
processes write.)");
    kovra::py::add_method(cls, "__init__", &writer_init, pb::arg("name"), pb::arg("comm") = world);
    kovra::py::add_method(cls, "dimension", &writer_dimension, pb::arg("name"), pb::arg("value"),
                          "Declare a dimension's length, or confirm it (Warning when it would change).");
    kovra::py::add_method(cls, "__setitem__", &writer_setitem, pb::arg("name"), pb::arg("value"));
    kovra::py::add_method(cls, "add", &writer_add, pb::arg("name"), pb::arg("shape"),
                          pb::arg("array") = pb::none(), pb::arg("dtype") = pb::none(),
                          pb::arg("units") = pb::none(), pb::arg("parallel") = false, pb::arg("write") = true,
                          "Declare an array over named dimensions and begin its member; fill it when "
                          "``array`` is given.");
    kovra::py::add_method(cls, "get_data_type", &writer_get_data_type,
                          pb::arg("array") = pb::none(), pb::arg("dtype") = pb::none(),
                          "(numpy dtype, type name, item size) of the stored elements.");
    kovra::py::add_method(cls, "fill", &writer_fill, pb::arg("array"),
                          "Append elements (C order, converted to the stored type) to the array added last.");
    kovra::py::add_method(cls, "write_header", &writer_write_header, pb::arg("name"),
                          pb::arg("size"), "Begin a member of ``size`` data bytes.");
    kovra::py::add_method(cls, "write", &writer_write, pb::arg("string"),
                          "Append raw bytes to the open member; pad and complete it when full.");
    kovra::py::add_method(cls, "close", &writer_close,
                          "Write the description as the last member, close the archive and move it into place.");
}

}  // namespace kovra::tar_io
