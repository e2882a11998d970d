// _kovra: the package's compiled kernels that the transport and Bloch-sum modules load.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(_kovra, m) {
    m.doc() = "Compiled kernels of the kovra package.";
}
