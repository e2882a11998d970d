#pragma once
/** Raising the Python exceptions the modules promise. */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace kovra::py {

/// Inside a catch block: set the Python error of the exception being handled (a Python
/// error as it was, pybind11's builtin exceptions as their Python kind, bad_alloc as
/// MemoryError, any other C++ exception as RuntimeError). Never throws.
void set_error_from_current_exception() noexcept;

/// Raise numpy.linalg.LinAlgError(message).
[[noreturn]] void raise_linalg_error(const std::string& message);

/// Raise any Python exception class (given as an object) with a message.
[[noreturn]] void raise_python(pybind11::handle exc_type, const std::string& message);

/// Raise an exception class without arguments, as a bare `assert` does.
[[noreturn]] void raise_bare(pybind11::handle exc_type);

/// Raise an exception class with one object as its argument (KeyError(name), ...; None
/// and tuples too); an instance of that class is raised as it is.
[[noreturn]] void raise_object(pybind11::handle exc_type, pybind11::handle value);

/// Inside a handler of `e`, an error met while reading the file `file`: raise it again,
/// of the same class, with a message that names the file (and `detail`, such as the
/// process whose file it is): "<file><detail>: <message>", where a message that begins
/// with "<file>: " keeps only its rest. The original error is the new one's cause. An
/// OSError keeps its errno and text and takes `file` as its file name when it names
/// none; a Unicode error keeps its fields and names the file at the end of its reason;
/// a class that cannot be made from one message gets the file as a note instead
/// (add_note). An error that names the file already (with no detail to add) and one
/// outside Exception (KeyboardInterrupt, SystemExit) go on unchanged.
[[noreturn]] void raise_naming_file(pybind11::error_already_set& e, const std::string& file,
                                    const std::string& detail = "");

/// Run `step` (a callable without arguments); an error it raises, Python's or C++'s, is
/// raised again naming `file` (raise_naming_file).
template <class Step>
auto naming_file(const std::string& file, Step&& step, const std::string& detail = "") -> decltype(step()) {
    try {
        return step();
    } catch (pybind11::error_already_set& e) {
        raise_naming_file(e, file, detail);
    } catch (...) {
        set_error_from_current_exception();
        pybind11::error_already_set e;
        raise_naming_file(e, file, detail);
    }
}

/// `value` as a C++ integer by operator.index (booleans and numpy integers pass, floats
/// do not); TypeError naming `what` otherwise, OverflowError beyond 64 bits.
std::int64_t as_index(pybind11::handle value, const char* what);

}  // namespace kovra::py
