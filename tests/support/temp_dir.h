// A scoped temporary directory for tests that touch the disk: made fresh under the system's
// temporary folder, the current directory while it lives, and removed with everything in it
// (whatever permission bits a test left behind) when it goes, the previous current directory
// restored. Small helpers read and write whole files as bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace augprep::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // The entry names of the directory, sorted; "." and ".." left out.
    std::vector<std::string> entries() const { return entries_of(path_); }
    static std::vector<std::string> entries_of(const std::filesystem::path& directory);

  private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// A fresh directory under the system's temporary folder, its physical path.
std::filesystem::path make_temporary_directory();
// Removes a directory with everything in it, whatever permission bits a test left behind.
void remove_tree(const std::filesystem::path& root);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace augprep::test
