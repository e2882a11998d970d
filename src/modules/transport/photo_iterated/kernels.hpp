#pragma once
/** The single-energy kernels of Vuzo and the per-energy sweeps that the expansion route
 *  and the self-consistent loop run in C++ on the same formulas. */
#include "vuzo.hpp"

#include "core/photon_scf.hpp"

#include <optional>

namespace kovra::photoiter {

/// What a spin and k-point fix for every energy: dense S and H/Hartree, the lead blocks'
/// index sets, lead levels and kt, the coupling M = MP (l . P) and its adjoint.
struct Context {
    Context(const Module& mod, py::object self);
    /// ll_index[i][-1] of every lead (the blocks that the lead self-energies occupy).
    void load_lead_index();
    void load_sh(py::handle s, py::handle k);
    void load_fermi();
    void load_coupling(py::handle k);
    /// A lead self-energy object's block, in Hartree, checked against its lead's layer.
    CMatrix lead_sigma(py::handle block, std::size_t l) const;
    /// lead_selfenergies[l][gei] of every lead, in Hartree.
    std::vector<CMatrix> lead_sigmas(py::handle gei) const;
    /// Gr at `energy` (LinAlgError when singular).
    CMatrix retarded(cdouble energy, const std::vector<CMatrix>& sigmas, const CMatrix* photon) const;
    CMatrix lead_keldysh(cdouble energy, const std::vector<CMatrix>& sigmas, bool lesser) const;

    py::object self;
    double hartree;
    Eigen::Index nb = 0;
    std::vector<std::vector<Eigen::Index>> lead_index;
    CMatrix s_mat, h_mat, m_mat, mh_mat;
    std::vector<double> mu;
    double kt = 0, n_photon = 0;
    bool aba = true;
    long long nge = 1;
};

/// Local position of a group and member index of an energy of this process's groups.
struct EnergyPlace {
    long long position, member;
};
std::optional<EnergyPlace> find_energy(py::object self, cdouble energy);

/// This process's grid: its energies in local order and their global grid indices.
struct Grid {
    explicit Grid(py::object self);
    long long nge, groups;
    std::vector<long long> my_groups;
    std::vector<cdouble> energies;
    std::vector<Eigen::Index> global;
};

/// The per-energy matrices of one pass, held in C++ between the sweeps.
struct Sweeps {
    Sweeps(const Module& mod, py::object self) : ctx(mod, self) {}
    /// Evaluate every lead's self-energy object at each energy (eV), appending the
    /// blocks to lead_selfenergies.
    void load_leads(py::object self, const Grid& grid);
    void retarded(const Grid& grid, bool with_photon);
    void keldysh_green(const Grid& grid, bool with_photon);
    void photon_keldysh(const Grid& grid);
    /// Collective over `comm`: the retarded photon self-energy of every grid energy
    /// (`sr_all`, grid order, the same on every process) and of the local ones (`sr`).
    void retarded_photon(py::object comm, const Grid& grid);

    Context ctx;
    std::vector<std::vector<CMatrix>> sigma;  // [energy][lead], Hartree
    std::vector<CMatrix> gr, gk[2], sk[2], sr, sr_all;
    std::vector<CMatrix> lead_k[2];  // the leads' lesser and greater self-energies per energy
};

py::list to_list(const std::vector<CMatrix>& ms);

py::object fermidistribution(py::object energy, py::object kt);
py::object lead_gamma(py::object self, py::object selfenergy);
py::object calculate_retarded_green_function(const Module& mod, py::object self, py::object energy, py::object gei,
                                             py::object s, py::object k);
py::object calculate_twoprobe_keldysh_selfenergy(const Module& mod, py::object self, py::object energy,
                                                 py::object gei, py::object s, py::object k, py::object flag);
py::object calculate_photon_keldysh_green_function(const Module& mod, py::object self, py::object energy,
                                                   py::object gei, py::object s, py::object k, py::object flag);
py::object calculate_photon_keldysh_selfenergy(const Module& mod, py::object self, py::object energy,
                                               py::object gei0, py::object s, py::object k, py::object flag);
py::object calculate_photon_retarded_selfenergy(const Module& mod, py::object self, py::object energy, py::object s,
                                                py::object k);
py::object find_energy_indices(py::object self, py::object energy);
void photon_keldysh_greenfunctions_expansion(const Module& mod, py::object self, py::object s, py::object k,
                                             py::object order);
py::object second_order_perturbation(const Module& mod, py::object self, py::object energy, py::object gei,
                                     py::object s, py::object k, py::object flag);

/// Steps after which a loop that has not converged stops with RuntimeError.
inline constexpr long long kMaxScfSteps = 200;
/// The result file's default name (not the analysis directory "analysis_data").
inline constexpr const char* kDefaultResultFile = "photon_scf_data";

void reset_selfenergies(py::object self, py::object s, py::object k);
void photonic_scf_over_sk(const Module& mod, py::object self, py::object s, py::object k);
void photonic_scf(py::object self);
void initialize_result_data(py::object self);
void save_sk_result(py::object self, py::object s, py::object k);
py::tuple save_sc_step(const Module& mod, py::object self, py::object s, py::object k);
void check_dos_convergence(const Module& mod, py::object self, py::object flag);
void check_occupation(const Module& mod, py::object self, py::object step);
void check_occupation_diff(const Module& mod, py::object self, py::object step, py::object ref);
void spectrum_relation_test(py::object self, py::object gei);
void save_file(const Module& mod, py::object self, py::object filename);
void read_file(const Module& mod, py::object self, py::object filename);

}  // namespace kovra::photoiter
