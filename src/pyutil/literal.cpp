#include "pyutil/literal.hpp"

#include "pyutil/read_budget.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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

/// Whether `node` is the call set(): the empty set, as repr writes it.
bool is_empty_set(pb::handle node) {
    pb::handle func = node.attr("func");
    return pb::str(pb::type::handle_of(func).attr("__name__")).cast<std::string>() == "Name" &&
           pb::str(func.attr("id")).cast<std::string>() == "set" && pb::len(node.attr("args")) == 0 &&
           pb::len(node.attr("keywords")) == 0;
}

void check_node(pb::handle node, const pb::dict& names, const pb::module_& ast, int depth = 0) {
    if (depth > max_depth) throw pb::value_error("stored text nests too deeply");
    const std::string kind = pb::str(pb::type::handle_of(node).attr("__name__"));
    if (kind == "Call") {
        if (!is_empty_set(node)) throw pb::value_error("stored text is not a literal (Call)");
        return;
    }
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

/// A decimal integer of more than max_decimal_digits digits met in stored text.
struct LongDecimal {
    std::size_t digits;
};

[[noreturn]] void refuse_long_decimal(std::size_t n) {
    throw pb::value_error("a decimal integer of " + std::to_string(n) + " digits: a data file's reader converts "
                          "decimal integers of at most " + std::to_string(max_decimal_digits) +
                          " digits (the time grows with the square of the digits), and writers store longer ones in "
                          "hexadecimal (0x...)");
}

/// The decimal digits s[from, to) (at most max_decimal_digits) as a Python int, negated
/// when `negative`: 18 digits at a time, so that no limit the process set on Python's own
/// conversion applies.
pb::object decimal_integer(const std::string& s, std::size_t from, std::size_t to, bool negative) {
    pb::object value = pb::int_(0);
    for (std::size_t at = from; at < to;) {
        const std::size_t take = std::min<std::size_t>(18, to - at);
        long long scale = 1;
        for (std::size_t k = 0; k < take; ++k) scale *= 10;
        PyObject* shifted = PyNumber_Multiply(value.ptr(), pb::int_(scale).ptr());
        if (!shifted) throw pb::error_already_set();
        PyObject* sum = PyNumber_Add(shifted, pb::int_(std::stoll(s.substr(at, take))).ptr());
        Py_DECREF(shifted);
        if (!sum) throw pb::error_already_set();
        value = pb::reinterpret_steal<pb::object>(sum);
        at += take;
    }
    if (!negative) return value;
    PyObject* minus = PyNumber_Negative(value.ptr());
    if (!minus) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(minus);
}

bool digits(const std::string& s, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

/// The value of the most common stored texts without the parser (7 us against 25 us
/// per parameter of a data file's description): an integer (decimal, of at most
/// max_decimal_digits: LongDecimal beyond; or hexadecimal) or a decimal float (each with
/// a sign), True, False, None, or a name (a bare word: its value among `names`; `unknown`
/// set for any other, which the parser's way refuses too). Anything else is left to the
/// parser (false).
bool plain_value(const std::string& body, const pb::dict& names, pb::object& out, bool& unknown) {
    std::string s = body;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    if (s.empty()) return false;
    const auto identifier_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
    };
    if ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_') {
        for (char c : s)
            if (!identifier_char(c)) return false;
        if (s == "True" || s == "False" || s == "None") {
            out = pb::reinterpret_borrow<pb::object>(s == "True" ? Py_True : s == "False" ? Py_False : Py_None);
            return true;
        }
        PYBIND11_CONSTINIT static pb::gil_safe_call_once_and_store<std::set<std::string>> keywords;
        const auto& words = keywords
                                .call_once_and_store_result([] {
                                    std::set<std::string> k;
                                    auto keyword = pb::module_::import("keyword");
                                    for (pb::handle word : keyword.attr("kwlist")) k.insert(pb::str(word));
                                    for (pb::handle word : keyword.attr("softkwlist")) k.insert(pb::str(word));
                                    return k;
                                })
                                .get_stored();
        if (words.count(s)) return false;
        pb::str word(s);
        if (!names.contains(word)) {
            unknown = true;
            return false;
        }
        out = names[word];
        return true;
    }
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    const std::size_t mantissa = i;
    if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        // A hexadecimal integer: how integers beyond the decimal digits Python converts
        // are stored; its conversion is linear and not limited.
        for (std::size_t k = i + 2; k < s.size(); ++k)
            if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
        PyObject* v = PyLong_FromString(s.c_str(), nullptr, 16);
        if (!v) throw pb::error_already_set();
        out = pb::reinterpret_steal<pb::object>(v);
        return true;
    }
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    const std::size_t int_end = i;
    if (int_end == s.size()) {  // an integer: "0" or no leading zero (Python refuses "007")
        const std::size_t n = int_end - mantissa;
        if (n == 0 || (n > 1 && s[mantissa] == '0')) return false;
        if (n <= 18) {
            const long long v = std::stoll(s.substr(mantissa));
            out = pb::int_(s[0] == '-' ? -v : v);
            return true;
        }
        if (n > max_decimal_digits) throw LongDecimal{n};
        out = decimal_integer(s, mantissa, int_end, s[0] == '-');
        return true;
    }
    bool any_digit = int_end > mantissa;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t frac = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        any_digit = any_digit || i > frac;
    }
    if (!any_digit) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t e = i + 1;
        if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
        if (!digits(s, e, s.size())) return false;
        i = s.size();
    }
    if (i != s.size()) return false;
    const double v = PyOS_string_to_double(s.c_str() + mantissa, nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    out = pb::float_(s[0] == '-' ? -v : v);
    return true;
}

/// Stored text made of plain values (see plain_value), strings (quoted, with the escapes
/// repr writes) and lists, tuples, dicts and sets of them, read without the parser:
/// linear in the text (the parser's tree of a list of 500,000 numbers takes 4 s and
/// 500 MB). Keys of a dict or items of a set that share one hash value (integers can be
/// chosen to) are left to the parser beyond a few (see KeyTally), so that building them
/// stays linear.
class PlainReader {
public:
    enum class Outcome { value, unknown, parser };

    PlainReader(const std::string& text, const pb::dict& names) : s_(text), names_(names) {}

    Outcome read(pb::object& out) {
        Outcome o = value(out, 0);
        if (o != Outcome::value) return o;
        skip(0);
        return i_ == s_.size() ? Outcome::value : Outcome::parser;
    }

private:
    void skip(int depth) {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || (depth > 0 && (s_[i_] == '\n' || s_[i_] == '\r'))))
            ++i_;
    }

    Outcome value(pb::object& out, int depth) {
        skip(depth);
        if (i_ == s_.size() || depth > max_depth) return Outcome::parser;
        const char c = s_[i_];
        if (c == '[' || c == '(') return sequence(out, depth, c == '[' ? ']' : ')');
        if (c == '{') return braces(out, depth);
        if (s_.compare(i_, 5, "set()") == 0) {  // the empty set, as repr and ast.literal_eval have it
            out = pb::set();
            i_ += 5;
            return Outcome::value;
        }
        if (c == '\'' || c == '"') return string(out, c);
        std::size_t end = i_;
        while (end < s_.size() && !std::strchr(",()[]{}:'\" \t\n\r", s_[end])) ++end;
        if (end == i_) return Outcome::parser;
        if (end < s_.size() && (s_[end] == '\'' || s_[end] == '"')) {
            // A prefixed string (b'', r'', u'', f'') is the parser's; any other word
            // against a quote ("it's") is no literal: Python refuses it too.
            return string_prefix(s_.substr(i_, end - i_)) || !identifier(s_.substr(i_, end - i_)) ? Outcome::parser
                                                                                                 : Outcome::unknown;
        }
        bool unknown = false;
        if (plain_value(s_.substr(i_, end - i_), names_, out, unknown)) {
            i_ = end;
            return Outcome::value;
        }
        return unknown ? Outcome::unknown : Outcome::parser;
    }

    static bool string_prefix(const std::string& word) {
        std::string low;
        for (char c : word) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (const char* p : {"r", "u", "b", "f", "br", "rb", "fr", "rf"})
            if (low == p) return true;
        return false;
    }

    static bool identifier(const std::string& word) {
        const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
        if (word.empty() || !letter(word[0])) return false;
        for (char c : word)
            if (!letter(c) && !(c >= '0' && c <= '9')) return false;
        return true;
    }

    /// A list up to `close`, or a tuple (a single item in parentheses without a comma is
    /// that item).
    Outcome sequence(pb::object& out, int depth, char close) {
        ++i_;
        pb::list items;
        bool comma = false;
        for (;;) {
            skip(depth + 1);
            if (i_ < s_.size() && s_[i_] == close) {
                ++i_;
                break;
            }
            pb::object item;
            const Outcome o = value(item, depth + 1);
            if (o != Outcome::value) return o;
            items.append(item);
            skip(depth + 1);
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                comma = true;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == close) {
                ++i_;
                break;
            }
            return Outcome::parser;
        }
        if (close == ']') out = std::move(items);
        else if (items.size() == 1 && !comma) out = items[0];
        else out = pb::tuple(items);
        return Outcome::value;
    }

    /// A string in single or double quotes (not triple), with the escapes of Python's
    /// string literals but \N{...}; a string the parser would read otherwise (an unknown
    /// escape, a line break inside) is left to it.
    Outcome string(pb::object& out, char quote) {
        if (s_.compare(i_, 3, std::string(3, quote)) == 0) return Outcome::parser;
        std::string text;
        std::size_t k = i_ + 1;
        const auto hex = [&](std::size_t from, int count, unsigned long& v) {
            if (from + count > s_.size()) return false;
            v = 0;
            for (int j = 0; j < count; ++j) {
                const char h = s_[from + j];
                const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                if (d < 0) return false;
                v = v * 16 + static_cast<unsigned long>(d);
            }
            return true;
        };
        const auto utf8 = [&](unsigned long cp) {
            if (cp < 0x80) {
                text += static_cast<char>(cp);
            } else if (cp < 0x800) {
                text += static_cast<char>(0xC0 | (cp >> 6));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                text += static_cast<char>(0xE0 | (cp >> 12));
                text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                text += static_cast<char>(0xF0 | (cp >> 18));
                text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (cp & 0x3F));
            }
        };
        for (;;) {
            if (k >= s_.size()) return Outcome::parser;
            const char c = s_[k];
            if (c == quote) break;
            if (c == '\n' || c == '\r') return Outcome::parser;
            if (c != '\\') {
                text += c;
                ++k;
                continue;
            }
            if (k + 1 >= s_.size()) return Outcome::parser;
            const char e = s_[k + 1];
            unsigned long cp = 0;
            k += 2;
            switch (e) {
                case '\\': text += '\\'; break;
                case '\'': text += '\''; break;
                case '"': text += '"'; break;
                case 'n': text += '\n'; break;
                case 'r': text += '\r'; break;
                case 't': text += '\t'; break;
                case 'a': text += '\a'; break;
                case 'b': text += '\b'; break;
                case 'f': text += '\f'; break;
                case 'v': text += '\v'; break;
                case 'x':
                case 'u':
                case 'U': {
                    const int count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    if (!hex(k, count, cp) || cp > 0x10FFFF) return Outcome::parser;
                    // A lone surrogate is text no stored value holds: the parser's (and refused there).
                    if (cp >= 0xD800 && cp <= 0xDFFF) return Outcome::parser;
                    utf8(cp);
                    k += count;
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        cp = static_cast<unsigned long>(e - '0');
                        for (int j = 0; j < 2 && k < s_.size() && s_[k] >= '0' && s_[k] <= '7'; ++j, ++k)
                            cp = cp * 8 + static_cast<unsigned long>(s_[k] - '0');
                        if (cp > 0377) return Outcome::parser;
                        utf8(cp);
                        break;
                    }
                    return Outcome::parser;  // \N{...}, a line continuation, an unknown escape
            }
        }
        PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        if (!value) {
            PyErr_Clear();
            return Outcome::parser;
        }
        out = pb::reinterpret_steal<pb::object>(value);
        i_ = k + 1;
        return Outcome::value;
    }

    /// A dict ({} is one) or a set.
    Outcome braces(pb::object& out, int depth) {
        ++i_;
        pb::dict items;
        pb::set members;
        KeyTally keys;
        int kind = 0;  // 1 dict, 2 set
        for (;;) {
            skip(depth + 1);
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                break;
            }
            pb::object key;
            Outcome o = value(key, depth + 1);
            if (o != Outcome::value) return o;
            if (PyObject_Hash(key.ptr()) == -1) {  // a list as a key: the parser's to refuse
                PyErr_Clear();
                return Outcome::parser;
            }
            skip(depth + 1);
            const bool colon = i_ < s_.size() && s_[i_] == ':';
            if ((kind == 1 && !colon) || (kind == 2 && colon)) return Outcome::parser;
            kind = colon ? 1 : 2;
            if (colon) {
                ++i_;
                pb::object item;
                o = value(item, depth + 1);
                if (o != Outcome::value) return o;
                if (!keys.insert(items.ptr(), key.ptr(), item.ptr(), salt_)) return Outcome::parser;
            } else if (!keys.insert(members.ptr(), key.ptr(), nullptr, salt_)) {
                return Outcome::parser;
            }
            skip(depth + 1);
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                break;
            }
            return Outcome::parser;
        }
        if (kind == 2) out = std::move(members);
        else out = std::move(items);
        return Outcome::value;
    }

    const std::string& s_;
    const pb::dict& names_;
    std::size_t i_ = 0;
    LazySalt salt_;  // of the tallies of keys
};


/// The names stored text may use: inf, nan and the caller's.
pb::dict admitted_names(const pb::dict& extra_names) {
    pb::dict names;
    names["inf"] = pb::float_(std::numeric_limits<double>::infinity());
    names["nan"] = pb::float_(std::numeric_limits<double>::quiet_NaN());
    for (auto item : extra_names) names[item.first] = item.second;
    return names;
}

/// `text` without its leading blanks (eval() ignores them; so does this).
std::string body_of(const std::string& text) {
    const auto start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

namespace {

/// Python's warnings silenced while the parser reads stored text: an invalid escape
/// sequence or a literal followed by parentheses concern the file, not the reader's
/// code, and no warning of a read reaches the user's terminal.
class QuietWarnings {
public:
    QuietWarnings() : state_(pb::module_::import("warnings").attr("catch_warnings")()) {
        state_.attr("__enter__")();
        pb::module_::import("warnings").attr("simplefilter")("ignore");
    }
    ~QuietWarnings() {
        try {
            state_.attr("__exit__")(pb::none(), pb::none(), pb::none());
        } catch (...) {
        }
    }
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;

private:
    pb::object state_;
};

/// LongDecimal when Python's tokens of `body` hold a decimal integer of more than
/// max_decimal_digits (the parser would convert it, or refuse it by the process's limit).
/// Python's tokenizer runs only where a run of digits (and underscores) is that long.
void check_decimal_integers(const std::string& body) {
    std::size_t longest = 0;
    for (std::size_t i = 0, run = 0; i < body.size(); ++i) {
        if (body[i] >= '0' && body[i] <= '9') longest = std::max(longest, ++run);
        else if (body[i] != '_') run = 0;
    }
    if (longest <= max_decimal_digits) return;
    auto tokenize = pb::module_::import("tokenize");
    const int number = tokenize.attr("NUMBER").cast<int>();
    try {
        pb::object lines = pb::module_::import("io").attr("StringIO")(body).attr("readline");
        for (pb::handle token : tokenize.attr("generate_tokens")(lines)) {
            if (token.attr("type").cast<int>() != number) continue;
            const std::string text = pb::str(token.attr("string"));
            if (text.find_first_not_of("0123456789_") != std::string::npos) continue;  // hex, float, imaginary
            const std::size_t n = text.size() - static_cast<std::size_t>(std::count(text.begin(), text.end(), '_'));
            if (n > max_decimal_digits) throw LongDecimal{n};
        }
    } catch (pb::error_already_set&) {
        // Text that Python's tokenizer refuses: the parser refuses it too.
    }
}

/// The value of `body` read by Python's parser, its tree checked to hold literals only;
/// ValueError when it does not.
pb::object parsed_value(const std::string& body, const pb::dict& names) {
    if (body.size() > max_parsed_text)
        throw pb::value_error("stored text of " + std::to_string(body.size()) +
                              " bytes that is not made of numbers, simple strings, lists and tuples: beyond " +
                              std::to_string(max_parsed_text) + " bytes such text is not evaluated");
    auto ast = pb::module_::import("ast");
    auto builtins = pb::module_::import("builtins");
    pb::object tree;
    try {
        QuietWarnings quiet;
        tree = ast.attr("parse")(body, "<stored>", "eval");
    } catch (pb::error_already_set& e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError) ||
            e.matches(PyExc_MemoryError))
            throw pb::value_error("stored text is not a literal");
        throw;
    }
    check_node(tree, names, ast);
    // A dotted name is looked up through plain namespaces holding just the admitted
    // values; set is there for the empty set only (check_node admits no other use).
    auto namespace_type = pb::module_::import("types").attr("SimpleNamespace");
    pb::dict scope;
    scope["set"] = builtins.attr("set");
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

}  // namespace

void ParserAllowance::take(std::size_t bytes) {
    if (bytes > max_parsed_per_file - std::min(used_, max_parsed_per_file))
        throw pb::value_error("its stored texts that need Python's parser (complex numbers, bytes, sums, ...) take " +
                              std::to_string(used_ + bytes) + " bytes or more, more than the " +
                              std::to_string(max_parsed_per_file) +
                              " bytes a file's texts may give the parser together: not a data file's description");
    used_ += bytes;
}

pb::object literal_eval(const std::string& text, pb::dict extra_names) {
    const pb::dict names = admitted_names(extra_names);
    const std::string body = body_of(text);
    try {
        pb::object plain;
        switch (PlainReader(body, names).read(plain)) {
            case PlainReader::Outcome::value: return plain;
            case PlainReader::Outcome::unknown: throw pb::value_error("stored text names an unknown value");
            case PlainReader::Outcome::parser: break;
        }
        check_decimal_integers(body);
        return parsed_value(body, names);
    } catch (const LongDecimal& long_decimal) {
        refuse_long_decimal(long_decimal.digits);
    }
}

PlainRead read_plain(const std::string& text, pb::object& out) {
    try {
        switch (PlainReader(body_of(text), admitted_names(pb::dict())).read(out)) {
            case PlainReader::Outcome::value: return PlainRead::value;
            case PlainReader::Outcome::unknown: return PlainRead::text;
            case PlainReader::Outcome::parser: break;
        }
    } catch (const LongDecimal&) {
        // Text that only a refusal reads: a writer of such text as text quotes it.
    }
    return PlainRead::parser;
}

pb::object literal_or_text(const std::string& text, pb::dict extra_names, ParserAllowance* allowance) {
    const pb::dict names = admitted_names(extra_names);
    const std::string body = body_of(text);
    pb::object plain;
    try {
        switch (PlainReader(body, names).read(plain)) {
            case PlainReader::Outcome::value: return plain;
            case PlainReader::Outcome::unknown: return pb::str(text);
            case PlainReader::Outcome::parser: break;
        }
        if (body.size() > max_parsed_text) return pb::str(text);
        check_decimal_integers(body);
    } catch (const LongDecimal& long_decimal) {
        refuse_long_decimal(long_decimal.digits);
    }
    if (allowance) allowance->take(body.size());
    try {
        return parsed_value(body, names);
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
