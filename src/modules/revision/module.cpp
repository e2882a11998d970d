// kovra.revision: the revision of the source tree the package was built from.
#include <pybind11/pybind11.h>

#ifndef KOVRA_REVISION
#define KOVRA_REVISION "172M"
#endif

PYBIND11_MODULE(revision, m) {
    m.doc() = "Revision of the source tree from which kovra was built.";
    m.attr("revision") = KOVRA_REVISION;
}
