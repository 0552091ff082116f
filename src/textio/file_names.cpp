/*
 * Device recognition and path building here work on text alone; the letter-case search is the part
 * that reads the disk, through platform(). prepare_name trims and cuts a field before it consults
 * the device table, while prepare_path goes straight to the table. resolve_letter_case rebuilds a
 * path from left to right, so each directory is settled before the next component is looked up in
 * it. No state is held between calls: the results and the scratch memory belong to the caller.
 */
#include "textio/file_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "os/platform.h"

namespace augprep {

namespace {

struct DeviceName {
    std::string_view base;
    Device device;
    // True where the name still means the device with an extension behind it: nul.dat is the null
    // device, but conin$.dat is a disk file.
    bool kept_with_extension;
};

// Linux has none of the printer, serial and line devices: naming one gives "no such device".
constexpr DeviceName DEVICE_NAMES[] = {
    {"CON", Device::standard_output, true},   {"CONOUT$", Device::standard_output, false},
    {"USER", Device::standard_output, false}, {"CONIN$", Device::standard_input, false},
    {"ERR", Device::standard_error, false},   {"NUL", Device::null_device, true},
    {"PRN", Device::missing, true},           {"AUX", Device::missing, true},
    {"COM1", Device::missing, true},          {"COM2", Device::missing, true},
    {"COM3", Device::missing, true},          {"COM4", Device::missing, true},
    {"LPT1", Device::missing, false},         {"LPT2", Device::missing, false},
    {"LPT3", Device::missing, false},         {"LPT4", Device::missing, false},
    {"LINE", Device::missing, false},
};

// Only A to Z are folded, whatever the locale; bytes of accented letters must match exactly.
char ascii_lower(char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
}

bool equal_ignoring_case(std::string_view left, std::string_view right) {
    // The sizes are compared first because std::equal takes no end for the right side and would
    // read past a shorter one.
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// The row of the device table the name denotes, or nullptr for a disk file.
const DeviceName* device_named(std::string_view name) {
    // Only the last dot splits the name, so con.txt has the base con but con.a.txt has con.a and
    // is a disk file. Directories are not stripped either: out/con matches no row.
    const std::size_t dot = name.rfind('.');
    const std::string_view base = name.substr(0, dot);
    // A dot at the very end counts as no extension, so "conin$." still names the device.
    const bool has_extension = dot != std::string_view::npos && dot + 1 < name.size();
    for (const DeviceName& device : DEVICE_NAMES) {
        if (equal_ignoring_case(base, device.base) && (!has_extension || device.kept_with_extension)) {
            return &device;
        }
    }
    return nullptr;
}

// Puts the entry of the directory that differs from the last component of `resolved` only in
// letter case in its place, the first in byte order when there are several.
bool replace_by_case_variant(std::string& resolved, std::size_t directory_length, std::size_t component_start,
                             CaseSearchScratch& scratch) {
    // Zero means that the component is the first of a relative path, so the current directory is
    // listed.
    if (directory_length == 0) {
        scratch.listed_directory.assign(1, '.');
    } else {
        scratch.listed_directory.assign(resolved, 0, directory_length);
    }
    if (!platform().read_directory(scratch.listed_directory.c_str(), scratch.entries)) return false;
    const std::string_view component = std::string_view(resolved).substr(component_start);
    const std::string* variant = nullptr;
    for (const std::string& entry : scratch.entries) {
        // Directory entries come in no fixed order; keeping the smallest makes the choice
        // repeatable. For readme, README wins over ReadMe.
        if (equal_ignoring_case(entry, component) && (variant == nullptr || entry < *variant))
            variant = &entry;
    }
    if (variant == nullptr) return false;
    resolved.replace(component_start, std::string::npos, *variant);
    return true;
}

}  // namespace

// `name` must not view the memory of `resolved`, which is overwritten while `name` is still being
// read. With data/in.txt on disk, Data/In.TXT grows as data, then data/In.TXT, then data/in.txt.
void resolve_letter_case(std::string_view name, std::string& resolved, CaseSearchScratch& scratch) {
    resolved.assign(name);
    struct stat info {};
    // lstat does not follow links, so a dangling symbolic link counts as found. An error other
    // than ENOENT also leaves the name as typed.
    if (name.empty() || platform().lstat(resolved.c_str(), &info) == 0 || errno != ENOENT) return;
    resolved.clear();
    std::size_t position = 0;
    if (name.front() == '/') {
        resolved.assign(1, '/');
        position = 1;
    }
    while (position < name.size()) {
        std::size_t end = name.find('/', position);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view component = name.substr(position, end - position);
        position = std::min(end + 1, name.size());
        if (component.empty()) continue;
        // Taken before the separator is added: 0 for a first relative component, 1 for one
        // directly under the root, so that "/" itself is listed.
        const std::size_t directory_length = resolved.size();
        if (!resolved.empty() && resolved.back() != '/') resolved += '/';
        const std::size_t component_start = resolved.size();
        resolved.append(component);
        if (component == "." || component == "..") continue;
        if (platform().lstat(resolved.c_str(), &info) == 0) continue;
        if (errno == ENOENT && replace_by_case_variant(resolved, directory_length, component_start, scratch))
            continue;
        // No variant was found, or the lookup failed otherwise: the untried rest is joined on
        // unchanged.
        if (position < name.size()) {
            resolved += '/';
            resolved.append(name.substr(position));
        }
        break;
    }
    // The loop drops a trailing slash, which is put back because it makes the system demand a
    // directory.
    if (name.back() == '/' && resolved.back() != '/') resolved += '/';
}

PreparedName prepare_name(std::string_view name_field) {
    // The cut comes before the trimming, so leading blanks use up part of the 256 characters.
    std::string_view name = name_field.substr(0, static_cast<std::size_t>(CONNECTION_NAME_LIMIT));
    const std::size_t first = name.find_first_not_of(' ');
    // The explicit length keeps the NUL in the set; trailing blanks and NULs both go, while at the
    // front only blanks do.
    const std::size_t last = name.find_last_not_of(std::string_view(" \0", 2));
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
        name = {};
    } else {
        name = name.substr(first, last - first + 1);
    }
    // A device connection carries the device's own name, in capitals, however it was typed.
    if (const DeviceName* device = device_named(name)) return {std::string(device->base), device->device};
    return {std::string(name), Device::none};
}

PreparedName prepare_path(std::string_view path) {
    if (const DeviceName* device = device_named(path)) return {std::string(device->base), device->device};
    return {std::string(path), Device::none};
}

std::string full_path_name(std::string_view trimmed_name, std::string_view current_directory) {
    std::string full;
    build_full_path_name(trimmed_name, current_directory, full);
    return full;
}

// `full` must not share memory with either input, as it is cleared before they are read. From
// /home/a, the name ../b/./c gives /home/b/c.
void build_full_path_name(std::string_view trimmed_name, std::string_view current_directory,
                          std::string& full) {
    const bool relative = trimmed_name.empty() || trimmed_name.front() != '/';
    if (trimmed_name.empty() || (relative && current_directory.empty())) {
        full.assign(trimmed_name);
        return;
    }
    full.clear();
    const auto append_components = [&full](std::string_view path) {
        std::size_t position = 0;
        while (position <= path.size()) {
            std::size_t end = path.find('/', position);
            if (end == std::string_view::npos) end = path.size();
            const std::string_view component = path.substr(position, end - position);
            position = end + 1;
            if (component.empty() || component == ".") continue;
            if (component == "..") {
                const std::size_t slash = full.rfind('/');
                // With no component left to remove, the path stays empty, so ".." at the root
                // remains at the root.
                full.resize(slash == std::string::npos ? 0 : slash);
                continue;
            }
            full += '/';
            full.append(component);
        }
    };
    if (relative) append_components(current_directory);
    append_components(trimmed_name);
    if (full.empty()) full.assign(1, '/');
    if (full.size() >= static_cast<std::size_t>(CONNECTION_NAME_LIMIT)) full.assign(trimmed_name);
}

}  // namespace augprep
