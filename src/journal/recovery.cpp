/*
 * Tells what a journalled file holds now. A file replaced by rename is first recognised by its
 * stat key, which saves reading it; otherwise the digest of its content is compared with the
 * recorded new and old ones.
 */
#include "journal/recovery.h"

#include <cerrno>

namespace augprep {

namespace {

FileNow by_digest(const JournalFile& file, const ContentDigest& now) {
    // The new digest is tested first, so a file whose old and new bytes are equal counts as done.
    if (now == file.new_digest) return FileNow::done;
    if (now == file.old_digest) return FileNow::to_do;
    return FileNow::changed;
}

bool copy_holds_new_bytes(const JournalYear& year, std::size_t k) {
    ContentDigest copy;
    return digest_of_file(in_place_file_name(year.year, k), copy) == 0 && copy == year.files[k].new_digest;
}

}  // namespace

FileNow file_now(const JournalYear& year, std::size_t k, int& error) {
    const JournalFile& file = year.files[k];
    error = 0;
    if (file.mode == RewriteMode::replaced) {
        StatKey key;
        if (!stat_key_of(file.name, key)) {
            // A missing file is an answer, changed, and not an error.
            if (errno != ENOENT) error = errno;
            return FileNow::changed;
        }
        if (year.done && k < year.after.size() && key == year.after[k]) return FileNow::done;
        if (key == file.before) return FileNow::to_do;
    }
    ContentDigest now;
    if (const int failure = digest_of_file(file.name, now)) {
        if (failure != ENOENT) error = failure;
        return FileNow::changed;
    }
    const FileNow found = by_digest(file, now);
    // The copy needs no state to finish from, where the old bytes would.
    if (found != FileNow::done && file.mode == RewriteMode::in_place && copy_holds_new_bytes(year, k))
        return FileNow::from_copy;
    return found;
}

}  // namespace augprep
