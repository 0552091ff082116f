/*
 * Lists runs that must fail, each as a change to a prepared directory, the input to feed and the
 * status and report text to expect. The texts write the directory as %D, since it is known only
 * when a test runs, and expand puts the real path in. The changes edit files in place, so the
 * directory must already hold the tables and year 2006's files.
 */
#include "support/failure_cases.h"

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace augprep::test {

// With /tmp/x as directory, "file %D/2006.mi" becomes "file /tmp/x/2006.mi". The search restarts
// at the front after each replacement, so `directory` must not itself contain %D, or the loop
// would not end.
std::string expand(std::string text, const std::string& directory) {
    for (std::size_t at = text.find("%D"); at != std::string::npos; at = text.find("%D"))
        text.replace(at, 2, directory);
    return text;
}

namespace {

const std::vector<std::string> YEAR_2006 = {"2006.mi",     "2006.agw",    "2006.06.pmp", "2006.07.pmp",
                                            "2006.08.pmp", "2006.09.pmp", "2006.06.rcg", "2006.07.rcg",
                                            "2006.08.rcg", "2006.09.rcg"};

void copy_file(const std::string& from, const std::string& to) {
    write_file(to, read_file(from));
}

}  // namespace

// Several changes spoil the same year's files, so each case needs a directory of its own: a
// 2006.agw spoiled by one would also stop a later run of 2006.
std::vector<FailureCase> failure_cases() {
    // Answers that get a run past its table names; a case appends its start and end year, as in
    // "2006 2006".
    const std::string tables = "years.txt\nretired.txt\nsources.txt\n";
    // The expected status repeats the number in parentheses after "severe". In the cases that
    // reach a year, the unit is ten times that year: 2006 gives 20060 and -1 gives -10. The name
    // with a NUL is built with its length, 6, because a plain literal would end at the NUL.
    return {
        {"a table name that denotes a directory",
         [](const std::string& d) { mkdir((d + "/tables").c_str(), 0777); }, "tables\n", 9,
         "augprep: severe (9): permission to access file denied, unit 18, file %D/tables\nImage"},
        {"a table without read permission",
         [](const std::string& d) { chmod((d + "/retired.txt").c_str(), 0222); }, "years.txt\nretired.txt\n",
         9, "augprep: severe (9): permission to access file denied, unit 21, file %D/retired.txt\n"},
        {"a table path through a missing directory", [](const std::string&) {}, "'nodir/years.txt'\n", 29,
         "augprep: severe (29): file not found, unit 18, file %D/nodir/years.txt\n"},
        {"a table name with a NUL byte", [](const std::string&) {}, std::string("'a\0b'\n", 6), 43,
         "augprep: severe (43): file name specification error, unit 18, file "},
        {"a table on a device Linux does not have", [](const std::string&) {}, "LPT1\n", 42,
         "augprep: severe (42): no such device, unit 18, file LPT1\n"},
        {"start year -1", [](const std::string&) {}, tables + "-1 2006\n", 32,
         "augprep: severe (32): invalid logical unit number, unit -10, file unknown\n"},
        {"year 0 whose .mi file is read in full",
         [](const std::string& d) { copy_file(d + "/2006.mi", d + "/0.mi"); }, tables + "0 0\n", 161,
         "augprep: severe (161): Program Exception - array bounds exceeded\n"},
        {"a grid value that is not a number",
         [](const std::string& d) {
             std::string agw = read_file(d + "/2006.agw");
             // Overwrites three bytes at offset 2600 and keeps the file's length, so the values
             // before it still read well. replace throws if the file is shorter than that offset.
             agw.replace(26 * 100, 3, "abc");
             write_file(d + "/2006.agw", agw);
         },
         tables + "2006 2006\n", 59,
         "augprep: severe (59): list-directed I/O syntax error, unit 20060, file %D/2006.agw\n"},
        {"a grid value out of range", [](const std::string& d) { write_file(d + "/2006.mi", "1e999\n"); },
         tables + "2006 2006\n", 64,
         "augprep: severe (64): input conversion error, unit 20060, file %D/2006.mi\n"},
        {"a read-only grid file", [](const std::string& d) { chmod((d + "/2006.08.pmp").c_str(), 0444); },
         tables + "2006 2006\n", 47,
         "augprep: severe (47): write to READONLY file, unit 20060, file %D/2006.08.pmp\n"},
        {"a write refused by the file-size limit",
         [](const std::string&) {},
         tables + "2006 2006\n",
         38,
         "augprep: File too large\naugprep: severe (38): error during write, unit 20060, file %D/2006.mi\n",
         {},
         1000000},
        // Found before the first year: the years done with no marker to say so would be run again.
        {"a run marker that cannot be opened",
         [](const std::string& d) { mkdir((d + "/Already.Ran").c_str(), 0777); },
         "1\n" + tables + "2006 2006\n",
         9,
         "augprep: severe (9): permission to access file denied, unit 19, file %D/Already.Ran\n",
         {},
         RLIM_INFINITY,
         "augprep: no year was changed\n"},
    };
}

}  // namespace augprep::test
