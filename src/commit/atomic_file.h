// Writing a whole small file at once so that its name holds at every instant either its old bytes
// or its complete new bytes: the bytes go to a new file beside the target
// (`.<target name>.augprep-map-<pid>`), which is synced and renamed over the target, and then the
// directory is synced. The new file is a FileReplacement's (file_replace.h), from its creation to
// its rename or removal; what is written, and the report of a failure, are the caller's.
#pragma once

#include <string>
#include <string_view>

namespace augprep {

// Writes `bytes` as the file `path`, never opening `path` itself: whatever entry has the name
// (a symbolic link too, whose target stays as it was) is replaced by the rename, a directory
// excepted, which the rename refuses. A caller that must not replace a link, a pipe or a device
// refuses such names first. An existing regular file's permission bits are kept; a new file gets
// 0666 less the umask. On failure gives false with the errno in `error`, and the new file is
// gone; the target is untouched unless the rename was done and only the directory sync failed.
bool write_file_atomically(const std::string& path, std::string_view bytes, int& error);

// Whether both paths name the same existing file (same device and inode, links followed).
bool name_same_file(const std::string& first, const std::string& second);

}  // namespace augprep
