// Fuzz target for the name rule: trimming, device names, the full path shown in reports, and the
// letter-case search of the table's exists, with the directory stubbed through the platform layer so
// that no real file is looked at. Input: a list of directory entries, one per line, then a line
// holding only 0x01, then the name field.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "os/platform.h"
#include "textio/connections.h"

namespace {

constexpr std::string_view DEVICE_BASES[] = {"CON",  "CONOUT$", "USER", "CONIN$", "ERR",  "PRN",
                                             "COM1", "COM2",    "COM3", "COM4",   "LPT1", "LPT2",
                                             "LPT3", "LPT4",    "NUL",  "AUX",    "LINE"};

// A current directory "/fuzz" holding the given entries and nothing else.
class StubDirectory : public augprep::Platform {
  public:
    std::vector<std::string> entries;

    int stat(const char* path, struct stat* info) override { return lookup(path, info); }
    int lstat(const char* path, struct stat* info) override { return lookup(path, info); }
    bool getcwd(std::string& directory) override {
        directory = "/fuzz";
        return true;
    }
    bool read_directory(const char* path, std::vector<std::string>& names) override {
        const std::string_view directory(path);
        if (directory != "/fuzz" && directory != "/fuzz/" && directory != ".") {
            errno = ENOENT;
            return false;
        }
        names = entries;
        return true;
    }

  private:
    int lookup(const char* path, struct stat* info) {
        std::string_view full(path);
        if (full == "/fuzz" || full == "/fuzz/") {
            info->st_mode = S_IFDIR | 0755;
            return 0;
        }
        for (const std::string& entry : entries) {
            if (full == "/fuzz/" + entry || full == entry) {
                info->st_mode = S_IFREG | 0644;
                return 0;
            }
        }
        errno = ENOENT;
        return -1;
    }
};

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

void require(bool condition) {
    if (!condition) std::abort();
}

void check_trimmed(std::string_view field, const augprep::PreparedName& prepared) {
    const std::string& name = prepared.name;
    require(name.size() <= static_cast<std::size_t>(augprep::CONNECTION_NAME_LIMIT));
    require(name.empty() || (name.front() != ' ' && name.back() != ' ' && name.back() != '\0'));
    if (prepared.device == augprep::Device::none) {
        require(field.substr(0, augprep::CONNECTION_NAME_LIMIT).find(name) != std::string_view::npos);
        return;
    }
    // A device carries its own name, in capitals, whatever the letters and extension typed.
    bool known = false;
    for (std::string_view device : DEVICE_BASES) known = known || name == device;
    require(known);
}

void check_full_path(const std::string& name) {
    const std::string full = augprep::full_path_name(name, "/fuzz");
    if (full.size() >= 256 || name.empty() || full == name) return;
    require(full.front() == '/');
    require(full.find("//") == std::string::npos);
    require(full.find("/./") == std::string::npos && full.find("/../") == std::string::npos);
    require(!full.ends_with("/.") && !full.ends_with("/.."));
    // Normalising a normal path changes nothing.
    require(augprep::full_path_name(full, "/elsewhere") == full);
}

// The run's objects a table of connections is built on; only its name lookups are used here.
augprep::ConnectionTable& name_lookups() {
    static augprep::ChangeBar bar;
    static augprep::RunDirectory run_directory;
    static augprep::YearCommit commit(bar, run_directory);
    static augprep::ConnectionTable units(commit, bar, run_directory);
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find("\n\x01\n");
    StubDirectory directory;
    std::string_view field = input;
    if (split != std::string_view::npos) {
        std::string_view listing = input.substr(0, split);
        field = input.substr(split + 3);
        while (!listing.empty() && directory.entries.size() < 64) {
            const std::size_t end = listing.find('\n');
            const std::string_view entry = listing.substr(0, end);
            if (!entry.empty() && entry.find('/') == std::string_view::npos &&
                entry.find('\0') == std::string_view::npos) {
                directory.entries.emplace_back(entry);
            }
            listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        }
    }
    augprep::ConnectionTable& units = name_lookups();
    augprep::Platform* previous = augprep::set_platform(&directory);
    const augprep::PreparedName prepared = augprep::prepare_name(field);
    check_trimmed(field, prepared);
    if (prepared.device == augprep::Device::none) check_full_path(prepared.name);
    // A name that matches an entry but for letter case exists; the search must never crash.
    const bool exists = units.exists(field);
    if (prepared.device == augprep::Device::none && prepared.name.find('/') == std::string::npos &&
        prepared.name.find('\0') == std::string::npos) {
        bool listed = false;
        for (const std::string& entry : directory.entries)
            listed = listed || equal_ignoring_case(entry, prepared.name);
        if (!prepared.name.empty() && prepared.name != "." && prepared.name != "..")
            require(exists == listed);
    }
    augprep::set_platform(previous);
    return 0;
}
