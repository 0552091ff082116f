// The name rule shared by every open and by the existence test: the field trimmed, device names
// recognised, the full path a connection shows in its reports, and the letter-case search that
// lets a name find an entry differing from it only in case. It looks at the disk only through
// platform.h and opens nothing; what is done with a name is connections.h's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace augprep {

// Characters of a name field that are looked at, and the bound on a full path shown in reports.
constexpr int CONNECTION_NAME_LIMIT = 256;

enum class Device { none, standard_input, standard_output, standard_error, null_device, missing };

// The outcome of the name rule shared by the connection table's open and exists.
struct PreparedName {
    std::string name;  // trimmed name, or the device's name in capitals ("PRN" for prn.txt)
    Device device = Device::none;
};

// Trims the field and recognises device names; resolves nothing on disk.
PreparedName prepare_name(std::string_view name_field);
// Recognises device names in a path taken whole, as a command-line option gives it: nothing is
// trimmed or cut.
PreparedName prepare_path(std::string_view path);

// The name a connection shows in reports: absolute, `.`/`..` and repeated slashes removed
// lexically, letters as typed; the trimmed name itself when the full path would be 256
// characters or more, and when it is empty.
std::string full_path_name(std::string_view trimmed_name, std::string_view current_directory);
// The same into `full`, whose memory is reused.
void build_full_path_name(std::string_view trimmed_name, std::string_view current_directory,
                          std::string& full);

// Memory the letter-case search reuses from one open to the next, so that opening allocates
// nothing once warmed up.
struct CaseSearchScratch {
    std::string listed_directory;
    std::vector<std::string> entries;
};

// The path to hand to the system for `name`: as typed where it exists, otherwise each missing
// component replaced by an entry that differs only in letter case (the first in byte order when
// there are several). From the first component that has no such entry on, the rest stays as
// typed, for the open to create or refuse.
void resolve_letter_case(std::string_view name, std::string& resolved, CaseSearchScratch& scratch);

}  // namespace augprep
