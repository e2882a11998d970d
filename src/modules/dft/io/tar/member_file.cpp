// A readable, seekable file object on one member of an open archive.
//
// The reader opens one per query. Reads go straight from the archive's file into the
// caller's buffer: with pread on the descriptor when the archive is a plain file (no
// shared position, no intermediate copies), through the archive object otherwise. Given
// the reader's file and what was checked of it at its open, each read is refused when
// that file changed before or while it read (the member lies where the checked listing
// said only in the file that was checked).
#include "tar_io.hpp"

#include "pyutil/data_file.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace kovra::tar_io {
namespace {

// Longest single pread; between pieces the interpreter can handle signals (Ctrl-C).
constexpr std::int64_t max_piece = std::int64_t(1) << 26;

class MemberFile {
public:
    MemberFile(pb::object archive, pb::object info, pb::object source, pb::object checked)
        : archive_(std::move(archive)), source_(std::move(source)) {
        if (!source_.is_none()) {
            pb::tuple state(checked);
            if (state.size() != 4) raise(PyExc_ValueError, "_MemberFile: checked must be (size, mtime_ns, ctime_ns, nlink)");
            checked_ = kovra::py::FileState{as_index(state[0], "size"), as_index(state[1], "mtime_ns"),
                                            as_index(state[2], "ctime_ns"),
                                            static_cast<std::uint64_t>(as_index(state[3], "nlink"))};
        }
        name_ = pb::str(info.attr("name"));
        if (!info.attr("isreg")().cast<bool>() || info.attr("issparse")().cast<bool>())
            raise(PyExc_ValueError, "archive member '" + name_ + "' is not a regular file");
        offset_ = as_index(info.attr("offset_data"), "offset_data");
        size_ = as_index(info.attr("size"), "size");
        auto io = pb::module_::import("io");
        direct_ = pb::isinstance(archive_, io.attr("BufferedReader")) || pb::isinstance(archive_, io.attr("FileIO"));
    }

    const std::string& name() const { return name_; }
    std::int64_t size() const { return size_; }
    bool closed() const { return closed_; }
    std::int64_t tell() const {
        check_open();
        return pos_;
    }
    void close() { closed_ = true; }

    std::int64_t seek(pb::handle offset, int whence) {
        check_open();
        const std::int64_t off = as_index(offset, "seek offset");
        std::int64_t target;
        switch (whence) {
            case 0: target = off; break;
            case 1: target = size_sum(pos_, off, "the seek position"); break;
            case 2: target = size_sum(size_, off, "the seek position"); break;
            default: raise(PyExc_ValueError, "invalid whence (" + std::to_string(whence) + ")");
        }
        if (target < 0) raise(PyExc_ValueError, "negative seek position " + std::to_string(target));
        pos_ = target;
        return pos_;
    }

    pb::bytes read(pb::handle count) {
        check_open();
        std::int64_t want = size_ - std::min(pos_, size_);
        if (!count.is_none()) {
            const std::int64_t c = as_index(count, "read size");
            if (c >= 0) want = std::min(want, c);
        }
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
        if (!raw) throw pb::error_already_set();
        auto result = pb::reinterpret_steal<pb::bytes>(raw);
        const std::int64_t got = fill(PyBytes_AS_STRING(raw), want);
        if (got == want) return result;
        // The archive file ended inside the member: hand back what is there.
        return pb::bytes(PyBytes_AS_STRING(raw), static_cast<pb::ssize_t>(got));
    }

    std::int64_t readinto(pb::buffer target) {
        check_open();
        auto info = target.request(true);
        const std::int64_t capacity = static_cast<std::int64_t>(info.size * info.itemsize);
        const std::int64_t want = std::min(capacity, size_ - std::min(pos_, size_));
        return fill(static_cast<char*>(info.ptr), want);
    }

private:
    void check_open() const {
        if (closed_) raise(PyExc_ValueError, "I/O operation on closed file");
    }

    // Copy `want` bytes of the member from the current position into `out`; returns the
    // count copied (fewer only when the archive file itself ends early).
    std::int64_t fill(char* out, std::int64_t want) {
        check_source();
        const std::int64_t got = copy(out, want);
        check_source();  // written while it read: what was read is not what was checked
        return got;
    }

    void check_source() {
        if (source_.is_none()) return;
        kovra::py::check_unchanged(source_.attr("fileno")().cast<int>(), checked_, source_.attr("name"));
    }

    std::int64_t copy(char* out, std::int64_t want) {
        std::int64_t got = 0;
        if (direct_) {
            const int fd = archive_.attr("fileno")().cast<int>();  // raises once the archive is closed
            while (got < want) {
                const std::int64_t piece = std::min(want - got, max_piece);
                ssize_t k;
                int err = 0;
                {
                    pb::gil_scoped_release release;
                    k = ::pread(fd, out + got, static_cast<std::size_t>(piece),
                                static_cast<off_t>(offset_ + pos_ + got));
                    if (k < 0) err = errno;
                }
                if (k < 0) {
                    if (err == EINTR) {
                        if (PyErr_CheckSignals() != 0) throw pb::error_already_set();
                        continue;
                    }
                    errno = err;
                    PyErr_SetFromErrno(PyExc_OSError);
                    throw pb::error_already_set();
                }
                if (k == 0) break;
                got += k;
                if (got < want && PyErr_CheckSignals() != 0) throw pb::error_already_set();
            }
        } else {
            archive_.attr("seek")(offset_ + pos_);
            while (got < want) {
                auto view = pb::memoryview::from_memory(out + got, static_cast<pb::ssize_t>(want - got), false);
                pb::object n = archive_.attr("readinto")(view);
                const std::int64_t k = n.is_none() ? 0 : as_index(n, "readinto()'s result");
                if (k <= 0) break;
                got += k;
            }
        }
        pos_ += got;
        return got;
    }

    pb::object archive_;
    pb::object source_;  ///< the reader's file, or None: not checked
    kovra::py::FileState checked_;
    std::string name_;
    std::int64_t offset_ = 0, size_ = 0, pos_ = 0;
    bool direct_ = false, closed_ = false;
};

}  // namespace

void bind_member_file(pb::module_& m) {
    // A second run of the module body (after the module was dropped from sys.modules)
    // finds the class registered by the first.
    if (auto* known = pb::detail::get_type_info(typeid(MemberFile))) {
        m.attr("_MemberFile") = pb::handle(reinterpret_cast<PyObject*>(known->type));
        return;
    }
    pb::class_<MemberFile>(m, "_MemberFile", R"(Read-only file object on one member of an open tar archive.

_MemberFile(fileobj, tarinfo, source=None, checked=None): ``fileobj`` is the archive's
underlying file, ``tarinfo`` the member's header record. Reads stay within the member
and end with the archive. With ``source`` (the data file open, whose ``fileno()`` and
``name`` are read) and ``checked`` (its size, mtime_ns, ctime_ns and nlink when the
listing was checked), a read of a file that changed since, before or while it reads,
raises OSError naming it.)")
        .def(pb::init<pb::object, pb::object, pb::object, pb::object>(), pb::arg("fileobj"), pb::arg("tarinfo"),
             pb::arg("source") = pb::none(), pb::arg("checked") = pb::none())
        .def_property_readonly("name", &MemberFile::name)
        .def_property_readonly("size", &MemberFile::size, "Length of the member's data in bytes.")
        .def_property_readonly("closed", &MemberFile::closed)
        .def("read", &MemberFile::read, pb::arg("size") = pb::none())
        .def("readinto", &MemberFile::readinto, pb::arg("buffer"))
        .def("seek", &MemberFile::seek, pb::arg("offset"), pb::arg("whence") = 0)
        .def("tell", &MemberFile::tell)
        .def("close", &MemberFile::close)
        .def("readable", [](const MemberFile&) { return true; })
        .def("seekable", [](const MemberFile&) { return true; })
        .def("__enter__", [](pb::object self) { return self; })
        .def("__exit__", [](MemberFile& f, pb::args) { f.close(); });
}

}  // namespace kovra::tar_io
