/*
 * Copies layered block matrices between Python objects and C++ matrices. Around a central block,
 * each lead has a chain of layers, and each layer a diagonal block and two blocks whose shapes
 * join it to its inner neighbour. read_layered yields complex matrices and read_real_layered real
 * ones, if every block is float64; both go through read_blocks, which checks that the shapes
 * chain. write_layered goes the other way and checks all targets before it changes the first.
 */
#include "pyutil/layered.hpp"

#include "pyutil/errors.hpp"
#include "pyutil/numpy.hpp"

#include <pybind11/numpy.h>

#include <optional>
#include <type_traits>
#include <vector>

namespace kovra::py {

namespace py = pybind11;

// What is no array goes through numpy.asarray first. complex128 is then read directly and float64
// widened; other numeric kinds, such as int32 or complex64, are converted by as_array, and the
// rest, strings and objects among them, raise TypeError.
MatrixXc complex_matrix(py::handle obj, const std::string& what) {
    py::array a = py::isinstance<py::array>(obj) ? py::reinterpret_borrow<py::array>(obj)
                                                  : py::array(py::module_::import("numpy").attr("asarray")(obj));
    if (a.ndim() != 2) throw py::value_error(what + ": expected a 2-D array, got " + std::to_string(a.ndim()) + "-D");
    if (a.dtype().equal(py::dtype::of<cdouble>())) return matrix_view<cdouble>(a, what);
    if (a.dtype().equal(py::dtype::of<double>())) return matrix_view<double>(a, what).cast<cdouble>();
    const char kind = a.dtype().kind();
    if (kind != 'f' && kind != 'c' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::type_error(what + ": expected a numeric array, got dtype " + dtype_name(a));
    py::array c = as_array<cdouble>(a);
    return matrix_view<cdouble>(c, what);
}

namespace {

// Layer counts per lead without the central region, which the stored counts include: a stored 3
// yields 2.
std::vector<std::size_t> real_layers(py::handle blocks, bool buffers = false) {
    const long nlead = py::cast<long>(blocks.attr("lead_num"));
    py::object nl = blocks.attr(buffers ? "ex_lead_nlayer" : "lead_nlayer");
    std::vector<std::size_t> out;
    for (long i = 0; i < nlead; ++i) {
        const long n = py::cast<long>(nl[py::int_(i)]);
        // Also keeps n - 1 at 1 or more, so the conversion to an unsigned size cannot wrap.
        if (n < 2) throw py::value_error("lead " + std::to_string(i) + " has no layer beyond the central region");
        out.push_back(static_cast<std::size_t>(n - 1));
    }
    return out;
}

// Names a block for error messages, with lead and layer counted from 0: slot("h", "upc_h", 0, 1)
// gives "h.upc_h[0][1]".
std::string slot(const std::string& what, const char* name, std::size_t i, std::size_t p) {
    return what + "." + name + "[" + std::to_string(i) + "][" + std::to_string(p) + "]";
}

}  // namespace

// Tests only that mol_h has an attribute mat; its value and the lead blocks are not looked at.
bool has_blocks(py::handle blocks) { return py::hasattr(blocks.attr("mol_h"), "mat"); }

namespace {

/// A float64 2-D array as a real matrix (TypeError for another dtype).
MatrixX<double> real_matrix(py::handle obj, const std::string& what) {
    if (!py::isinstance<py::array>(obj) || !py::reinterpret_borrow<py::array>(obj).dtype().equal(py::dtype::of<double>()))
        throw py::type_error(what + ": expected a float64 array");
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 2) throw py::value_error(what + ": expected a 2-D array, got " + std::to_string(a.ndim()) + "-D");
    return matrix_view<double>(a, what);
}

template <class T>
MatrixX<T> block_matrix(py::handle obj, const std::string& what) {
    if constexpr (std::is_same_v<T, double>)
        return real_matrix(obj, what);
    else
        return complex_matrix(obj, what);
}

template <class T>
LayeredMatrix<T> read_blocks(py::handle blocks, const std::string& what, bool buffers) {
    LayeredMatrix<T> m;
    const auto layers = real_layers(blocks, buffers);
    // Hides the function of the same name, so that blocks are read as T even when T is double.
    auto complex_matrix = [](py::handle obj, const std::string& name) { return block_matrix<T>(obj, name); };
    m.mol = complex_matrix(blocks.attr("mol_h").attr("mat"), what + ".mol_h");
    py::object d = blocks.attr("diag_h"), u = blocks.attr("upc_h"), w = blocks.attr("dwnc_h");
    m.diag.resize(layers.size());
    m.upc.resize(layers.size());
    m.dwnc.resize(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // Size of the neighbour towards the centre, at first the central block itself. With a 4x4
        // centre and layers of 2 and 3, upc must be 4x2 then 2x3, and dwnc 2x4 then 3x2.
        Eigen::Index inner = m.mol.rows();
        for (std::size_t p = 0; p < layers[i]; ++p) {
            auto get = [&](py::object& list, const char* name) {
                return complex_matrix(list[py::int_(i)][py::int_(p)].attr("mat"), slot(what, name, i, p));
            };
            m.diag[i].push_back(get(d, "diag_h"));
            m.upc[i].push_back(get(u, "upc_h"));
            m.dwnc[i].push_back(get(w, "dwnc_h"));
            const Eigen::Index s = m.diag[i][p].rows();
            if (m.diag[i][p].cols() != s || m.upc[i][p].rows() != inner || m.upc[i][p].cols() != s ||
                m.dwnc[i][p].rows() != s || m.dwnc[i][p].cols() != inner)
                throw py::value_error(what + ": the blocks of lead " + std::to_string(i) + ", layer " +
                                      std::to_string(p + 1) + " do not chain");
            inner = s;
        }
    }
    return m;
}

}  // namespace

LayeredMatrix<cdouble> read_layered(py::handle blocks, const std::string& what, bool buffers) {
    return read_blocks<cdouble>(blocks, what, buffers);
}

// Looks at the dtype of the blocks before reading them, so one that is not float64 gives nullopt
// rather than the TypeError of real_matrix. A lead without layers still raises ValueError.
std::optional<LayeredMatrix<double>> read_real_layered(py::handle blocks, const std::string& what, bool buffers) {
    auto real = [](py::handle block) {
        py::object a = block.attr("mat");
        return py::isinstance<py::array>(a) && py::reinterpret_borrow<py::array>(a).dtype().equal(py::dtype::of<double>());
    };
    if (!real(blocks.attr("mol_h"))) return std::nullopt;
    const auto layers = real_layers(blocks, buffers);
    for (const char* list : {"diag_h", "upc_h", "dwnc_h"}) {
        py::object l = blocks.attr(list);
        for (std::size_t i = 0; i < layers.size(); ++i)
            for (std::size_t p = 0; p < layers[i]; ++p)
                if (!real(l[py::int_(i)][py::int_(p)])) return std::nullopt;
    }
    return read_blocks<double>(blocks, what, buffers);
}

void write_layered(py::handle blocks, const LayeredMatrix<cdouble>& m, const std::string& what) {
    // Checked targets are collected here and written only at the end, so a wrong shape or dtype or
    // a read-only block raises while all arrays are still unchanged. The pointers refer into m,
    // which outlives them.
    std::vector<std::pair<py::array, const MatrixXc*>> jobs;
    auto target = [&](py::handle block, const MatrixXc& value, const std::string& name) {
        py::object arr = block.attr("mat");
        if (!py::isinstance<py::array>(arr)) throw py::type_error(name + ": the block holds no numpy array");
        py::array a = py::reinterpret_borrow<py::array>(arr);
        check_matrix_shape(a, value.rows(), value.cols(), name);
        if (!a.dtype().equal(py::dtype::of<cdouble>()))
            throw py::type_error(name + ": expected a complex128 block, got " + dtype_name(a));
        if (!a.writeable()) throw py::value_error(name + ": the block is read-only");
        jobs.emplace_back(a, &value);
    };
    target(blocks.attr("mol_h"), m.mol, what + ".mol_h");
    py::object d = blocks.attr("diag_h"), u = blocks.attr("upc_h"), w = blocks.attr("dwnc_h");
    // The loops follow the layers of m, so further layers in blocks stay as they are.
    for (std::size_t i = 0; i < m.lead_num(); ++i)
        for (std::size_t p = 0; p < m.layers(i); ++p) {
            target(d[py::int_(i)][py::int_(p)], m.diag[i][p], slot(what, "diag_h", i, p));
            target(u[py::int_(i)][py::int_(p)], m.upc[i][p], slot(what, "upc_h", i, p));
            target(w[py::int_(i)][py::int_(p)], m.dwnc[i][p], slot(what, "dwnc_h", i, p));
        }
    for (auto& [a, value] : jobs) mutable_matrix_view<cdouble>(a, what) = *value;
}

}  // namespace kovra::py
