// The one scoped temporary directory of the tests: made fresh under the system's temporary
// folder, and removed with everything in it (whatever permission bits a test left behind) when it
// goes. A test in this process works in it as its current directory (the previous one restored at
// the end); a test that runs augprep as a child process names it by its path instead, and leaves
// the current directory alone. Small helpers read and write whole files as bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace augprep::test {

class TempDir {
  public:
    enum Use {
        as_current_directory,  // the current directory while it lives
        by_path,               // a place for child processes and files named by path
    };
    explicit TempDir(Use use = as_current_directory);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // The path of `name` in the directory, as a child process is given it.
    std::string file(std::string_view name) const { return (path_ / name).string(); }
    // The entry names of the directory, sorted; "." and ".." left out.
    std::vector<std::string> entries() const { return entries_of(path_); }
    static std::vector<std::string> entries_of(const std::filesystem::path& directory);

  private:
    std::filesystem::path previous_;  // empty unless used as the current directory
    std::filesystem::path path_;
};

// A fresh directory under the system's temporary folder, its physical path.
std::filesystem::path make_temporary_directory();
// Removes a directory with everything in it, whatever permission bits a test left behind.
void remove_tree(const std::filesystem::path& root);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace augprep::test
