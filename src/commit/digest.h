// Content digests and record checksums: how a file is known by its bytes. A `ContentDigest` is the
// 128-bit XXH3 of a whole file's bytes, taken while they stream through (a `DigestStream` fed by
// whoever already holds the bytes), or of a file on disk read to its end; a record checksum is
// the 64-bit XXH3 of a record's text seeded by the checksum of the record before it, so that a
// dropped or reordered record breaks the chain. What is hashed, and what a digest decides, are
// the journal's and the recovery's (run_journal.h, recovery.h).
#pragma once

#include <cstdint>
#include <memory>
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

// 16 lower-case hex digits.
std::string hex64(std::uint64_t value);
bool parse_hex64(std::string_view text, std::uint64_t& value);

}  // namespace augprep
