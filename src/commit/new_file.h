// The new files a change is made in before it is renamed over its target: how they are named
// (`.<target name><tag><pid>`, then `-1`, `-2`... behind it), created (never over an existing
// name), and told from a user's files; where a path's last component starts and where its
// symbolic links lead. What goes into a new file, and when it is renamed, are file_replace.h's and
// atomic_file.h's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "os/platform.h"

namespace augprep {

// The tag of the new files a year's rewrite makes, and of the new scenario map.
constexpr std::string_view REPLACEMENT_TAG = ".augprep-";
constexpr std::string_view ATOMIC_FILE_TAG = ".augprep-map-";
// How many names are tried before a creation gives up with EEXIST.
constexpr int NEW_NAME_ATTEMPTS = 100;

// Where the last component of `path` begins.
std::size_t file_name_start(std::string_view path);
// The directory that holds `path`'s last component: "." for a bare name.
void directory_of(std::string_view path, std::string& directory);

// Follows the symbolic links of `path` to the entry they lead to (a relative link is resolved
// against its own directory), so that a link stays a link and the file it names is the one
// replaced. `exists` says whether that entry exists. False, with errno set, when a link cannot
// be read or the links go on for more than 40 hops. `link` is scratch memory.
bool follow_symbolic_links(std::string& path, std::string& link, bool& exists);

// Whether a directory entry's name is a new file that a replacement makes (the tag followed by a
// process number, and a "-N" retry suffix at most): what a run killed outright leaves behind.
bool is_replacement_file_name(std::string_view name);

// A refusal to create or set up a new file (no right to, or a read-only file system): rewriting
// the target in place may still work there.
bool is_refusal(int error);

// The name of attempt `attempt` at a new file for `target` (the name is shortened so that it stays
// within the file system's limit); allocates nothing once `new_path` has grown.
void make_new_file_name(std::string_view target, std::string_view tag, pid_t pid, int attempt,
                        std::string& new_path);
// Creates `path` for writing only if no entry has that name: the handle, or -1 with errno set.
int create_exclusively(const std::string& path, mode_t mode);

}  // namespace augprep
