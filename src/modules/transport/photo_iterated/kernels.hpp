#pragma once
/** The single-energy kernels of Vuzo and the per-energy sweeps that the expansion route
 *  and the self-consistent loop run in C++ on the same formulas. */
#include "vuzo.hpp"

#include "core/photon_scf.hpp"

#include <optional>

namespace kovra::photoiter {

/// What a spin and k-point fix for every energy: dense S and H/Hartree, the lead blocks'
/// index sets, lead levels and kt, the coupling M = MP (l . P).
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
    /// Gr at `energy` into `out`, with the retarded photon self-energy `photon` (a
    /// row-major nbscat x nbscat matrix) when it is not null (LinAlgError when singular).
    void retarded(cdouble energy, const std::vector<CMatrix>& sigmas, const cdouble* photon, CMatrix& out) const;
    CMatrix lead_keldysh(cdouble energy, const std::vector<CMatrix>& sigmas, bool lesser) const;

    py::object self;
    double hartree;
    Eigen::Index nb = 0;
    std::vector<std::vector<Eigen::Index>> lead_index;
    CMatrix s_mat, st_mat, h_mat, m_mat;  // st_mat: S transposed
    mutable kovra::photon_scf::Inverse inverse;
    std::vector<double> mu;
    double kt = 0, n_photon = 0;
    bool aba = true;
    bool m_zero = false;  // no light: every photon self-energy is exactly zero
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
    std::vector<Eigen::Index> global;  // e G + g of member e of group g
};

/// How the grid's energies are split over the energy communicator, in group-major
/// order (row g N + e is member e of group g): every process's first row and number of
/// rows, which are its my_energies. Collective; a split that does not tile the grid
/// raises ValueError on every process.
struct Layout {
    /// `light`: whether this process's photon coupling M is not zero.
    Layout(py::object comm, const Grid& grid, bool light);
    long long size = 1, rank = 0;
    std::vector<long long> first, rows;
    bool dark = false;  // no process has light: every photon self-energy is exactly zero
    /// Group-major row of grid energy m.
    Eigen::Index row_of(Eigen::Index m, const Grid& grid) const {
        return (m % grid.groups) * grid.nge + m / grid.groups;
    }
};

/// The per-energy matrices of one pass, held in C++ between the sweeps.
struct Sweeps {
    Sweeps(const Module& mod, py::object self) : ctx(mod, self) {}
    /// Evaluate every lead's self-energy object at each energy (eV), appending the
    /// blocks to lead_selfenergies; the leads' lesser and greater blocks with them.
    void load_leads(py::object self, const Grid& grid);
    /// Gr at every local energy, with the retarded photon self-energy `photon` (one
    /// row-major nbscat x nbscat matrix per local energy, one after the other) when it
    /// is not null.
    void retarded(const Grid& grid, const cdouble* photon);
    void keldysh_green(const Grid& grid, bool with_photon);
    void photon_keldysh(const Grid& grid);
    /// The same three sweeps on the local energies [i0, i1), after `size_for(grid)`. A
    /// whole energy group at a time keeps its matrices in cache from one to the next
    /// (the photon self-energies read only the group's own Green's functions).
    void size_for(const Grid& grid);
    void retarded(const Grid& grid, const cdouble* photon, std::size_t i0, std::size_t i1);
    void keldysh_green(const Grid& grid, bool with_photon, std::size_t i0, std::size_t i1);
    void photon_keldysh(const Grid& grid, std::size_t i0, std::size_t i1);
    /** Collective over `comm`: the retarded photon self-energy of every local energy
     *  into `out` (laid out as `photon` above) from the photon lesser and greater
     *  self-energies of every process. The transform along the energy axis needs, per
     *  matrix element, the values at every grid energy: the elements are dealt out over
     *  the processes in whole chunks, each process receives its elements at every
     *  energy (alltoallv), transforms them and sends every process its energies back.
     *  With a communicator that offers only a sum, the whole grid is summed on every
     *  process and transformed there. The numbers are the same in every case. */
    void retarded_photon(py::object comm, const Layout& layout, const Grid& grid, cdouble* out);

    Context ctx;
    std::vector<std::vector<CMatrix>> sigma;       // [energy][lead], Hartree
    std::vector<std::vector<CMatrix>> lead_k[2];   // the leads' lesser, greater blocks [energy][lead]
    std::vector<CMatrix> gr, gk[2], old[2], sk[2];
    CMatrix scratch, sigma_k, lead_cols;
    std::optional<kovra::photon_scf::HilbertSweep> hilbert;
    py::array_t<cdouble> send, recv;  // the exchange's buffers, kept from step to step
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
