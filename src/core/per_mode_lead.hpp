#pragma once
/** A lead that falls apart into one chain per transverse mode: its couplings multiples of
 *  the identity, its layer's Hamiltonian H00 = U diag(e) U^H.
 */
#include "core/types.hpp"

#include <memory>
#include <optional>

namespace kovra {

/// c when m is exactly c times the identity, nothing otherwise.
std::optional<cdouble> scalar_of(const Eigen::Ref<const MatrixXc>& m);

/// |a - a^H| within 16 ulp of the largest entry: the Hermitian test of the mode route.
bool hermitian(const Eigen::Ref<const MatrixXc>& a);

/// H00 = U diag(e) U^H of a lead's principal layer.
struct TransverseModes {
    MatrixXc h00;
    Eigen::VectorXd e;
    MatrixXc u;
};

/// The transverse modes of H00, kept for the last few leads: H00 stays the same from
/// energy to energy, and its eigensolve is most of the per-mode route's time (three
/// quarters at block 100). A lead is recognised by its H00's entries, so blocks changed
/// between calls are solved again. Null when the eigensolve fails.
std::shared_ptr<const TransverseModes> transverse_modes(const Eigen::Ref<const MatrixXc>& h00);

/// out = U diag(w) U^H (U square: the transverse modes' vectors as columns).
void modal_sum(const MatrixXc& u, const Eigen::VectorXcd& w, MatrixXc& out);

}  // namespace kovra
