// Content digests and record checksums: how a file is known by its bytes. A `ContentDigest` is the
// 128-bit XXH3 of a whole file's bytes, taken while they stream through (a `DigestStream` fed by
// whoever already holds the bytes), or of a file on disk read to its end; a record checksum is
// the 64-bit XXH3 of a record's text seeded by the checksum of the record before it, so that a
// dropped or reordered record breaks the chain. What is hashed, and what a digest decides, are
// the journal's and the recovery's (run_journal.h, recovery.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace augprep {

struct ContentDigest {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const ContentDigest& other) const = default;
};

// 32 lower-case hex digits, high half first.
std::string digest_text(const ContentDigest& digest);
// False when `text` is not 32 hex digits.
bool parse_digest(std::string_view text, ContentDigest& digest);

ContentDigest digest_of(std::string_view bytes);

// The digest of a file's bytes fed in order, in pieces of any size. Allocates its state once;
// `reset` starts a new file.
class DigestStream {
  public:
    DigestStream();
    ~DigestStream();
    DigestStream(DigestStream&&) noexcept;
    DigestStream& operator=(DigestStream&&) noexcept;
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void reset();
    void add(const void* bytes, std::size_t count);
    ContentDigest digest() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of the file open on `fd`, read from its current position to its end and added to
// `stream`. Gives 0 or the errno of a failed read.
int add_rest_of_file(int fd, DigestStream& stream);
// The digest of the whole file `path` (symbolic links followed). Gives 0, or the errno of the
// open or of a read.
int digest_of_file(const std::string& path, ContentDigest& digest);

// The checksum of one record's text, chained to the checksum of the record before it (0 for the
// first record).
std::uint64_t record_checksum(std::string_view text, std::uint64_t previous);

// The 64-bit FNV-1a of bytes fed in order, in pieces of any size: the check of the state a year
// carries into the next, the scenario's digest and the older journal's record checks were made
// with it, so it stays theirs. Inline, since the scenario digest feeds it every cell.
class Fnv1a {
  public:
    void add(const void* bytes, std::size_t count) {
        const auto* next = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < count; ++i) {
            hash_ ^= next[i];
            hash_ *= 0x100000001b3ULL;
        }
    }
    template <class Element>
    void add(std::span<const Element> elements) {
        add(elements.data(), elements.size_bytes());
    }
    std::uint64_t value() const { return hash_; }

  private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

inline std::uint64_t fnv1a(std::string_view bytes) {
    Fnv1a hash;
    hash.add(bytes.data(), bytes.size());
    return hash.value();
}

// 16 lower-case hex digits.
std::string hex64(std::uint64_t value);
bool parse_hex64(std::string_view text, std::uint64_t& value);

}  // namespace augprep
