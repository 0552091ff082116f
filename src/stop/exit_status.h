// Every status the process ends with, in one list: the README's and the manual's tables are
// checked against it. A severe report ends the run with its own number (the report table's); an
// interrupt ends the process killed by its signal, which a shell sees as 128 + the signal.
#pragma once

namespace augprep {

enum class ExitStatus : int {
    completed = 0,
    strict_warning = 1,
    map_not_written = 1,
    usage_error = 2,
    directory_state = 3,
    permission_denied = 9,
    record_too_long = 22,
    end_of_file = 24,
    close_error = 28,
    file_not_found = 29,
    open_failure = 30,
    invalid_unit = 32,
    write_error = 38,
    read_error = 39,
    no_such_device = 42,
    file_name_error = 43,
    write_to_readonly = 47,
    syntax_error = 59,
    conversion_error = 64,
    array_bounds = 161,
    hang_up = 129,
    interrupt = 130,
    quit = 131,
    terminated = 143,
};

constexpr int status_number(ExitStatus status) {
    return static_cast<int>(status);
}

}  // namespace augprep
