/*
 * Describes and checks numpy arrays, and allocates zeroed column-ordered blocks. untouched_zeros
 * fills small blocks by hand but leaves large ones to the system's zeroed pages, which a capsule
 * releases through unmap once no array refers to them.
 */
#include "pyutil/numpy.hpp"

#include "pyutil/sizes.hpp"

#include <sys/mman.h>

#include <new>

namespace kovra::py {

std::string dtype_name(const pybind11::array& a) { return pybind11::str(a.dtype()); }

bool is_complex(const pybind11::array& a) { return a.dtype().kind() == 'c'; }

void check_matrix_shape(const pybind11::array& a, pybind11::ssize_t rows, pybind11::ssize_t cols,
                        const std::string& what) {
    auto extent = [](pybind11::ssize_t n) { return n < 0 ? std::string("any") : std::to_string(n); };
    if (a.ndim() != 2 || (rows >= 0 && a.shape(0) != rows) || (cols >= 0 && a.shape(1) != cols)) {
        std::string got = "(";
        for (pybind11::ssize_t d = 0; d < a.ndim(); ++d)
            got += (d ? ", " : "") + std::to_string(a.shape(d));
        // One dimension prints as Python writes it, "(3,)".
        got += a.ndim() == 1 ? ",)" : ")";
        throw pybind11::value_error(what + ": expected shape (" + extent(rows) + ", " + extent(cols) +
                                    "), got " + got);
    }
}

namespace {

struct Mapping {
    void* data;
    std::size_t bytes;
};

// The capsule's destructor receives one pointer, while munmap also needs the length, hence the
// heap-allocated pair.
void unmap(void* p) {
    auto* m = static_cast<Mapping*>(p);
    munmap(m->data, m->bytes);
    delete m;
}

}  // namespace

pybind11::array untouched_zeros(const pybind11::dtype& dtype, pybind11::ssize_t rows, pybind11::ssize_t cols) {
    if (rows < 0 || cols < 0) throw pybind11::value_error("untouched_zeros: negative extent");
    const pybind11::ssize_t item = dtype.itemsize();
    const std::int64_t bytes = size_product(size_product(rows, cols, "a zero block"), item, "a zero block");
    // For 3 x 2 doubles the strides are 8 bytes between rows and 24 between columns; the max keeps
    // the column stride nonzero when there are no rows.
    const std::vector<pybind11::ssize_t> shape{rows, cols}, strides{item, item * std::max<pybind11::ssize_t>(rows, 1)};
    // Empty blocks also take this branch, since mmap refuses a length of zero. A 1024 x 512 block
    // of doubles is exactly 4 MiB and is mapped.
    if (bytes < (std::int64_t(4) << 20)) {
        pybind11::array out(dtype, shape, strides);
        std::fill_n(static_cast<char*>(out.mutable_data()), bytes, char(0));
        return out;
    }
    void* data = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_NOHUGEPAGE
    madvise(data, static_cast<std::size_t>(bytes), MADV_NOHUGEPAGE);
#endif
    auto* mapping = new Mapping{data, static_cast<std::size_t>(bytes)};
    pybind11::capsule owner(mapping, &unmap);
    // Given a base object, pybind11 wraps the memory instead of copying it, and the array keeps
    // the mapping alive.
    return pybind11::array(dtype, shape, strides, data, owner);
}

}  // namespace kovra::py
