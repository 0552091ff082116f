// Writing a whole small file at once so that its name holds at every instant either its old bytes
// or its complete new bytes: the bytes go to a new file beside the target
// (`.<target name>.augprep-map-<pid>`), which is synced and renamed over the target, and then the
// directory is synced. It owns that new file from its creation to its rename or removal; what is
// written, and the report of a failure, are the caller's; the naming is new_file.h's.
#pragma once

#include <string>
#include <string_view>

namespace augprep {

// Writes `bytes` as the file `path`. A symbolic link at `path` is followed, so that the link
// stays a link and the file it names is replaced. An existing file keeps its permission bits; a
// new one gets 0666 less the umask. A device or a named pipe at `path` (/dev/stdout, a FIFO) has
// no old bytes to keep and is written straight into, as cp does. On failure gives false with the
// errno in `error`, and the new file is gone; the target is untouched unless the rename was done
// and only the directory sync failed.
bool write_file_atomically(const std::string& path, std::string_view bytes, int& error);

// Whether both paths name the same existing file (same device and inode, links followed).
bool name_same_file(const std::string& first, const std::string& second);

}  // namespace augprep
