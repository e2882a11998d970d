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

// The dotted text of an attribute chain (np.pi), or "" when the chain does not end in a name.
std::string dotted_name(pb::handle node) {
    const std::string kind = pb::str(pb::type::handle_of(node).attr("__name__"));
    if (kind == "Name") return pb::str(node.attr("id"));
    if (kind != "Attribute") return "";
    const std::string head = dotted_name(node.attr("value"));
    return head.empty() ? head : head + "." + std::string(pb::str(node.attr("attr")));
}

void check_node(pb::handle node, const pb::dict& names, const pb::module_& ast, int depth = 0) {
    if (depth > max_depth) throw pb::value_error("stored text nests too deeply");
    const std::string kind = pb::str(pb::type::handle_of(node).attr("__name__"));
    if (kind == "Name" || kind == "Attribute") {
        // Only whole names the caller admitted: "np.pi" admits np.pi, not np.
        const std::string name = dotted_name(node);
        if (name.empty() || !names.contains(pb::str(name)))
            throw pb::value_error("stored text names an unknown value");
        return;
    }
    if (!allowed_nodes.count(kind)) throw pb::value_error("stored text is not a literal (" + kind + ")");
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
    // A dotted name is looked up through plain namespaces holding just the admitted values.
    auto namespace_type = pb::module_::import("types").attr("SimpleNamespace");
    pb::dict scope;
    for (auto item : names) {
        const std::string key = pb::str(item.first);
        auto dot = key.find('.');
        if (dot == std::string::npos) {
            scope[item.first] = item.second;
            continue;
        }
        pb::str head(key.substr(0, dot));
        if (!scope.contains(head)) scope[head] = namespace_type();
        pb::object owner = scope[head];
        for (auto next = key.find('.', dot + 1); next != std::string::npos; dot = next, next = key.find('.', dot + 1)) {
            const std::string part = key.substr(dot + 1, next - dot - 1);
            if (!pb::hasattr(owner, part.c_str())) pb::setattr(owner, part.c_str(), namespace_type());
            owner = owner.attr(part.c_str());
        }
        pb::setattr(owner, key.substr(dot + 1).c_str(), item.second);
    }
    pb::dict globals;
    globals["__builtins__"] = pb::dict();
    auto code = builtins.attr("compile")(tree, "<stored>", "eval");
    return builtins.attr("eval")(code, globals, scope);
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
