// kovra.revision: the revision of the source tree the package was built from, as the
// build found it (revision.cmake writes kovra_revision.hpp at every build).
#include <pybind11/pybind11.h>

#include "kovra_revision.hpp"

PYBIND11_MODULE(revision, m) {
    m.doc() = "Revision of the source tree from which kovra was built: the commit as git describes it when the "
              "package was built (\"-dirty\" when tracked files differed from it), or \"unknown\" where the build "
              "found no git checkout.";
    m.attr("revision") = KOVRA_REVISION;
}
