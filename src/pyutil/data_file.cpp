/*
 * Opens data files by descriptor, turns away whatever is not a regular file, and lets a reader
 * notice later changes. open_data_file opens first and asks fstat afterwards, so the answer
 * concerns the very file held and not what the path may name a moment later. A reader takes a
 * FileState with file_state and hands it to check_unchanged before relying on what it checked.
 */
#include "pyutil/data_file.hpp"

#include "pyutil/errors.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::py {

namespace pb = pybind11;

const char* not_a_regular_file(unsigned mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "no regular file";
}

pb::object open_data_file(pb::handle path) {
    pb::object name = pb::module_::import("os").attr("fspath")(path);
    PyObject* encoded = nullptr;
    // Encodes a str as the file system does and refuses an embedded null byte.
    if (!PyUnicode_FSConverter(name.ptr(), &encoded)) throw pb::error_already_set();
    const pb::object bytes = pb::reinterpret_steal<pb::object>(encoded);
    int fd;
    {
        pb::gil_scoped_release release;
        // O_NONBLOCK lets the open of a FIFO without a writer return at once, and a call
        // interrupted by a signal is repeated. The lock is released because a slow file system can
        // still hold up the open.
        do fd = ::open(PyBytes_AS_STRING(bytes.ptr()), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        // Saved because stat may overwrite errno before the error is raised.
        const int error = errno;
        // A socket cannot be opened (ENXIO): what stands there is named, as for a FIFO.
        struct stat st;
        const char* what = nullptr;
        if (error == ENXIO && ::stat(PyBytes_AS_STRING(bytes.ptr()), &st) == 0) what = not_a_regular_file(st.st_mode);
        if (what)
            raise_python(PyExc_OSError, std::string(pb::repr(name)) + " is " + what +
                                            ", not a regular file: data files are read from regular files only");
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw pb::error_already_set();
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw pb::error_already_set();
    }
    if (const char* what = not_a_regular_file(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_IsADirectoryError, name.ptr());
            throw pb::error_already_set();
        }
        raise_python(PyExc_OSError, std::string(pb::repr(name)) + " is " + what +
                                        ", not a regular file: data files are read from regular files only");
    }
    // Reads of a regular file never wait; the flag goes, so that nothing downstream sees it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    pb::object file;
    try {
        file = pb::module_::import("builtins").attr("open")(fd, "rb");
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A file opened from a descriptor has the number as its name; setting it on the raw file makes
    // the buffered file report the path.
    file.attr("raw").attr("name") = name;
    return file;
}

FileState file_state(int fd, pb::handle path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw pb::error_already_set();
    }
    const auto ns = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileState{std::int64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim), std::uint64_t(st.st_nlink)};
}

void check_unchanged(int fd, const FileState& then, pb::handle path) {
    const FileState now = file_state(fd, path);
    // A file renamed over this one takes its link count from 1 to 0 and moves its change time,
    // which passes; a rewrite in place with the modification time put back keeps the count at 1
    // and fails on the change time.
    if (now.size == then.size && now.mtime_ns == then.mtime_ns &&
        (now.ctime_ns == then.ctime_ns || now.links != then.links))
        return;
    raise_python(PyExc_OSError, std::string(pb::repr(path)) +
                                    " changed after it was opened and checked, so it is not read: open it again once "
                                    "it is written");
}

}  // namespace kovra::py
