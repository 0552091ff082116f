/*
 * Splits paths, follows symbolic links, and builds, recognises and creates the names of new files.
 * The name builder and the recogniser share one form, so a change to one needs the same change in
 * the other. Building a name touches no disk; the exclusive creation then refuses a name that is
 * taken, and a higher attempt number gives the next name to try.
 */
#include "commit/new_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "os/platform.h"

namespace augprep {

namespace {

constexpr int SYMBOLIC_LINK_LIMIT = 40;
constexpr std::size_t FILE_NAME_LIMIT = 255;

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits without an allocation, for names built once per file.
class DecimalText {
  public:
    explicit DecimalText(long value)
        : length_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr -
                                           digits_)) {}
    std::string_view view() const { return {digits_, length_}; }

  private:
    char digits_[24];
    std::size_t length_;
};

}  // namespace

std::size_t file_name_start(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

void directory_of(std::string_view path, std::string& directory) {
    const std::size_t start = file_name_start(path);
    if (start == 0) {
        directory.assign(1, '.');
    } else {
        // The slash stays, so "a/b" gives "a/" and "/b" gives "/".
        directory.assign(path, 0, start);
    }
}

bool follow_symbolic_links(std::string& path, std::string& link, bool& exists) {
    for (int hop = 0; hop < SYMBOLIC_LINK_LIMIT; ++hop) {
        struct stat info {};
        exists = platform().lstat(path.c_str(), &info) == 0;
        // An entry that lstat cannot find ends the walk as a success, with `exists` false.
        if (!exists || !S_ISLNK(info.st_mode)) return true;
        if (!platform().readlink(path.c_str(), link)) return false;
        if (!link.empty() && link.front() == '/') {
            path = link;
        } else {
            path.resize(file_name_start(path));
            path += link;
        }
    }
    errno = ELOOP;
    return false;
}

bool is_replacement_file_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    const std::size_t tag = name.rfind(REPLACEMENT_TAG);
    // A tag at the very start leaves no target name. For ".2001.mi.augprep-1234-2" the rest is
    // "1234-2"; the scenario map's tag leaves "map-1234", which fails the digit test.
    if (tag == std::string_view::npos || tag == 0) return false;
    const std::string_view rest = name.substr(tag + REPLACEMENT_TAG.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

bool is_refusal(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

void make_new_file_name(std::string_view target, std::string_view tag, pid_t pid, int attempt,
                        std::string& new_path) {
    const DecimalText pid_text(pid);
    const DecimalText attempt_text(attempt);
    const std::size_t suffix_length =
        tag.size() + pid_text.view().size() + (attempt > 0 ? 1 + attempt_text.view().size() : 0);
    const std::size_t start = file_name_start(target);
    new_path.assign(target, 0, start);
    new_path += '.';
    // With the tag ".augprep-" (9 bytes), process 1234 and attempt 2 the suffix is 15 bytes, so at
    // most 239 bytes of the target's name fit behind the leading dot.
    new_path.append(target.substr(start, FILE_NAME_LIMIT - 1 - suffix_length));
    new_path.append(tag).append(pid_text.view());
    if (attempt > 0) new_path.append(1, '-').append(attempt_text.view());
}

int create_exclusively(const std::string& path, mode_t mode) {
    // O_EXCL also refuses a symbolic link of that name, even one that leads nowhere.
    return platform().open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, mode);
}

}  // namespace augprep
