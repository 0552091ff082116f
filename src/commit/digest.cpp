/*
 * Hashes bytes with XXH3 and turns the results into fixed-width hex and back. A file's bytes go
 * block by block from the platform's read into a DigestStream, while bytes already in memory are
 * hashed in one call; both ways give the same digest for the same bytes.
 */
#include "commit/digest.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <new>

#include "os/platform.h"

// The streaming state is a member of DigestStream::State, so its size must be known.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
// On x86-64 the library picks the widest vector unit the machine has (SSE2, AVX2, AVX-512) at
// run time: the digests of a year's files are the larger part of what hashing costs.
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#define AUGPREP_XXH3_128 XXH3_128bits_dispatch
#define AUGPREP_XXH3_128_UPDATE XXH3_128bits_update_dispatch
#else
#define AUGPREP_XXH3_128 XXH3_128bits
#define AUGPREP_XXH3_128_UPDATE XXH3_128bits_update
#endif

namespace augprep {

struct DigestStream::State {
    XXH3_state_t xxh;
};

namespace {

constexpr std::size_t READ_BLOCK = 1 << 16;

ContentDigest from_xxh(XXH128_hash_t hash) {
    return {hash.high64, hash.low64};
}

}  // namespace

std::string hex64(std::uint64_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(16, '0');
    // Filled from the last digit, lowest four bits first, so leading zeros stay: 0x1f gives
    // fourteen zeros, then "1f".
    for (int k = 15; k >= 0; --k) {
        text[static_cast<std::size_t>(k)] = DIGITS[value & 0xF];
        value >>= 4;
    }
    return text;
}

bool parse_hex64(std::string_view text, std::uint64_t& value) {
    if (text.size() != 16) return false;
    // std::from_chars would also take upper case and shorter runs; with these checks a value has
    // just one accepted text, the one hex64 writes.
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

std::string digest_text(const ContentDigest& digest) {
    return hex64(digest.high) + hex64(digest.low);
}

bool parse_digest(std::string_view text, ContentDigest& digest) {
    // When only the low half is bad, `digest.high` has already been overwritten, so the result
    // counts only on true.
    return text.size() == 32 && parse_hex64(text.substr(0, 16), digest.high) &&
           parse_hex64(text.substr(16), digest.low);
}

ContentDigest digest_of(std::string_view bytes) {
    return from_xxh(AUGPREP_XXH3_128(bytes.data(), bytes.size()));
}

DigestStream::DigestStream() : state_(std::make_unique<State>()) {
    reset();
}
DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::reset() {
    XXH3_128bits_reset(&state_->xxh);
}

void DigestStream::add(const void* bytes, std::size_t count) {
    // An empty piece changes nothing, and its pointer, which may be null, never reaches the
    // library.
    if (count > 0) AUGPREP_XXH3_128_UPDATE(&state_->xxh, bytes, count);
}

ContentDigest DigestStream::digest() const {
    // Leaves the state as it was, so more bytes may be added afterwards.
    return from_xxh(XXH3_128bits_digest(&state_->xxh));
}

int add_rest_of_file(int fd, DigestStream& stream) {
    char block[READ_BLOCK];
    for (;;) {
        const ssize_t count = platform().read(fd, block, sizeof block);
        // An interrupted read took no bytes, so repeating it neither skips nor doubles any.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return 0;
        stream.add(block, static_cast<std::size_t>(count));
    }
}

int digest_of_file(const std::string& path, ContentDigest& digest) {
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting.
    const int fd = platform().open_retrying(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) return errno;
    DigestStream stream;
    const int error = add_rest_of_file(fd, stream);
    platform().close(fd);  // only read: nothing to lose
    // After a failed read the caller's digest stays untouched.
    if (error == 0) digest = stream.digest();
    return error;
}

std::uint64_t record_checksum(std::string_view text, std::uint64_t previous) {
    return XXH3_64bits_withSeed(text.data(), text.size(), previous);
}

}  // namespace augprep
