#include "pyutil/numpy.hpp"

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
        got += a.ndim() == 1 ? ",)" : ")";
        throw pybind11::value_error(what + ": expected shape (" + extent(rows) + ", " + extent(cols) +
                                    "), got " + got);
    }
}

}  // namespace kovra::py
