// The crash scenario as an earlier augprep, whose journal had another format, left it when killed
// inside 2007's renames: for the tests of how today's run finishes such a journal, and of what it
// says and refuses on the way.
#pragma once

#include <filesystem>

namespace augprep::test {

// 2006's files and 2007's first four hold their new bytes, the new files of 2007's other six wait
// for their renames, and beside them the states it kept and its journal, written for `dir` itself.
void arrange_as_the_earlier_version_left_it(const std::filesystem::path& dir);

}  // namespace augprep::test
