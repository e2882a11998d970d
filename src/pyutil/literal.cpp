#include "pyutil/literal.hpp"

#include <limits>
#include <set>

namespace kovra::py {
namespace {

namespace pb = pybind11;

// Node classes admitted in stored text, and the operators allowed between them.
const std::set<std::string> allowed_nodes = {
    "Expression", "Constant", "Tuple", "List", "Set", "Dict", "UnaryOp", "BinOp",
    "Name",       "Load",     "UAdd",  "USub", "Add", "Sub"};

// Literals nest shallowly; a deep tree is refused before it can exhaust the stack.
constexpr int max_depth = 100;

void check_node(pb::handle node, const pb::dict& names, const pb::module_& ast, int depth = 0) {
    if (depth > max_depth) throw pb::value_error("stored text nests too deeply");
    const std::string kind = pb::str(pb::type::handle_of(node).attr("__name__"));
    if (!allowed_nodes.count(kind)) throw pb::value_error("stored text is not a literal (" + kind + ")");
    if (kind == "Name") {
        if (!names.contains(node.attr("id"))) throw pb::value_error("stored text names an unknown value");
        return;
    }
    for (pb::handle child : ast.attr("iter_child_nodes")(node)) check_node(child, names, ast, depth + 1);
}

}  // namespace

pb::object literal_eval(const std::string& text, pb::dict extra_names) {
    auto ast = pb::module_::import("ast");
    auto builtins = pb::module_::import("builtins");
    pb::dict names;
    names["inf"] = pb::float_(std::numeric_limits<double>::infinity());
    names["nan"] = pb::float_(std::numeric_limits<double>::quiet_NaN());
    for (auto item : extra_names) names[item.first] = item.second;

    // eval() ignores leading blanks; so does this.
    const auto start = text.find_first_not_of(" \t");
    const std::string body = start == std::string::npos ? std::string() : text.substr(start);
    pb::object tree;
    try {
        tree = ast.attr("parse")(body, "<stored>", "eval");
    } catch (pb::error_already_set& e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError) ||
            e.matches(PyExc_MemoryError))
            throw pb::value_error("stored text is not a literal");
        throw;
    }
    check_node(tree, names, ast);
    pb::dict globals;
    globals["__builtins__"] = pb::dict();
    auto code = builtins.attr("compile")(tree, "<stored>", "eval");
    return builtins.attr("eval")(code, globals, names);
}

pb::object literal_or_text(const std::string& text, pb::dict extra_names) {
    try {
        return literal_eval(text, extra_names);
    } catch (pb::value_error&) {
        return pb::str(text);
    } catch (pb::error_already_set& e) {
        // Arithmetic inside an admitted literal can still fail (e.g. a huge sum).
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ArithmeticError) ||
            e.matches(PyExc_RecursionError) || e.matches(PyExc_MemoryError))
            return pb::str(text);
        throw;
    }
}

}  // namespace kovra::py
