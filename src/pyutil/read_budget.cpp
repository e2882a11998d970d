/*
 * Limits what reading a file may build. ExpansionBudget fixes a byte limit when constructed, and
 * checked holds an object's size against it. KeyTally inserts keys into a dict or set and asks a
 * HashTally, whose table is salted, how many held keys share the new key's hash. insert reports a
 * refusal by returning false, while the budget throws, so callers must handle both.
 */
#include "pyutil/read_budget.hpp"

#include "pyutil/checks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

namespace kovra::py {

ExpansionBudget::ExpansionBudget(std::uint64_t file_bytes) : file_bytes_(file_bytes) {
    std::uint64_t budget = 0;
    if (__builtin_mul_overflow(file_bytes, expansion_factor, &budget)) budget = UINT64_MAX;
    // A 1,000-byte file would get 64,000 bytes and is raised to the floor of 1,048,576.
    file_budget_ = std::max(budget, expansion_floor);
    memory_ = memory_available_bytes();
    budget_ = std::min(static_cast<double>(file_budget_), memory_);
}

std::uint64_t ExpansionBudget::checked(std::uint64_t size) const {
    if (static_cast<double>(size) <= budget_) return size;
    // Tested first, so a size beyond both limits is reported as BeyondFile.
    if (size > file_budget_) throw BeyondFile{size};
    throw BeyondMemory{static_cast<double>(size), memory_};
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::uint64_t new_salt() {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The counter changes the input even when two calls read the same clock value.
    std::uint64_t salt = mix(now ^ mix(counter.fetch_add(1) + reinterpret_cast<std::uintptr_t>(&counter)));
    try {
        std::random_device device;
        salt ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (const std::exception&) {
        // no device: the clock and the address alone
    }
    return salt;
}

// The table size must stay a power of two, because slot masks with size - 1; grow keeps this by
// doubling.
HashTally::HashTally(std::uint64_t salt) : salt_(salt), hashes_(64), counts_(64) {}

void HashTally::add(std::uint64_t hash) {
    std::size_t at = slot(hash);
    if (counts_[at] == 0) {
        // At most half the slots are used, so the probe in slot always meets an empty one and
        // ends. The 33rd hash grows 64 slots to 128, which moves entries, so the slot is looked up
        // again.
        if (2 * (used_ + 1) > hashes_.size()) {
            grow();
            at = slot(hash);
        }
        hashes_[at] = hash;
        ++used_;
    }
    ++counts_[at];
}

std::size_t HashTally::slot(std::uint64_t hash) const {
    const std::size_t mask = hashes_.size() - 1;
    // A zero count marks an empty slot, so 0 is a valid hash.
    for (std::size_t at = static_cast<std::size_t>(mix(hash ^ salt_)) & mask;; at = (at + 1) & mask)
        if (counts_[at] == 0 || hashes_[at] == hash) return at;
}

void HashTally::grow() {
    std::vector<std::uint64_t> hashes(2 * hashes_.size());
    std::vector<std::uint32_t> counts(2 * counts_.size());
    hashes.swap(hashes_);
    counts.swap(counts_);
    for (std::size_t i = 0; i < hashes.size(); ++i)
        if (counts[i]) {
            const std::size_t at = slot(hashes[i]);
            hashes_[at] = hashes[i];
            counts_[at] = counts[i];
        }
}

bool KeyTally::may_collide(PyObject* key) {
    // Exact types only: a subclass may define its own __hash__.
    if (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key)) return false;
    if (!PyLong_CheckExact(key)) return true;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
    constexpr long long modulus = (1LL << 61) - 1;
    return overflow != 0 || v >= modulus || v <= -modulus;
}

bool KeyTally::insert(PyObject* target, PyObject* key, PyObject* value, LazySalt& salt) {
    const bool is_set = value == nullptr;
    const Py_ssize_t before = is_set ? PySet_GET_SIZE(target) : PyDict_GET_SIZE(target);
    if (!tally_ && before >= tally_from) {
        tally_ = std::make_unique<HashTally>(salt.get());
        // Keys held before the tally began are caught up once; later ones are counted as insert
        // adds them.
        for (pybind11::handle held : pybind11::handle(target)) {  // a dict's keys, a set's items
            if (!may_collide(held.ptr())) continue;
            const Py_hash_t hash = PyObject_Hash(held.ptr());
            if (hash == -1) throw pybind11::error_already_set();
            tally_->add(static_cast<std::uint64_t>(hash));
        }
    }
    Py_hash_t hash = 0;
    const bool tallied = tally_ && may_collide(key);
    if (tallied) {
        hash = PyObject_Hash(key);
        if (hash == -1) throw pybind11::error_already_set();
        if (tally_->count(static_cast<std::uint64_t>(hash)) >= max_same_hash) {
            // At the limit a key already present may still be set again; only a new one is
            // refused.
            const int known = is_set ? PySet_Contains(target, key) : PyDict_Contains(target, key);
            if (known < 0) throw pybind11::error_already_set();
            if (!known) return false;
        }
    }
    if ((is_set ? PySet_Add(target, key) : PyObject_SetItem(target, key, value)) < 0)
        throw pybind11::error_already_set();
    const Py_ssize_t after = is_set ? PySet_GET_SIZE(target) : PyDict_GET_SIZE(target);
    // Overwriting leaves the size unchanged and must not count twice.
    if (tallied && after > before) tally_->add(static_cast<std::uint64_t>(hash));
    return true;
}

}  // namespace kovra::py
