#include "support/crash_scenario.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/scenario.h"
#include "support/temp_dir.h"

namespace augprep::test {

namespace {

const char* const YEAR_RECORDS = "2006 0.5\n2007 0.25\n2008 2\n";

// Year 2007 with null values: a lone comma in its .mi (the cell keeps 2006's value) and in its
// .agw, and a repeated null in one of its .pmp files (the value read last is kept).
void write_nulls(const std::string& directory) {
    const auto put_null = [&](const std::string& name, std::size_t line, const std::string& text) {
        std::string bytes = read_file(directory + "/" + name);
        std::size_t start = 0;
        for (std::size_t k = 0; k < line; ++k) start = bytes.find('\n', start) + 1;
        bytes.replace(start, bytes.find('\n', start) - start, text);
        write_file(directory + "/" + name, bytes);
    };
    put_null("2007.mi", 5, ",");
    put_null("2007.mi", 400, ",");
    put_null("2007.agw", 7, ",");
    put_null("2007.07.pmp", 12, "3*");
}

}  // namespace

bool sanitized_build() {
    return std::getenv("AUGPREP_SANITIZED") != nullptr;
}

const std::string& crash_answers() {
    static const std::string text = answers(2006, 2008);
    return text;
}

void make_crash_scenario(const std::string& directory) {
    write_tables(directory, small_scenario(YEAR_RECORDS));
    for (int year = 2006; year <= 2008; ++year)
        write_year(directory, year, static_cast<std::uint32_t>(year * 7));
    write_nulls(directory);
    // Records past the 53,790th are not read, and are gone after the rewrite: the file rewritten in
    // place holds more bytes before than after, so that its rewrite must cut it.
    std::string linked = read_file(std::filesystem::path(directory) / LINKED_FILE);
    for (int line = 0; line < 250000; ++line) linked += "9.5\r\n";
    write_file(std::filesystem::path(directory) / LINKED_FILE, linked);
    std::filesystem::create_hard_link(std::filesystem::path(directory) / LINKED_FILE,
                                      std::filesystem::path(directory) / SECOND_NAME);
}

const std::map<std::string, std::string>& clean_run_bytes() {
    static const std::map<std::string, std::string> bytes = [] {
        const TempDir clean;
        make_crash_scenario(clean.path().string());
        const ChildResult run = run_in(clean.path().string(), crash_answers());
        EXPECT_EQ(run.exit_status, 0) << run.error;
        return directory_contents(clean.path().string());
    }();
    return bytes;
}

void expect_one_runs_bytes(const std::string& directory) {
    const std::map<std::string, std::string> after = directory_contents(directory);
    for (const auto& [name, bytes] : after)
        EXPECT_TRUE(clean_run_bytes().contains(name)) << name << " is left behind";
    for (const auto& [name, bytes] : clean_run_bytes()) {
        const auto found = after.find(name);
        if (found == after.end()) {
            ADD_FAILURE() << name << " is missing";
        } else {
            EXPECT_TRUE(found->second == bytes) << name << " differs from one uninterrupted run's";
        }
    }
}

void expect_refused(const ChildResult& run, const std::string& why) {
    EXPECT_EQ(run.exit_status, 3) << run.error;
    EXPECT_NE(run.error.find(why), std::string::npos) << run.error;
    EXPECT_TRUE(run.error.ends_with("augprep: no year was changed\n")) << run.error;
}

ChildResult run_again(const std::string& directory, const std::vector<std::string>& arguments) {
    const std::filesystem::path dir(directory);
    const bool asks =
        std::filesystem::exists(dir / "Already.Ran") && !std::filesystem::exists(dir / ".augprep.journal");
    return run_in(directory, (asks ? "0\n" : "") + crash_answers(), arguments);
}

}  // namespace augprep::test
