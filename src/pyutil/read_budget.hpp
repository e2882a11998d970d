#pragma once
/** What reading one stored file may build: the bytes its objects expand to, and the keys
 *  of one hash value a dict or set of it may hold.
 *
 * A stored file names its values once and may refer to them many times over (a pickle's
 * memo), and it chooses the numbers a reader hashes. Both readers of stored text and
 * pickles count what a file makes against the bytes the file holds and the memory the
 * process may use, and tally the keys of every large dict and set by hash value in a
 * table salted per process, so that no file can choose keys that collide there. */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kovra::py {

/// What the objects of a file may add up to when every shared reference is counted
/// again, as a reader that turns them into arrays or walks them expands it: this many
/// times the file's own bytes (at least `expansion_floor`). A pickle stores an object
/// once and refers to it by its memo index after that; a list of 10,000 references to
/// one array of 10,000 numbers takes 100 kB of file and 800 MB as an array. The
/// package's files share little (element types, names): they expand by a few times
/// (8 bytes of a list's slot for a 1-byte None) at most.
constexpr std::uint64_t expansion_factor = 64;
constexpr std::uint64_t expansion_floor = std::uint64_t(1) << 20;

/// An object beyond the file's expansion budget (`size` bytes or more).
struct BeyondFile {
    std::uint64_t size;
};
/// An object beyond the memory this process may use.
struct BeyondMemory {
    double bytes, memory;
};

/// The expansion budget of one file of `file_bytes` bytes: the smaller of
/// expansion_factor times its bytes (expansion_floor at least) and memory_available_bytes().
class ExpansionBudget {
public:
    explicit ExpansionBudget(std::uint64_t file_bytes);
    /// `size`, when an object of that many bytes fits the budget; BeyondFile or
    /// BeyondMemory otherwise.
    std::uint64_t checked(std::uint64_t size) const;
    std::uint64_t file_bytes() const { return file_bytes_; }

private:
    std::uint64_t file_bytes_, file_budget_;
    double memory_, budget_;
};

/// a + b, or UINT64_MAX when it overflows.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

/// A 64-bit mix (splitmix64's finaliser).
std::uint64_t mix(std::uint64_t x);

/// A new salt: the clock, an address and the system's random device.
std::uint64_t new_salt();

/// Hashing of numbers a file chooses (memo indices, hash values) for a reader's own
/// tables: salted, so that no file can make them collide.
struct SaltedHash {
    std::uint64_t salt;
    std::size_t operator()(std::uint64_t x) const { return static_cast<std::size_t>(mix(x ^ salt)); }
};

/// A salt made when it is first asked for (most reads never need one).
class LazySalt {
public:
    std::uint64_t get() {
        if (!made_) {
            value_ = new_salt();
            made_ = true;
        }
        return value_;
    }

private:
    std::uint64_t value_ = 0;
    bool made_ = false;
};

/// Keys of one dict or set that share one hash value. Python finds a key by its hash:
/// n keys of one hash make every insertion compare with all of them, n^2 for a load.
/// Hashes of text and bytes are salted per process, but numbers and tuples of them hash
/// to values a file can choose (k * (2**61 - 1) hash to 0 for every integer k), so a
/// container is refused once more than this many different keys of one hash would go
/// into it. Containers are tallied from `tally_from` keys on: a few collisions cost
/// nothing.
constexpr std::uint32_t max_same_hash = 16;
constexpr Py_ssize_t tally_from = 32;

/// How many keys of each hash value a dict or set holds: an open-addressing table of
/// hash values (salted) and their counts.
class HashTally {
public:
    explicit HashTally(std::uint64_t salt);
    std::uint32_t count(std::uint64_t hash) const { return counts_[slot(hash)]; }
    void add(std::uint64_t hash);

private:
    /// The slot of `hash`: its own, or the empty one where it would go.
    std::size_t slot(std::uint64_t hash) const;
    void grow();
    std::uint64_t salt_;
    std::vector<std::uint64_t> hashes_;
    std::vector<std::uint32_t> counts_;
    std::size_t used_ = 0;
};

/// The keys of one dict (or OrderedDict) or set a reader fills, tallied by hash value
/// once it holds tally_from keys.
class KeyTally {
public:
    /// Put `key` into `target` (with `value`; a set takes nullptr), unless it would be a
    /// (max_same_hash + 1)-th different key of one hash value: false then, and `target`
    /// is left as it was. Python's errors of hashing or inserting propagate.
    bool insert(PyObject* target, PyObject* key, PyObject* value, LazySalt& salt);

    /// Whether a file may choose `key` so that its hash equals that of other keys. Text
    /// and bytes hash with the process's salt; integers below 2**61 - 1 hash to
    /// themselves (only -1 and -2 share one), so at most two of them join any group of
    /// one hash, and they need no tally.
    static bool may_collide(PyObject* key);

private:
    std::unique_ptr<HashTally> tally_;
};

}  // namespace kovra::py
