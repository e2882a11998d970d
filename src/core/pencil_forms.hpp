#pragma once
/** A lead's blocks as the pencil P(lambda, E) = A10 / lambda + A00 + lambda A01 (A = H - E S,
 *  A10 = A01^H at a real E) and its products with vectors summed in double-double: what the
 *  refinements of single modes next to special energies need (core/ordinary_edge.hpp,
 *  core/mode_polish.hpp). Each product of two doubles is exact, each sum double-double, over
 *  a block's nonzero entries alone (the leads of lattice models hold a few per row). */
#include "core/double_double.hpp"
#include "core/types.hpp"

#include <vector>

namespace kovra::leads {

/// A block's nonzero entries, for its products in double-double.
struct Nonzeros {
    std::vector<Eigen::Index> row, col;
    std::vector<cdouble> value;

    explicit Nonzeros(const Eigen::Ref<const MatrixXc>& m) {
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            for (Eigen::Index i = 0; i < m.rows(); ++i)
                if (m(i, j) != 0.0) {
                    row.push_back(i);
                    col.push_back(j);
                    value.push_back(m(i, j));
                }
    }

    /// a b exactly to double-double.
    static dd::CDD times(cdouble a, cdouble b) {
        return {dd::product(a.real(), b.real()) + -dd::product(a.imag(), b.imag()),
                dd::product(a.real(), b.imag()) + dd::product(a.imag(), b.real())};
    }

    /// y^H m u in double-double.
    dd::CDD form(const VectorXc& y, const VectorXc& u) const {
        dd::CDD acc;
        for (std::size_t k = 0; k < value.size(); ++k) acc = acc + dd::conj_times(y(row[k]), times(value[k], u(col[k])));
        return acc;
    }

    /// m u (`adjoint`: m^H u), each row in double-double.
    std::vector<dd::CDD> apply(const VectorXc& u, bool adjoint = false) const {
        std::vector<dd::CDD> out(static_cast<std::size_t>(u.size()));
        for (std::size_t k = 0; k < value.size(); ++k) {
            const auto to = static_cast<std::size_t>(adjoint ? col[k] : row[k]);
            const cdouble a = adjoint ? std::conj(value[k]) : value[k];
            out[to] = out[to] + times(a, u(adjoint ? row[k] : col[k]));
        }
        return out;
    }
};

/// The lead's blocks with their nonzeros, for the pencil's forms and products.
struct Pencil {
    const Eigen::Ref<const MatrixXc>&h00, &s00, &h01, &s01;
    Nonzeros n00, m00, n01, m01;

    Pencil(const Eigen::Ref<const MatrixXc>& a, const Eigen::Ref<const MatrixXc>& b, const Eigen::Ref<const MatrixXc>& c,
           const Eigen::Ref<const MatrixXc>& d)
        : h00(a), s00(b), h01(c), s01(d), n00(a), m00(b), n01(c), m01(d) {}

    /// P(lambda, e) = A10 / lambda + A00 + lambda A01 in double.
    MatrixXc at(cdouble lambda, double e) const {
        MatrixXc p = h00 - e * s00;
        p += lambda * (h01 - e * s01);
        p += (h01.adjoint() - e * s01.adjoint()) / lambda;
        return p;
    }

    /// (alpha, beta, gamma) = y^H (A10, A00, A01) u in double-double, A = H - E S.
    void coefficients(const VectorXc& y, const VectorXc& u, dd::DD energy, dd::CDD& alpha, dd::CDD& beta,
                      dd::CDD& gamma) const {
        // y^H X10 u = conj(u^H X01 y)
        alpha = dd::conj(n01.form(u, y)) + -(dd::conj(m01.form(u, y)) * energy);
        beta = n00.form(y, u) + -(m00.form(y, u) * energy);
        gamma = n01.form(y, u) + -(m01.form(y, u) * energy);
    }

    /// (A10 u, A00 u, A01 u) in double-double, A = H - E S.
    void products(const VectorXc& u, dd::DD energy, std::vector<dd::CDD>& a10u, std::vector<dd::CDD>& a00u,
                  std::vector<dd::CDD>& a01u) const {
        auto combine = [&](const std::vector<dd::CDD>& h, const std::vector<dd::CDD>& s) {
            std::vector<dd::CDD> out(h.size());
            for (std::size_t i = 0; i < h.size(); ++i) out[i] = h[i] + -(s[i] * energy);
            return out;
        };
        a10u = combine(n01.apply(u, true), m01.apply(u, true));
        a00u = combine(n00.apply(u), m00.apply(u));
        a01u = combine(n01.apply(u), m01.apply(u));
    }
};

}  // namespace kovra::leads
