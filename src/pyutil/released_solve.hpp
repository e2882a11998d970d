#pragma once
/** A layered solve run without the interpreter lock, a singular block it meets raised as
 *  numpy's LinAlgError. */
#include "core/block_tridiagonal.hpp"
#include "pyutil/errors.hpp"

#include <pybind11/pybind11.h>

namespace kovra::py {

/// Run `solve` (C++ alone: it touches no Python object) with the GIL released; a
/// SingularBlock it throws is raised as numpy's LinAlgError, with its message, once the
/// GIL is held again.
template <class F>
void solve_released(F&& solve) {
    try {
        pybind11::gil_scoped_release nogil;
        solve();
    } catch (const SingularBlock& e) {
        raise_linalg_error(e.what());
    }
}

}  // namespace kovra::py
