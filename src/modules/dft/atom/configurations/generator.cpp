// The configuration table generator: rebuilds the element configuration table from the
// configuration list file and the neutral-atom eigenvalue files of a data directory and
// prints it as source text.
//
// It works on Python objects throughout, so that every rule of the input format (which
// characters count as digits and white space, what int() and float() accept) and every
// failure (the exception type and its message) is exactly the interpreter's. It catches
// nothing: the first failure ends the run, and since printing comes last, a failed run
// prints nothing.
#include "tables.hpp"

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace kovra::atom {
namespace {

/// The file object is closed however the block is left.
class OpenFile {
  public:
    explicit OpenFile(const std::string& name) : file_(py::module_::import("builtins").attr("open")(name)) {}
    ~OpenFile() {
        try {
            file_.attr("close")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(__func__);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    py::object& get() { return file_; }

  private:
    py::object file_;
};

/// `a, b = seq`, with the interpreter's error when seq does not hold exactly two items.
std::pair<py::object, py::object> unpack2(const py::list& seq) {
    const auto n = py::len(seq);
    if (n < 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    if (n > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {seq[0], seq[1]};
}

py::object slice(const py::object& s, Py_ssize_t start, std::optional<Py_ssize_t> stop = std::nullopt) {
    py::object stop_obj = stop ? py::object(py::int_(*stop)) : py::object(py::none());
    return s[py::slice(py::int_(start), stop_obj, py::none())];
}

[[noreturn]] void raise_core_loop(const py::object& symbol) {
    PyErr_Format(PyExc_RecursionError, "core reference [%S] leads back to %S, which is being expanded",
                 symbol.ptr(), symbol.ptr());
    throw py::error_already_set();
}

/**
 * get_occupations(symbol): the element's complete configuration as (label, occupation)
 * pairs, core shells first. It reads Ztable and the token lists from the namespace at every
 * call. A core reference that leads back to an element still being expanded ends with
 * RecursionError instead of recursing without bound.
 */
class Occupations {
  public:
    explicit Occupations(py::dict ns) : ns_(std::move(ns)) {}

    py::list operator()(const py::object& symbol) {
        py::object key = py::str(symbol);
        for (const auto& open : expanding_)
            if (open.equal(key)) raise_core_loop(key);
        expanding_.push_back(key);
        struct Pop {
            std::vector<py::object>& stack;
            ~Pop() { stack.pop_back(); }
        } pop{expanding_};
        return expand(symbol);
    }

  private:
    py::list expand(const py::object& symbol) {
        py::object z = ns_["Ztable"][symbol];
        py::object tokens = ns_["configurations"][z];
        py::object first = tokens[py::int_(0)];
        py::list result;
        Py_ssize_t start = 0;
        if (py::str(first[py::int_(0)]).equal(py::str("["))) {
            // Recursion through the Python-visible function, so a rebound name is honoured.
            result = py::list(ns_["get_occupations"](slice(first, 1, -1)));
            start = 1;
        }
        const auto count = py::len(tokens);
        for (Py_ssize_t i = start; i < static_cast<Py_ssize_t>(count); ++i) {
            py::object token = tokens[py::int_(i)];
            py::object label = slice(token, 0, 2);
            py::object occ = py::module_::import("builtins").attr("int")(slice(token, 3));
            result.append(py::make_tuple(label, occ));
        }
        return result;
    }

    py::dict ns_;
    std::vector<py::object> expanding_;
};

}  // namespace

void run_generator(py::dict ns, const std::string& path) {
    auto builtins = py::module_::import("builtins");
    py::object to_int = builtins.attr("int");
    py::object to_float = builtins.attr("float");

    ns["pprint"] = py::module_::import("pprint");
    ns["path"] = py::str(path);

    // The configuration list: element symbol -> atomic number, and the token lists.
    py::dict ztable;
    py::list token_lists;
    py::list placeholder;
    placeholder.append(py::str("X"));
    placeholder.append(py::str(""));
    token_lists.append(placeholder);
    ns["Ztable"] = ztable;
    ns["configurations"] = token_lists;
    long z = 1;
    ns["Z"] = py::int_(z);
    {
        OpenFile file(path + "configurations");
        for (py::handle item : file.get()) {
            py::str line = py::reinterpret_borrow<py::str>(item);
            ns["line"] = line;
            if (py::len(line) <= 1 || !py::bool_(line[py::int_(1)].attr("isdigit")())) continue;
            py::list fields = slice(line, 0, 44).attr("split")();
            py::object symbol = fields[py::int_(1)];
            ns["symbol"] = symbol;
            ztable[symbol] = py::int_(z);
            token_lists.append(slice(fields, 2));
            ++z;
            ns["Z"] = py::int_(z);
        }
    }

    py::dict spdf;
    spdf["s"] = 0;
    spdf["p"] = 1;
    spdf["d"] = 2;
    spdf["f"] = 3;
    ns["spdf"] = spdf;
    ns["get_occupations"] =
        py::cpp_function(Occupations(ns), py::name("get_occupations"), py::arg("symbol"),
                         "The element's configuration as (shell label, occupation) pairs, core shells first.");

    py::dict dftdata;
    ns["dftdata"] = dftdata;
    for (auto item : py::list(ztable.attr("items")())) {
        py::object symbol = item[py::int_(0)];
        py::object zobj = item[py::int_(1)];
        ns["symbol"] = symbol;
        ns["Z"] = zobj;
        py::list occupations = ns["get_occupations"](symbol);
        ns["occupations"] = occupations;

        py::str name = py::str("{}LDA/neutrals/{:02d}{}").format(py::str(path), zobj, symbol);
        py::dict epsilons;
        ns["epsilons"] = epsilons;
        {
            OpenFile file(name);
            ns["f"] = file.get();
            for (int i = 0; i < 5; ++i) file.get().attr("readline")();
            for (py::handle item_line : file.get()) {
                py::object line = py::reinterpret_borrow<py::object>(item_line);
                ns["line"] = line;
                auto [state, eps] = unpack2(py::list(line.attr("split")()));
                ns["state"] = state;
                ns["eps"] = eps;
                epsilons[state] = to_float(eps);
            }
        }

        py::list nloe;
        ns["nloe"] = nloe;
        for (auto pair : occupations) {
            py::object state = pair[py::int_(0)];
            py::object occ = pair[py::int_(1)];
            ns["state"] = state;
            ns["occ"] = occ;
            py::object n = to_int(state[py::int_(0)]);
            ns["n"] = n;
            py::object l = spdf[state[py::int_(1)]];
            ns["l"] = l;
            py::object eps = epsilons[state];
            ns["eps"] = eps;
            nloe.append(py::make_tuple(n, l, occ, eps));
        }
        dftdata[symbol] = py::make_tuple(zobj, nloe);
    }

    py::object print = builtins.attr("print");
    print("# Computer generated code:");
    print();
    print("configurations = ", py::arg("end") = " ");
    ns["pprint"].attr("pprint")(dftdata);
    print();
}

}  // namespace kovra::atom
