#include "commit/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "commit/file_replace.h"
#include "commit/new_file.h"
#include "os/platform.h"

namespace augprep {

namespace {

// The new file is a FileReplacement's, named apart from a year's, with its data and its
// permission bits synced before the rename and the directory synced after it.
int replace_whole(const std::string& target, const struct stat* existing, std::string_view bytes) {
    ChangeBar bar;  // nobody raises it: a whole-file write is never stopped half-way
    FileReplacement replacement;
    int error = 0;
    if (replacement.begin_new(bar, target, error, ATOMIC_FILE_TAG) != ReplaceStart::replacing) return error;
    if (existing != nullptr && (error = replacement.keep_permission_bits(bar, *existing)) != 0) return error;
    if ((error = replacement.write_all(bar, bytes)) != 0) return error;
    if ((error = replacement.sync_and_close(bar, SyncScope::whole_file)) != 0) return error;
    if ((error = replacement.rename_over_target(bar)) != 0) return error;
    // The rename is durable only once the directory that holds both names is.
    DirectorySyncs syncs(-1);
    if ((error = syncs.add(replacement.target_directory())) != 0) return error;
    return syncs.sync_all();
}

}  // namespace

bool write_file_atomically(const std::string& path, std::string_view bytes, int& error) {
    struct stat info {};
    const bool regular = platform().lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    error = replace_whole(path, regular ? &info : nullptr, bytes);
    return error == 0;
}

bool name_same_file(const std::string& first, const std::string& second) {
    struct stat first_info {};
    struct stat second_info {};
    return platform().stat(first.c_str(), &first_info) == 0 &&
           platform().stat(second.c_str(), &second_info) == 0 && same_identity(first_info, second_info);
}

}  // namespace augprep
