// Reader: the description of a tar data file, parsed once, and reads of its arrays.
//
// The reader is the SAX content handler of its own description. Arrays are read from
// their member straight into a new numpy array (only the selected sub-array's bytes),
// byte order fixed in place when the file came from a machine of the other order.
#include "tar_io.hpp"

#include "core/element_bytes.hpp"
#include "core/xml_text.hpp"
#include "pyutil/atomic_write.hpp"
#include "pyutil/data_file.hpp"
#include "pyutil/literal.hpp"
#include "pyutil/system.hpp"

#include <cerrno>
#include <optional>

#include <sys/stat.h>

namespace kovra::tar_io {
namespace {

pb::module_ numpy() { return pb::module_::import("numpy"); }

pb::dtype stored_dtype(const std::string& type_name, pb::handle given) {
    auto np = numpy();
    if (type_name == "int") return pb::dtype::from_args(np.attr("int32"));
    if (type_name == "float") return pb::dtype::from_args(np.attr("float64"));
    if (type_name == "complex") return pb::dtype::from_args(np.attr("complex128"));
    raise_object(PyExc_KeyError, given);
}

// Re-raise the Python error being handled as the same class, with `where` (which names
// the data file) in front of its message and the original as its cause. Errors whose
// message names the file already pass unchanged, and so do bare assertions (the format's
// invariants carry no message) and the operating system's errors (their errno stays).
[[noreturn]] void raise_naming_file(pb::error_already_set& e, const std::string& where, const std::string& path) {
    pb::object value = e.value();
    pb::object type = e.type();
    const std::string text = pb::str(value);
    if (text.empty() || text.find(path) != std::string::npos || e.matches(PyExc_OSError)) throw e;
    pb::object fresh;
    try {
        fresh = type(where + ": " + text);
    } catch (pb::error_already_set&) {
        throw e;  // a class that is not made from a message alone
    }
    if (!PyExceptionInstance_Check(fresh.ptr())) throw e;
    PyException_SetCause(fresh.ptr(), value.release().ptr());
    PyErr_SetObject(type.ptr(), fresh.ptr());
    throw pb::error_already_set();
}

// --- construction and the description ----------------------------------------------

// A data file missing under its name: what stands beside it that may hold its data (the
// earlier file its writer kept as the backup, the hidden files of writes that did not
// finish or are under way) is named in the FileNotFoundError; without any, `e` as it is.
[[noreturn]] void raise_missing(pb::error_already_set& e, pb::handle name) {
    namespace layer = kovra::system;
    auto os = pb::module_::import("os");
    pb::object path = os.attr("fspath")(name);
    if (!PyUnicode_Check(path.ptr())) throw e;
    const std::string path_fs = os.attr("fsencode")(path).cast<pb::bytes>();
    const std::string directory = layer::parent(path_fs), base = path_fs.substr(path_fs.rfind('/') + 1);
    std::vector<std::string> beside;
    const std::string backup = pb::str(os.attr("path").attr("basename")(backup_name(path)));
    struct stat info;
    if (layer::stat_path(layer::join(directory, os.attr("fsencode")(pb::str(backup)).cast<pb::bytes>()), info, true) ==
            0 &&
        S_ISREG(info.st_mode))
        beside.push_back(std::string(pb::repr(pb::str(backup))) + ", the earlier file kept when it was last written");
    for (const auto& hidden : kovra::py::hidden_files(directory, base))
        beside.push_back(std::string(pb::repr(layer::path_str(hidden))) +
                         ", a newer file whose writing did not finish or is under way");
    if (beside.empty()) throw e;
    std::string text = "No such file or directory (beside it: ";
    for (std::size_t i = 0; i < beside.size(); ++i) text += (i ? "; " : "") + beside[i];
    text += ")";
    pb::object error = pb::reinterpret_borrow<pb::object>(PyExc_FileNotFoundError)(ENOENT, text, path);
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw pb::error_already_set();
}

// The module that decompresses the file when it starts as a compressed stream does
// (gzip, bzip2, xz), or "" for a plain archive. The archive module opens such archives
// too; here their members are listed through the decompressed stream, every header
// checked, before the archive module reads any of them.
std::string compression(const std::string& head) {
    auto starts = [&](const std::string& magic, std::size_t at = 0) { return head.compare(at, magic.size(), magic) == 0; };
    if (starts("\x1f\x8b\x08")) return "gzip";  // gzip, deflate
    if (starts(std::string("\xfd" "7zXZ\0", 6))) return "lzma";
    // bzip2: "BZh", the block size digit, then a block or the end of the stream (a member
    // name may well begin with "BZh").
    if (starts("BZh") && head.size() >= 10 && head[3] >= '1' && head[3] <= '9' &&
        (starts("1AY&SY", 4) || starts("\x17\x72\x45\x38\x50\x90", 4)))
        return "bz2";
    return "";
}

/// The description's bytes (the member `info`), bounded before the parser sees them:
/// ValueError for a description beyond max_description, an attribute value beyond
/// max_xml_attribute or markup beyond max_xml_markup.
pb::bytes description(pb::object self, pb::handle info) {
    const std::int64_t size = as_index(info.attr("size"), "the size of info.xml");
    if (size > max_description)
        raise(PyExc_ValueError, "a description of " + std::to_string(size) + " bytes, more than the " +
                                    std::to_string(max_description >> 20) +
                                    " MiB a data file's description may take (it lists parameters and arrays)");
    pb::bytes text = self.attr("_open_member")("info.xml").attr("read")();
    const auto breach = kovra::find_long_xml_token(std::string_view(PyBytes_AS_STRING(text.ptr()),
                                                                    static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr()))));
    if (*breach.what)
        raise(PyExc_ValueError, std::string(breach.what) + " of more than " +
                                    std::to_string(std::string(breach.what) == "markup" ? kovra::max_xml_markup
                                                                                        : kovra::max_xml_attribute) +
                                    " bytes at byte " + std::to_string(breach.at) +
                                    ": a data file's description holds names, types, lengths and parameter values of "
                                    "less");
    return text;
}

void reader_init(pb::object self, pb::object name, pb::object comm) {
    self.attr("comm") = comm;
    self.attr("master") = pb::bool_(pb::object(comm.attr("rank")).equal(pb::int_(0)));
    for (const char* table : {"dims", "shapes", "dtypes", "parameters"}) self.attr(table) = pb::dict();
    pb::module_::import("xml.sax.handler").attr("ContentHandler").attr("__init__")(self);
    auto tarfile = pb::module_::import("tarfile");
    // One open file serves the member list and every read, so both see the same file
    // even when a writer renames a new one into place meanwhile; every read checks that
    // this file is still as it was when it was opened (rewritten in place, its members
    // would lie elsewhere than the checked listing says).
    pb::object file;
    try {
        file = kovra::py::open_data_file(name);
    } catch (pb::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) raise_missing(e, name);
        throw;
    }
    pb::object tar = pb::none();
    pb::object stream = file;
    try {
        const auto opened = kovra::py::file_state(file.attr("fileno")().cast<int>(), file.attr("name"));
        self.attr("_checked") = pb::make_tuple(opened.size, opened.mtime_ns, opened.ctime_ns, opened.links);
        const std::string head = pb::bytes(file.attr("read")(10));
        file.attr("seek")(0);
        pb::list members;
        // Every header is checked before the archive module reads the first one itself
        // (it would read an extended header of any size it states into memory).
        const std::string kind = compression(head);
        if (kind == "gzip") stream = pb::module_::import("gzip").attr("GzipFile")(pb::arg("fileobj") = file, pb::arg("mode") = "rb");
        else if (!kind.empty()) stream = pb::module_::import(kind.c_str()).attr(kind == "bz2" ? "BZ2File" : "LZMAFile")(file);
        try {
            const std::int64_t limit =
                kind.empty() ? -1
                             : decompression_limit(as_index(
                                   pb::module_::import("os").attr("fstat")(file.attr("fileno")()).attr("st_size"),
                                   "the file's size"));
            members = list_members(stream, name, limit, kind);
            // The archive module reads its first header where it is given the stream: from
            // the start, not past the end-of-archive marker where the listing stopped (a
            // stream cut after the marker has nothing there).
            if (!kind.empty()) stream.attr("seek")(0);
            tar = tarfile.attr("open")(name, "r:", stream);
        } catch (pb::error_already_set& e) {
            // A stream that is not what its first bytes promised: the decompressor's error
            // (OSError, EOFError, lzma.LZMAError) as the archive's damage, naming the file.
            if (kind.empty() || e.matches(tarfile.attr("ReadError"))) throw;
            const std::string path = pb::str(pb::module_::import("os").attr("fspath")(name));
            raise(tarfile.attr("ReadError"), std::string(pb::repr(pb::str(path))) + ": damaged " + kind +
                                                 "-compressed tar archive: " + std::string(pb::str(e.value())));
        }
        // The archive object answers from the checked list from now on; its own listing
        // would trust the headers again.
        tar.attr("members") = members;
        tar.attr("_loaded") = true;
        self.attr("tar") = tar;
        self.attr("_file") = file;
        if (!stream.is(file)) self.attr("_stream") = stream;
        // Member records by name (a later member of a name wins, as in the archive module).
        pb::dict by_name;
        for (pb::handle info : members) by_name[info.attr("name")] = info;
        self.attr("_members") = by_name;
        if (!by_name.contains("info.xml"))
            raise_object(PyExc_KeyError, pb::str("{!r} has no member 'info.xml': not a tar data file, or one "
                                                 "cut short or damaged").attr("format")(name));
        // The parse's errors name the data file and its member.
        try {
            pb::bytes text = description(self, by_name["info.xml"]);
            // One piece for the parser: fed piece by piece, it scans a token that spans
            // pieces again with each (a value of 16 MB in pieces of 64 kB takes 5 s).
            pb::object parser = pb::module_::import("xml.sax.expatreader")
                                    .attr("ExpatParser")(pb::arg("bufsize") = pb::len(text) + 1);
            parser.attr("setContentHandler")(self);
            // The package writes no document type: one is refused where it begins, before
            // any entity it declares is expanded.
            parser.attr("setProperty")(pb::module_::import("xml.sax.handler").attr("property_lexical_handler"),
                                       this_module().attr("_NoDocumentType")());
            self.attr("_parsed_text") = 0;
            pb::object source = pb::module_::import("xml.sax.xmlreader").attr("InputSource")();
            source.attr("setByteStream")(pb::module_::import("io").attr("BytesIO")(text));
            source.attr("setSystemId")(pb::str("{} (member info.xml)").attr("format")(name));
            parser.attr("parse")(source);
        } catch (pb::error_already_set& e) {
            const std::string path = pb::str(pb::module_::import("os").attr("fspath")(name));
            raise_naming_file(e, std::string(pb::repr(pb::str(path))) + ", member 'info.xml'", path);
        }
    } catch (...) {
        // A failed constructor leaves no reader, and no open archive either.
        try {
            if (!tar.is_none()) tar.attr("close")();
            if (!stream.is(file)) stream.attr("close")();
            file.attr("close")();
        } catch (pb::error_already_set&) {
        }
        throw;
    }
}

pb::object reader_open_member(pb::object self, pb::object name) {
    pb::object tar = self.attr("tar");
    if (pb::bool_(tar.attr("closed"))) raise(PyExc_OSError, "TarFile is closed");
    pb::dict members = self.attr("_members");
    if (!members.contains(name))
        raise_object(PyExc_KeyError, pb::str("filename {!r} not found in {!r}").attr("format")(name, tar.attr("name")));
    return this_module().attr("_MemberFile")(tar.attr("fileobj"), members[name], pb::getattr(self, "_file", pb::none()),
                                             pb::getattr(self, "_checked", pb::none()));
}

void reader_start_element(pb::object self, pb::object tag, pb::object attrs) {
    const std::string element = pb::str(tag);
    if (element == "nolv_io") {
        const bool file_little = pb::str(attrs["endianness"]).cast<std::string>() == "little";
        self.attr("byteswap") = pb::bool_(file_little != kovra::host_is_little_endian());
    } else if (element == "array") {
        pb::object name = attrs["name"];
        pb::dict(self.attr("dtypes"))[name] = attrs["type"];
        pb::dict(self.attr("shapes"))[name] = pb::list();
        self.attr("name") = name;
    } else if (element == "dimension") {
        pb::object length = pb::module_::import("builtins").attr("int")(attrs["length"]);
        if (as_index(length, "a dimension length") < 0)
            raise(PyExc_ValueError, "dimension " + std::string(pb::str(attrs["name"])) + " has a negative length");
        pb::object current = self.attr("name");
        pb::list(pb::dict(self.attr("shapes"))[current]).append(length);
        pb::dict(self.attr("dims"))[attrs["name"]] = length;
    } else {
        if (element != "parameter")
            raise(PyExc_AssertionError, "the description holds an element <" + element +
                                        ">, where a data file has nolv_io, array, dimension and parameter");
        // Stored parameter text is data: literals are evaluated, anything else stays text;
        // what the texts of one description send to Python's parser is bounded together.
        kovra::py::ParserAllowance allowance(
            static_cast<std::size_t>(as_index(pb::getattr(self, "_parsed_text", pb::int_(0)), "_parsed_text")));
        pb::object value;
        try {
            value = kovra::py::literal_or_text(pb::str(attrs["value"]).cast<std::string>(), pb::dict(), &allowance);
        } catch (pb::value_error& e) {  // a text refused (not one that comes back as text)
            raise(PyExc_ValueError, "parameter " + std::string(pb::repr(attrs["name"])) + ": " + e.what());
        }
        self.attr("_parsed_text") = allowance.used();
        pb::dict(self.attr("parameters"))[attrs["name"]] = value;
    }
}

pb::object reader_dimension(pb::object self, pb::object name) { return pb::dict(self.attr("dims"))[name]; }

pb::object reader_getitem(pb::object self, pb::object name) { return pb::dict(self.attr("parameters"))[name]; }

bool reader_has_array(pb::object self, pb::object name) { return pb::dict(self.attr("shapes")).contains(name); }

pb::object reader_get_parameters(pb::object self) { return self.attr("parameters"); }

pb::tuple reader_get_data_type(pb::object self, pb::object name) {
    pb::dict dtypes = self.attr("dtypes");
    if (!dtypes.contains(name)) raise_object(PyExc_KeyError, name);
    pb::object type = dtypes[name];
    pb::dtype dtype = stored_dtype(pb::str(type), type);
    return pb::make_tuple(dtype, type, dtype.itemsize());
}

pb::tuple reader_get_file_object(pb::object self, pb::object name, pb::object indices) {
    pb::tuple type = self.attr("get_data_type")(name);
    pb::dtype dtype = pb::dtype::from_args(type[0]);
    const std::int64_t itemsize = as_index(type[2], "item size");
    pb::list shape = pb::dict(self.attr("shapes"))[name];
    pb::tuple index_seq(indices);
    const std::size_t n = index_seq.size();
    if (n > shape.size())
        raise(PyExc_IndexError, "too many indices for array '" + std::string(pb::str(name)) + "': it has " +
                                    std::to_string(shape.size()) + " axes, " + std::to_string(n) + " indices given");
    std::vector<std::int64_t> index(n);
    for (std::size_t i = 0; i < n; ++i) {
        index[i] = as_index(index_seq[i], "an array index");
        const std::int64_t length = as_index(shape[i], "a dimension length");
        if (index[i] < 0 || index[i] >= length)
            raise(PyExc_IndexError, "index " + std::to_string(index[i]) + " is out of range for axis " +
                                        std::to_string(i) + " of array '" + std::string(pb::str(name)) +
                                        "' with length " + std::to_string(length));
    }
    const std::string what = "array '" + std::string(pb::str(name)) + "'";
    const std::int64_t size = size_product(itemsize, product(shape, n), what);
    // C-order byte offset of the selected sub-array.
    std::int64_t offset = 0, stride = size;
    for (std::size_t i = n; i-- > 0;) {
        offset = size_sum(offset, size_product(index[i], stride, what), what);
        if (i > 0) stride = size_product(stride, as_index(shape[i], "a dimension length"), what);
    }
    pb::object fileobj = self.attr("_open_member")(name);
    fileobj.attr("seek")(offset);
    pb::list rest;
    for (std::size_t i = n; i < shape.size(); ++i) rest.append(shape[i]);
    return pb::make_tuple(fileobj, rest, size, dtype);
}

// The (sub-)array of a plain read, on this process.
pb::object read_array_here(pb::object self, pb::object name, pb::tuple indices);

// Errors of a read name the file and the array.
template <class Read>
pb::object naming_file(pb::object self, pb::handle name, Read read) {
    try {
        return read();
    } catch (pb::error_already_set& e) {
        pb::object tar = pb::getattr(self, "tar", pb::none());
        if (tar.is_none() || !pb::hasattr(tar, "name")) throw;
        const std::string path = pb::str(tar.attr("name"));
        raise_naming_file(e, std::string(pb::repr(pb::str(path))) + ", array " + std::string(pb::repr(name)), path);
    }
}

pb::object read_array(pb::object self, pb::object name, pb::tuple indices) {
    return naming_file(self, name, [&] { return read_array_here(self, name, indices); });
}

pb::object read_array_here(pb::object self, pb::object name, pb::tuple indices) {
    pb::sequence located = self.attr("get_file_object")(name, indices);
    if (located.size() != 4) raise(PyExc_ValueError, "get_file_object must give 4 values");
    pb::object fileobj = located[0];
    pb::object shape = located[1];
    const std::int64_t size = as_index(located[2], "byte count");
    pb::dtype dtype = pb::dtype::from_args(located[3]);
    pb::array data = read_elements(fileobj, size, dtype);
    if (pb::bool_(self.attr("byteswap"))) swap_byte_order(data);
    auto np = numpy();
    if (dtype.equal(pb::dtype::from_args(np.attr("int32")))) {
        // 32-bit integers come back as the platform's default integer (after the swap).
        pb::array_t<std::int64_t> wide(data.size());
        const auto* in = static_cast<const std::int32_t*>(data.data());
        kovra::widen_int32(in, wide.mutable_data(), static_cast<std::size_t>(data.size()));
        data = wide;
    }
    pb::object result = data.attr("reshape")(pb::tuple(shape));
    if (pb::len(shape) == 0) return result.attr("item")();
    return result;
}

pb::object reader_get(pb::object self, pb::object name, pb::args indices, pb::kwargs kwargs) {
    const bool broadcast = kwargs.contains("broadcast") && pb::bool_(kwargs["broadcast"]);
    if (!broadcast) return read_array(self, name, indices);

    // Collective: the master reads, every process gets its result or its failure, so a
    // failed read raises everywhere instead of leaving the others waiting.
    const bool master = pb::bool_(self.attr("master"));
    pb::object payload = pb::none();
    std::optional<pb::error_already_set> failure;
    if (master) {
        try {
            payload = pb::make_tuple(true, read_array(self, name, indices));
        } catch (pb::error_already_set& e) {
            failure.emplace(e);
        } catch (pb::builtin_exception& e) {
            e.set_error();
            failure.emplace();
        }
        if (failure) {
            pb::object error = failure->value();
            try {
                pb::module_::import("pickle").attr("dumps")(error);
            } catch (pb::error_already_set&) {
                error = pb::module_::import("builtins")
                            .attr("RuntimeError")(std::string(pb::str(failure->type().attr("__name__"))) + ": " +
                                                  std::string(pb::str(error)));
            }
            payload = pb::make_tuple(false, error);
        }
    }
    pb::tuple received = this_module().attr("mpi_broadcast")(payload, 0, self.attr("comm"));
    if (failure) throw *failure;
    if (!pb::bool_(received[0])) {
        pb::object error = received[1];
        raise_object(pb::type::handle_of(error), error);
    }
    return received[1];
}

pb::object reference_here(pb::object self, pb::object name, pb::object indices, pb::object length);

pb::object reader_get_reference(pb::object self, pb::object name, pb::object indices, pb::object length) {
    return naming_file(self, name, [&] { return reference_here(self, name, indices, length); });
}

pb::object reference_here(pb::object self, pb::object name, pb::object indices, pb::object length) {
    pb::sequence located = self.attr("get_file_object")(name, indices);
    if (located.size() != 4) raise(PyExc_ValueError, "get_file_object must give 4 values");
    pb::object fileobj = located[0];
    if (pb::dtype::from_args(located[3]).equal(pb::dtype::from_args(numpy().attr("int32"))))
        raise(PyExc_AssertionError, "array " + std::string(pb::repr(name)) +
                                        " holds 32-bit integers, which are read whole (get), not by reference");
    return this_module().attr("TarFileReference")(fileobj, located[1], located[3], self.attr("byteswap"), length);
}

void reader_close(pb::object self) {
    self.attr("tar").attr("close")();
    // The archive module leaves a file it was given open.
    if (pb::hasattr(self, "_stream")) self.attr("_stream").attr("close")();
    if (pb::hasattr(self, "_file")) self.attr("_file").attr("close")();
}

}  // namespace

/// The lexical handler of a description's parse: a document type declaration (whose
/// entities would expand, a few hundred bytes to gigabytes) refuses the description.
void refuse_document_type(pb::object /*self*/, pb::object name, pb::object /*public_id*/, pb::object /*system_id*/) {
    raise(PyExc_ValueError, "the description declares a document type (<!DOCTYPE " +
                                std::string(pb::str(pb::repr(name))) +
                                " ...>), which a data file's description never holds: its entities are not expanded");
}

void bind_reader(pb::module_& m, pb::object world) {
    pb::object lexical = kovra::py::make_class(m, "_NoDocumentType",
                                               pb::make_tuple(pb::module_::import("xml.sax.handler").attr("LexicalHandler")),
                                               pb::dict(), "Refuses a description that declares a document type.");
    kovra::py::add_method(lexical, "startDTD", &refuse_document_type, pb::arg("name"), pb::arg("public_id"),
                          pb::arg("system_id"));
    auto handler = pb::module_::import("xml.sax.handler").attr("ContentHandler");
    pb::object cls = kovra::py::make_class(m, "Reader", pb::make_tuple(handler), pb::dict(),
                                           R"(Reader of a tar data file.

Reader(name, comm=world)

Every process that creates a reader opens the archive and parses its description. A
file missing under its name raises FileNotFoundError naming what stands beside it that
may hold its data: the earlier file that its writer kept (".old" before the last four
characters of the name) and hidden files of writes that did not finish (".incomplete").
``dimension(name)`` gives a dimension's length, ``reader[name]`` a parameter (stored
literals evaluated: numbers, booleans, None, inf, nan, strings, lists and tuples of
them; any other text comes back as text, and nothing in a file is ever run),
``has_array(name)`` tells whether an array is stored, ``get(name, *indices)`` returns
the array or the sub-array that leading indices select (a scalar when no axis is
left; 32-bit integers come back as int64), and ``get_reference(name, indices)`` a lazy
TarFileReference. ``get(..., broadcast=True)`` is collective over ``comm``: rank 0
reads and every process gets its result, or raises its error. Every read of an array
(by get or a reference) reads the file opened, and checks that it is as it was when it
was opened: a file written since (in place too) raises OSError naming it. Indices outside
0 <= i < length raise IndexError. Every member header is checked before it is trusted:
a damaged archive raises tarfile.ReadError naming the file and the fault, and errors of
the description and of reads name the file. A compressed archive (gzip, bzip2, xz) is
decompressed no further than 64 times its size (at least 16 MiB), and the description
is parsed only up to 4 MiB, with attribute values of at most 1 MiB and without a
document type declaration. Parameter texts that need Python's parser (complex numbers,
bytes, sums) may take 256 KiB together.)");
    using kovra::py::add_method;
    add_method(cls, "__init__", &reader_init, pb::arg("name"), pb::arg("comm") = world);
    add_method(cls, "startElement", &reader_start_element, pb::arg("tag"), pb::arg("attrs"));
    add_method(cls, "dimension", &reader_dimension, pb::arg("name"));
    add_method(cls, "__getitem__", &reader_getitem, pb::arg("name"));
    add_method(cls, "has_array", &reader_has_array, pb::arg("name"));
    add_method(cls, "get_parameters", &reader_get_parameters);
    add_method(cls, "get_data_type", &reader_get_data_type, pb::arg("name"));
    add_method(cls, "get_file_object", &reader_get_file_object, pb::arg("name"), pb::arg("indices"),
               "(file object at the sub-array, remaining shape, byte count, dtype).");
    add_method(cls, "get", &reader_get, pb::arg("name"));
    add_method(cls, "get_reference", &reader_get_reference, pb::arg("name"), pb::arg("indices"),
               pb::arg("length") = pb::none());
    add_method(cls, "close", &reader_close);
    add_method(cls, "_open_member", &reader_open_member, pb::arg("name"),
               "A new file object on the archive member ``name`` (KeyError when there is none).");
}

}  // namespace kovra::tar_io
