// Progress and current lines on the calculator's log.
#include "vuzo.hpp"

namespace kovra::photo {

namespace {

// Writes the calculator's log lines: a header for one point, a progress bar over the energies, and
// the averaged currents. Each printing function takes its data and its output channels (txt, text,
// timer) from attributes of self, which set_kwargs and the evaluation fill beforehand. The
// progress bar keeps its state in the timer "current_sk": the call with n == 0 starts it and the
// call for the last energy stops it, so a bar has to run from first to last point. The current
// line is collective, so all processes of kpt_comm must take part.
py::object format(py::handle value, const char* spec) {
    return py::module_::import("builtins").attr("format")(value, spec);
}

// set_kwargs leaves the frequencies in Hartree, so the header shows Hartree too: 1.5 eV appears as
// 0.055124.
void print_iter(py::object self, py::object s, py::object k, py::object i) {
    // Every piece is formatted before anything is written: a bad index writes nothing.
    py::str line = py::str("---spin {} kpoint {} frequency {} point_num {} ---- \n")
                       .format(format(s, "d"), format(k, "d"), format(self.attr("frequencies")[i], "f"),
                               py::len(self.attr("sorted_energies")));
    self.attr("txt").attr("write")(line);
}

void print_iter2(py::object self, py::object n_obj) {
    const long long n = kovra::py::as_index(n_obj, "n");
    const long long ne = static_cast<long long>(py::len(self.attr("my_energies")));
    py::object txt = self.attr("txt");
    // With four energies the calls n = 0, 1, 2, 3 write "|--|" and then the line feed.
    if (n == 0) {
        txt.attr("write")("|");
        self.attr("timer").attr("start")("current_sk");
        // A bar of one point is also its last: close it, so the timer never runs on
        // into the next evaluation.
        if (ne != 1) return;
    } else if (n != ne - 1) {
        txt.attr("write")("-");
        return;
    }
    txt.attr("write")("|\n");
    py::object timer = self.attr("timer");
    timer.attr("stop")("current_sk");
    self.attr("text")("timecost: ", timer.attr("get_time")("current_sk"), "second");
}

void print_iter3(py::object self, py::object s, py::object k, py::object i) {
    py::tuple index = py::make_tuple(s, k, i);
    // The reduction and division below work in place on these copies.
    py::object dc = self.attr("DC")[index].attr("copy")();
    py::object c = self.attr("C")[index].attr("copy")();
    py::object comm = self.attr("kpt_comm");
    // Reductions are matched by call order, so every process must sum dc before c.
    comm.attr("sum")(dc);
    comm.attr("sum")(c);
    py::object size = comm.attr("size");
    // Called by name for its in-place effect; two processes holding 1 and 3 end up with 4 / 2 = 2.
    c.attr("__itruediv__")(size);
    dc.attr("__itruediv__")(size);
    self.attr("text")("NetCurrent:", c, "DarkCurrent:", dc);
}

}  // namespace

void define_lines(const Module& mod, py::object& cls) {
    using kovra::py::add_method;
    add_method(cls, "print_iter", &print_iter, py::arg("s"), py::arg("k"), py::arg("i"), R"doc(
Write the header line of spin s, k-point k and photon energy frequencies[i]:
"---spin <s> kpoint <k> frequency <frequencies[i], 6 decimals> point_num
<len(sorted_energies)> ---- " and a line feed, in one txt.write.)doc");
    add_method(cls, "print_iter2", &print_iter2, py::arg("n"), R"doc(
One mark of the progress bar for energy point n of this process's len(my_energies):
"|" and the timer "current_sk" started at n == 0, "|" with a line feed, the timer
stopped and the line "timecost: <t> second" at the last point (a one-point bar writes
both pipes), "-" otherwise.)doc");
    add_method(cls, "print_iter3", &print_iter3, py::arg("s"), py::arg("k"), py::arg("i"), R"doc(
Write "NetCurrent: <C> DarkCurrent: <DC>": the plain means over kpt_comm of C[s, k, i]
and DC[s, k, i] (copies; the stored arrays keep this process's values). Collective over
kpt_comm: two sums, the dark current first.)doc", kovra::py::collective_call());
}

}  // namespace kovra::photo
