/*
 * Makes, enters and removes the tests' temporary directories, and reads and writes whole files.
 * Construction makes the directory first and only then, if asked, remembers and leaves the current
 * one; destruction goes back before it deletes. Cleanup ignores errors, since it runs in a
 * destructor, while a failure to make the directory throws.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace augprep::test {

namespace fs = std::filesystem;

namespace {

// Gives every entry its owner's full rights back, so that removal works also for a user who is
// not root after a test took them away.
void restore_permissions(const fs::path& root) {
    std::error_code ignored;
    // The root comes first because the walk must be able to list it; below it, each directory gets
    // its rights back before the iterator steps into it.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Setting permissions follows a symbolic link, so links are skipped to leave targets
        // outside the tree alone.
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

}  // namespace

fs::path make_temporary_directory() {
    std::string pattern = (fs::temp_directory_path() / "augprep-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern, so pattern is the directory's path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    // The physical path, as the system's getcwd gives it.
    return fs::canonical(pattern);
}

void remove_tree(const fs::path& root) {
    std::error_code ignored;
    restore_permissions(root);
    fs::remove_all(root, ignored);
}

TempDir::TempDir(Use use) : path_(make_temporary_directory()) {
    if (use != as_current_directory) return;
    previous_ = fs::current_path();
    fs::current_path(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!previous_.empty()) fs::current_path(previous_, ignored);
    remove_tree(path_);
}

std::vector<std::string> TempDir::entries_of(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace augprep::test
