#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// A set of B2 file IDs that the app deletes by: the clean-up's candidates, the versions a bulk delete counted.
// Each ID is held as a 16-byte digest (BLAKE2b, first 128 bits), not as text: an ID costs 16 bytes whatever its
// length (B2's run to about 80 characters), so ten million counted versions hold 160 MB. The digests stand in one
// vector, sorted in place once the count is done: a look-up is a binary search, and sorting needs no second copy.
// Copies share the table (a copy written to gets its own).
//
// Why a digest is exact enough to delete by: a destructive step acts on a version only when the fresh listing's ID
// has a digest in the set. B2 mints file IDs, nobody chooses them, so a version that was not counted matches only
// if two different IDs share 128 bits of BLAKE2b: by chance, with a billion IDs counted and a billion listed the
// odds are about 10^18 / 2^128, below 10^-20, and BLAKE2b offers no way to make it happen on purpose.
class FileIDSet {
public:
    struct Digest {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        friend auto operator<=>(const Digest&, const Digest&) = default;
    };
    static Digest digestOf(std::string_view id);

    void add(std::string_view id);
    // Sorts the digests and drops repeats; the count does it once it has added every ID (a look-up before works,
    // by a linear scan).
    void seal();
    bool contains(std::string_view id) const;
    std::size_t size() const { return m_table ? m_table->digests.size() : 0; }
    // The bytes the digests take.
    std::size_t heldBytes() const;

    friend bool operator==(const FileIDSet& a, const FileIDSet& b);

private:
    bool containsDigest(const Digest& digest) const;

    struct Table {
        std::vector<Digest> digests;
        bool sorted = true;
    };
    std::shared_ptr<Table> m_table;
};
