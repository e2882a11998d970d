#pragma once
/** Literal data of kovra.dft.atom.configurations and the builders of its tables. */
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace kovra::atom {

/// One state of an element row: (n, l, occ, eps), eps in Hartree.
struct OrbitalRow {
    int n;
    int l;
    int occ;
    double eps;
};

/// A literal row of the configuration table: symbol, atomic number and its states in table order.
struct ElementRow {
    const char* symbol;
    int z;
    const OrbitalRow* states;
    std::size_t count;
};

/// The rows of Z = 1 to 92 in code-point order of their symbols (element_rows.cpp, generated).
extern const ElementRow element_rows[];
extern const std::size_t element_row_count;

/// The set-up generation parameter tables, each a new dictionary (parameter_tables.cpp).
pybind11::dict make_parameters();
pybind11::dict make_parameters_extra();
pybind11::dict make_tf_parameters();

/// Runs the table generator on the data directory `path` (ending in "/"), binding its
/// working data in `ns`, and prints the regenerated table to sys.stdout (generator.cpp).
void run_generator(pybind11::dict ns, const std::string& path);

}  // namespace kovra::atom
