// SPDX-License-Identifier: MIT
// The keyed digests of an in-place run's record (record/run_record.h).
#pragma once

#include "siphash.h"

#include <array>
#include <cstddef>
#include <cstdint>

class aes;

namespace cli {

// Their key is made from the run's key and the record's salt by many rounds
// of the cipher, so that a guessed key costs more to check against a record
// than against the encrypted file itself. A sector's digest is SipHash of
// two NH sums of it (the universal hash of UMAC, RFC 4418), each under a key
// of its own: NH takes a few tenths of a cycle per byte where SipHash takes
// two, and the record's digests are taken of every sector a run writes.
class record_keys {
public:
    // The most bytes a digest covers.
    static constexpr std::size_t most_bytes = 4096;

    record_keys(const aes& cipher, const std::array<unsigned char, 16>& salt);
    ~record_keys();
    record_keys(const record_keys&) = delete;
    record_keys& operator=(const record_keys&) = delete;

    // Tells the run's key from another.
    std::uint64_t key_check() const;

    // Of `length` bytes (a multiple of 16, at most most_bytes) at `data`, the
    // contents of sector `sector`.
    std::uint64_t digest(std::uint64_t sector, const unsigned char* data, std::size_t length) const;

private:
    // Words of NH key: one per word of the longest sector, and the four by
    // which the second sum's key is shifted from the first's.
    static constexpr std::size_t nh_shift = 4;
    static constexpr std::size_t nh_words = most_bytes / 4 + nh_shift;

    std::uint64_t nh(const unsigned char* data, std::size_t length, std::size_t shift) const;

    record::siphash_key key_{};
    std::array<std::uint32_t, nh_words> nh_key_{};
};

} // namespace cli
