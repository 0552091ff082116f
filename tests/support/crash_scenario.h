// The scenario every crash, journal and power-loss test interrupts, and what such a test compares
// with: three years (2006 to 2008) whose factors augment each, year 2007's files holding null
// values (which take what the year before left) and one of 2008's files with a second name (so
// that it is rewritten in place, over old bytes longer than its new ones); one clean run's bytes;
// the same command again.
#pragma once

#include <map>
#include <string>

#include "support/child_process.h"

namespace augprep::test {

// The sanitizer builds, where each run of the binary costs seconds, try a fixed sample of the
// points and cases a release build tries in full (scripts/sanitize.sh and tsan.sh say so).
bool sanitized_build();

// The answers of the scenario's one command: its tables, years 2006 to 2008.
const std::string& crash_answers();

// The grid file rewritten in place, and its second name.
constexpr const char* LINKED_FILE = "2008.06.pmp";
constexpr const char* SECOND_NAME = "kept-2008.06.pmp";

void make_crash_scenario(const std::string& directory);

// The directory one uninterrupted run leaves, made once for the whole program.
const std::map<std::string, std::string>& clean_run_bytes();

// Compares a directory with one clean run's: the same files, byte for byte, and nothing more.
void expect_one_runs_bytes(const std::string& directory);

// A refusal because of the directory's state: status 3, the line that says why and the ways out,
// and last the line that nothing was changed.
void expect_refused(const ChildResult& run, const std::string& why);

// The same command again. A run that wrote its marker had completed: where its journal is gone the
// guard asks, as after any completed run, and answering 0 leaves the directory as that run left it.
ChildResult run_again(const std::string& directory, const std::vector<std::string>& arguments = {});

}  // namespace augprep::test
