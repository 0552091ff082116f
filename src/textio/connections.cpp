#include "textio/connections.h"

#include <cerrno>

#include "textio/termination.h"

namespace augprep {

namespace {
struct ConnectionTable {
    Platform real_platform;
    Platform* platform = &real_platform;
    StopState stop;
    FreeFormReader console_reader;
};
ConnectionTable table;
}  // namespace

StopState& stop_state() {
    return table.stop;
}
Platform& platform() {
    return *table.platform;
}
Platform* set_platform(Platform* replacement) {
    Platform* previous = table.platform;
    table.platform = replacement != nullptr ? replacement : &table.real_platform;
    return previous == &table.real_platform ? nullptr : previous;
}

PreparedName prepare_name(std::string_view name_field) {
    return {std::string(name_field), Device::none};
}
std::string full_path_name(std::string_view trimmed_name, std::string_view) {
    return std::string(trimmed_name);
}
void open_connection(int, std::string_view) {}
void close_connection(int) {}
bool file_exists(std::string_view) {
    return false;
}
bool close_all_connections(int*, std::string*) {
    return true;
}
FreeFormReader& reader_for(int) {
    return table.console_reader;
}

void write_record(int number, const char* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t written = platform().write(1, bytes + done, count - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) error_stop(Report::write_error, number, "CONOUT$", errno);
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace augprep
