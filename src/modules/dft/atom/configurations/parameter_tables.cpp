// The set-up generation parameter tables: literal values, one entry per line, each table's
// entries in iteration order.
#include "tables.hpp"

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kovra::atom {
namespace {

using ExtraItem = std::pair<int, std::vector<double>>;

// Builds Python dictionaries that map element symbols to dictionaries of parameters. Each table
// row creates a temporary Entry, chains setters that fill its optional slots with Python objects,
// and passes it to add, which calls build and stores the result under the symbol. A slot that no
// setter filled gives no key, so readers of a table must expect keys to be absent. The tables
// share no state, because each call of a make function creates its objects afresh. Python objects
// are created throughout, so callers must hold the interpreter lock.
py::list float_list(const std::vector<double>& values) {
    py::list out;
    for (double v : values) out.append(py::float_(v));
    return out;
}

/**
 * One entry of a parameter table. The setters may come in any order; the dictionary always
 * holds its keys in the order name, core, rcut, vbar, rcutcomp, filter, empty_states, extra,
 * and every list and dictionary in it is new.
 */
class Entry {
  public:
    // The setters convert their argument to a Python object at once and return the entry itself,
    // which lets a row be written as one chain on a temporary. Calling the same setter twice keeps
    // only the later value.
    Entry& name(const char* v) { return set(name_, py::str(v)); }
    Entry& core(const char* v) { return set(core_, py::str(v)); }
    // A plain number is stored as a float and not as a list of one, so readers of "rcut" must
    // handle both forms: rcut(0.9) gives 0.9.
    Entry& rcut(double v) { return set(rcut_, py::float_(v)); }
    // Braces at the call select this overload and store a list in the given order: rcut({1.14,
    // 1.0, 1.09}) gives [1.14, 1.0, 1.09]. The length is not checked, and the tables hold lists of
    // two as well as of three.
    Entry& rcut(std::initializer_list<double> v) { return set(rcut_, float_list(v)); }
    // The two arguments become one tuple with the kind first, so vbar("f", 1.12) is stored as
    // ("f", 1.12).
    Entry& vbar(const char* kind, double v) { return set(vbar_, py::make_tuple(py::str(kind), py::float_(v))); }
    Entry& rcutcomp(double v) { return set(rcutcomp_, py::float_(v)); }
    Entry& filter(double a, double b) { return set(filter_, py::make_tuple(py::float_(a), py::float_(b))); }
    Entry& empty_states(const char* v) { return set(empty_states_, py::str(v)); }
    // Turns the pairs into a dictionary from int to list of floats: {{1, {0.0}}, {2, {0.0, 1.0}}}
    // gives {1: [0.0], 2: [0.0, 1.0]}. An empty argument still fills the slot, so the entry then
    // has an "extra" key with an empty dictionary, which differs from not calling the setter. If a
    // key is repeated, the later list wins.
    Entry& extra(std::initializer_list<ExtraItem> items) {
        py::dict d;
        for (const auto& [key, values] : items) d[py::int_(key)] = float_list(values);
        return set(extra_, d);
    }

    // Copies references from the slots and not the objects behind them, so two builds of one Entry
    // would share their lists. The rows avoid this by building each temporary entry once.
    py::dict build() const {
        py::dict d;
        // This array fixes the key order, since a Python dictionary keeps insertion order. A new
        // slot needs a line here as well as a setter, otherwise its value never reaches the
        // dictionary.
        const std::pair<const char*, const std::optional<py::object>*> keys[] = {
            {"name", &name_},         {"core", &core_},     {"rcut", &rcut_},
            {"vbar", &vbar_},         {"rcutcomp", &rcutcomp_}, {"filter", &filter_},
            {"empty_states", &empty_states_}, {"extra", &extra_}};
        // The first dereference reaches the optional and the second the Python object in it; an
        // empty optional is skipped and not stored as None.
        for (const auto& [key, value] : keys)
            if (*value) d[key] = **value;
        return d;
    }

  private:
    // Takes the object by value and moves it into the slot, so a freshly made list or tuple
    // changes owner without a further reference being taken.
    Entry& set(std::optional<py::object>& slot, py::object v) {
        slot = std::move(v);
        return *this;
    }
    // An empty optional means that the row does not give the parameter, which build relies on to
    // leave the key out.
    std::optional<py::object> name_, core_, rcut_, vbar_, rcutcomp_, filter_, empty_states_, extra_;
};

// Assigning a symbol that is already in the table replaces its entry but keeps its old position,
// so each symbol should have one row per table.
void add(py::dict& table, const char* symbol, const Entry& entry) { table[symbol] = entry.build(); }

}  // namespace

// The keys vary from row to row: H has only "rcut", while rows with more setters also carry
// "core", "vbar", "rcutcomp", "filter" or "empty_states". The order of the lines is the order in
// which a loop over the table meets the symbols.
py::dict make_parameters() {
    py::dict table;
    add(table, "H", Entry().rcut(0.9));
    add(table, "He", Entry().rcut(1.5));
    add(table, "Li", Entry().core("[He]").rcut(2.0));
    add(table, "Be", Entry().core("[He]").rcut(1.5));
    add(table, "B", Entry().core("[He]").rcut(1.2));
    add(table, "C", Entry().core("[He]").rcut(1.2));
    // Gives {"core": "[He]", "rcut": [1.14, 1.0, 1.09], "vbar": ("f", 1.12), "rcutcomp": 1.09,
    // "filter": (0.37, 1.8)}.
    add(table, "N", Entry().core("[He]").rcut({1.14, 1.0, 1.09}).vbar("f", 1.12).rcutcomp(1.09).filter(0.37, 1.8));
    add(table, "O", Entry().core("[He]").rcut({1.3, 1.13, 1.17}).vbar("f", 1.3).rcutcomp(1.26).filter(0.43, 1.66));
    add(table, "F", Entry().core("[He]").rcut(1.2));
    add(table, "Ne", Entry().core("[He]").rcut(1.8));
    add(table, "Na", Entry().core("[He]2s").rcut({2.27, 2.3, 2.34}).vbar("f", 2.33).rcutcomp(2.23).filter(0.56, 1.72).empty_states("3p"));
    add(table, "Mg", Entry().core("[He]").rcut({2.06, 2.05, 1.96}).vbar("f", 2.0).rcutcomp(1.95).filter(0.58, 1.68).empty_states("3p"));
    add(table, "Al", Entry().core("[Ne]").rcut(2.05));
    add(table, "Si", Entry().core("[Ne]").rcut(2.0));
    add(table, "P", Entry().core("[Ne]").rcut(1.8));
    add(table, "S", Entry().core("[Ne]").rcut({1.84, 1.85, 1.7}).vbar("f", 1.72).rcutcomp(1.43).filter(0.5, 1.8));
    add(table, "Cl", Entry().core("[Ne]").rcut(1.5));
    add(table, "Ar", Entry().core("[Ne]").rcut(1.6));
    add(table, "K", Entry().core("[Ne]").rcut({2.12, 2.09, 1.77}).vbar("f", 2.07).rcutcomp(2.09).filter(0.6, 1.68));
    add(table, "Ca", Entry().core("[Ne]").rcut({2.22, 2.18, 1.77}).vbar("f", 2.16).rcutcomp(2.2).filter(0.57, 1.77));
    add(table, "Sc", Entry().core("[Ne]").rcut({2.32, 2.42, 2.26}).vbar("f", 2.26).rcutcomp(2.32).filter(0.62, 1.66).empty_states("4p"));
    // Has "vbar" and "rcutcomp" but no "filter", so the presence of one of these keys does not
    // imply the others.
    add(table, "Ti", Entry().core("[Ne]").rcut({2.4, 2.0, 2.0}).vbar("f", 1.8).rcutcomp(2.3).empty_states("4p"));
    add(table, "V", Entry().core("[Ne]").rcut({2.37, 2.42, 2.21}).vbar("f", 2.31).rcutcomp(2.24).filter(0.62, 1.66).empty_states("4p"));
    add(table, "Cr", Entry().core("[Ar]").rcut({2.2, 2.3, 2.1}));
    add(table, "Mn", Entry().core("[Ne]").rcut({2.41, 2.42, 2.15}).vbar("f", 2.35).rcutcomp(2.29).filter(0.64, 1.66).empty_states("4p"));
    add(table, "Fe", Entry().core("[Ar]").rcut({2.2, 2.0, 2.0}));
    add(table, "Co", Entry().core("[Ar]").rcut({1.9, 2.0, 1.9}));
    add(table, "Ni", Entry().core("[Ne]3s").rcut({2.2, 2.28, 2.15}).vbar("f", 2.22).rcutcomp(2.18).filter(0.62, 1.76).empty_states("4p"));
    add(table, "Cu", Entry().core("[Ar]").rcut({2.2, 2.2, 2.0}));
    add(table, "Zn", Entry().core("[Ar]").rcut({2.43, 2.4, 2.23}).vbar("f", 2.26).rcutcomp(2.2).filter(0.64, 1.65));
    add(table, "Ga", Entry().core("[Ar]3d").rcut(2.2));
    add(table, "Ge", Entry().core("[Ar]3d").rcut(1.9));
    add(table, "As", Entry().core("[Ar]3d").rcut(2.0));
    // The list has two values here, so code that reads "rcut" must not assume three.
    add(table, "Se", Entry().core("[Ar]3d").rcut({1.6, 1.9}));
    add(table, "Br", Entry().core("[Ar]3d").rcut(2.1));
    add(table, "Kr", Entry().core("[Ar]3d").rcut(2.2));
    add(table, "Rb", Entry().core("[Ar]3d").rcut({2.6, 2.4, 2.3}));
    add(table, "Sr", Entry().core("[Ar]3d").rcut({2.44, 2.44, 2.37}).vbar("f", 2.4).rcutcomp(2.37).filter(0.62, 1.83));
    add(table, "Y", Entry().core("[Ar]3d").rcut({2.51, 2.49, 2.43}).vbar("f", 2.45).rcutcomp(2.41).filter(0.63, 1.78).empty_states("5p"));
    add(table, "Zr", Entry().core("[Ar]3d").rcut({2.5, 2.52, 2.35}).vbar("f", 2.4).rcutcomp(2.37).filter(0.55, 1.78).empty_states("5p"));
    add(table, "Nb", Entry().core("[Ar]3d").rcut({2.5, 2.5, 2.35}).vbar("f", 2.41).rcutcomp(2.4).filter(0.64, 1.76).empty_states("5p"));
    add(table, "Mo", Entry().core("[Ar]3d").rcut({2.34, 2.45, 2.45}).vbar("f", 2.34).rcutcomp(2.27).filter(0.64, 1.65).empty_states("5p"));
    add(table, "Ru", Entry().core("[Ar]3d").rcut({2.42, 2.43, 2.37}).vbar("f", 2.42).rcutcomp(2.33).filter(0.56, 1.66).empty_states("5p"));
    add(table, "Rh", Entry().core("[Ar]3d4s").rcut({2.4, 2.61, 2.35}).vbar("f", 2.39).rcutcomp(2.29).filter(0.6, 1.78).empty_states("5p"));
    add(table, "Pd", Entry().core("[Ar]3d4s").rcut({2.32, 2.57, 2.32}).vbar("f", 2.3).rcutcomp(2.25).filter(0.63, 1.73).empty_states("5p"));
    add(table, "Ag", Entry().core("[Ar]3d4s").rcut({2.43, 2.51, 2.23}).vbar("f", 2.46).rcutcomp(2.37).filter(0.61, 1.75).empty_states("5p"));
    add(table, "Cd", Entry().core("[Kr]").rcut({2.25, 2.32, 2.2}).vbar("f", 2.29).rcutcomp(2.26).filter(0.62, 1.71));
    add(table, "In", Entry().core("[Kr]").rcut({2.24, 2.35, 2.17}).vbar("f", 2.23).rcutcomp(2.15).filter(0.62, 1.67));
    add(table, "Sn", Entry().core("[Kr]").rcut({2.27, 2.4, 2.24}).vbar("f", 2.25).rcutcomp(2.26).filter(0.61, 1.74));
    add(table, "Sb", Entry().core("[Kr]").rcut({2.18, 2.33, 2.26}).vbar("f", 2.21).rcutcomp(2.18).filter(0.61, 1.8));
    add(table, "Te", Entry().core("[Kr]4d").rcut({2.23, 2.26, 2.34}).vbar("f", 2.16).rcutcomp(2.16).filter(0.64, 1.68));
    add(table, "I", Entry().core("[Kr]4d").rcut(2.2));
    add(table, "Xe", Entry().core("[Kr]4d").rcut({2.27, 2.4, 2.24}).vbar("f", 1.96).rcutcomp(2.01).filter(0.63, 1.66));
    add(table, "Cs", Entry().core("[Kr]4d").rcut({2.2, 2.0}));
    // The only row of this table with "extra"; its lists differ in length, one value under key 1
    // and two under key 2.
    add(table, "Ba", Entry().core("[Kr]4d").rcut(2.2).extra({{1, {0.0}}, {2, {0.0, 1.0}}}));
    add(table, "La", Entry().core("[Kr]4d").rcut({2.3, 2.0, 1.9}));
    add(table, "Hf", Entry().core("[Kr]4d4f").rcut({2.64, 2.47, 2.52}).vbar("f", 2.47).rcutcomp(2.45).filter(0.63, 1.68).empty_states("6p"));
    add(table, "Ta", Entry().core("[Kr]4d4f").rcut({2.58, 2.55, 2.47}).vbar("f", 2.5).rcutcomp(2.49).filter(0.62, 1.72).empty_states("6p"));
    add(table, "W", Entry().core("[Kr]4d4f").rcut({2.54, 2.56, 2.32}).vbar("f", 2.46).rcutcomp(2.41).filter(0.63, 1.73).empty_states("6p"));
    add(table, "Re", Entry().core("[Kr]4d5s4f").rcut({2.6, 2.6, 2.47}).vbar("f", 2.5).rcutcomp(2.5).filter(0.55, 1.73).empty_states("6p"));
    add(table, "Os", Entry().core("[Kr]4d5s4f").rcut({2.55, 2.64, 2.35}).vbar("f", 2.49).rcutcomp(2.36).filter(0.53, 1.68).empty_states("6p"));
    add(table, "Ir", Entry().core("[Kr]4d5s4f").rcut({2.45, 2.51, 2.43}).vbar("f", 2.45).rcutcomp(2.39).filter(0.54, 1.79).empty_states("6p"));
    // Au stands before Pt, so the rows do not strictly follow atomic number; sorting them would
    // change the iteration order.
    add(table, "Au", Entry().core("[Xe]4f").rcut(2.5));
    add(table, "Pt", Entry().core("[Kr]4d5s4f").rcut({2.47, 2.59, 2.47}).vbar("f", 2.53).rcutcomp(2.44).filter(0.61, 1.65).empty_states("6p"));
    add(table, "Hg", Entry().core("[Kr]4d4f5s").rcut({2.47, 2.44, 2.46}).vbar("f", 2.36).rcutcomp(2.43).filter(0.6, 1.65).empty_states("6p"));
    add(table, "Tl", Entry().core("[Xe]4f").rcut({2.29, 2.4, 2.25}).vbar("f", 2.3).rcutcomp(2.25).filter(0.63, 1.66));
    add(table, "Pb", Entry().core("[Xe]4f").rcut({2.38, 2.41, 2.3}).vbar("f", 2.26).rcutcomp(2.29).filter(0.64, 1.83));
    add(table, "Bi", Entry().core("[Xe]4f").rcut({2.43, 2.41, 2.55}).vbar("f", 2.35).rcutcomp(2.29).filter(0.62, 1.65));
    add(table, "Rn", Entry().core("[Xe]4f5d").rcut({2.3, 2.29, 2.31}).vbar("f", 1.96).rcutcomp(2.02).filter(0.62, 1.69));
    return table;
}

// Unlike the rows of make_parameters, each row here carries a "name", and none sets "filter" or
// "empty_states". The symbol is the key, so there is room for one named alternative per element.
py::dict make_parameters_extra() {
    py::dict table;
    // The empty braces store an empty "extra" dictionary, so the key is present although it holds
    // nothing.
    add(table, "H", Entry().name("single").rcut(0.9).extra({}));
    add(table, "Li", Entry().name("hard").rcut(1.5).extra({{1, {-0.0413}}}));
    add(table, "Be", Entry().name("soft").core("[He]").rcut(1.9));
    add(table, "N", Entry().name("v08").core("[He]").rcut(1.1));
    add(table, "O", Entry().name("hard").core("[He]").rcut(1.2));
    // Names made of digits are strings like the others, so a comparison with the integer 1 would
    // not match.
    add(table, "Na", Entry().name("1").core("[Ne]").rcut(2.55));
    add(table, "Mg", Entry().name("2").core("[Ne]").rcut({1.9, 2.0}));
    add(table, "Si", Entry().name("hard").core("[Ne]").rcut(1.85));
    add(table, "S", Entry().name("v08").core("[Ne]").rcut(1.6));
    add(table, "K", Entry().name("old").core("[Ne]").rcut({2.5, 2.1, 2.1}));
    add(table, "Ca", Entry().name("v08").core("[Ne]").rcut({2.0, 1.7}));
    add(table, "Sc", Entry().name("v08").core("[Ne]").rcut({1.9, 1.8}));
    // The kind is "poly" here and in the Ir row, whereas the rows of make_parameters that set
    // "vbar" use "f".
    add(table, "V", Entry().name("5").core("[Ar]").rcut({2.5, 2.4, 2.0}).vbar("poly", 2.3).rcutcomp(2.5));
    add(table, "Mn", Entry().name("7").core("[Ar]").rcut({2.2, 2.1, 2.1}));
    add(table, "Ni", Entry().name("10").core("[Ar]").rcut({1.8, 1.9, 1.8}));
    add(table, "Zn", Entry().name("v08").core("[Ar]").rcut({2.0, 1.9, 1.9}));
    add(table, "Br", Entry().name("old").core("[Ar]3d").rcut(2.2));
    add(table, "Sr", Entry().name("v08").core("[Ar]3d").rcut({2.4, 2.4, 2.3}).extra({{1, {0.0}}, {2, {0.0}}}));
    add(table, "Zr", Entry().name("v08").core("[Ar]3d").rcut(2.0));
    add(table, "Nb", Entry().name("5").core("[Kr]").rcut({2.9, 2.9, 2.6}));
    add(table, "Mo", Entry().name("6").core("[Kr]").rcut({2.8, 2.8, 2.5}));
    add(table, "Ru", Entry().name("8").core("[Kr]").rcut(2.6));
    add(table, "Rh", Entry().name("9").core("[Kr]").rcut(2.5));
    add(table, "Pd", Entry().name("10").core("[Kr]").rcut({2.3, 2.5, 2.2}));
    add(table, "Ag", Entry().name("11").core("[Kr]").rcut(2.45));
    add(table, "Cd", Entry().name("v08").core("[Kr]").rcut({2.1, 2.5, 2.0}));
    add(table, "In", Entry().name("v08").core("[Kr]").rcut({2.1, 2.5, 2.0}));
    add(table, "Sn", Entry().name("v08").core("[Kr]").rcut(2.2));
    add(table, "Te", Entry().name("16").core("[Kr]").rcut(2.2));
    add(table, "Ta", Entry().name("5").core("[Xe]4f").rcut(2.8));
    add(table, "W", Entry().name("6").core("[Xe]4f").rcut(2.8));
    add(table, "Os", Entry().name("8").core("[Xe]4f").rcut({2.5, 2.7, 2.5}));
    add(table, "Ir", Entry().name("9").core("[Xe]4f").rcut({2.3, 2.6, 2.0}).vbar("poly", 2.1).rcutcomp(2.3));
    // Sets "rcutcomp" without "vbar", so neither key can be taken as a sign of the other.
    add(table, "Pt", Entry().name("soft").core("[Xe]4f").rcut({2.5, 2.7, 2.3}).rcutcomp(2.5));
    add(table, "Pb", Entry().name("v08").core("[Xe]4f").rcut({2.4, 2.6, 2.4}));
    add(table, "Bi", Entry().name("v08").core("[Xe]4f").rcut({2.2, 2.4, 2.2}));
    return table;
}

// Each symbol gets an Entry of its own, so the nine equal dictionaries {"rcut": 1.2} are separate
// objects and changing one leaves the others as they are. The symbols are listed in code-point
// order, which becomes the iteration order.
py::dict make_tf_parameters() {
    py::dict table;
    for (const char* symbol : {"B", "Be", "C", "F", "He", "Li", "N", "Ne", "O"}) add(table, symbol, Entry().rcut(1.2));
    return table;
}

}  // namespace kovra::atom
