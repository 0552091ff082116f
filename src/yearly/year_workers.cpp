#include "yearly/year_workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "numbers/number_convert.h"
#include "yearly/cell_rules.h"
#include "yearly/grid_scan.h"
#include "yearly/yearly_cycle.h"

namespace augprep {

namespace {

// Room for `size` bytes, kept from file to file and never zeroed: it is always written first.
char* room_for(std::unique_ptr<char[]>& buffer, std::size_t& capacity, std::size_t size) {
    if (capacity < size) {
        buffer = std::make_unique_for_overwrite<char[]>(size);
        capacity = size;
    }
    return buffer.get();
}

// The whole of a regular file into the buffer; nothing for anything else and for any failure,
// which the main flow's own open and read then meet and report. Anything but a regular file is
// never opened: even an open and close of a FIFO's read end would let its writer go on, or end
// it with a broken pipe.
std::optional<std::size_t> read_regular_file(const char* name, std::unique_ptr<char[]>& buffer,
                                             std::size_t& capacity) {
    struct stat named {};
    if (::stat(name, &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::size_t> read;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // One byte more than the size, so that a file growing under the read is seen; and room
        // for the records that take the bytes' place.
        const std::size_t wanted = static_cast<std::size_t>(info.st_size) + 1;
        char* bytes = room_for(buffer, capacity, std::max(wanted, PREPARED_RECORDS_SIZE));
        std::size_t held = 0;
        ssize_t count = 0;
        while (held < wanted) {
            count = ::read(fd, bytes + held, wanted - held);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            held += static_cast<std::size_t>(count);
        }
        if (count == 0 && held < wanted) read = held;
    }
    ::close(fd);
    return read;
}

constexpr std::int32_t row_of(std::size_t cell) {
    return static_cast<std::int32_t>(cell / GRID_COLS) + 1;
}

constexpr std::int32_t column_of(std::size_t cell) {
    return static_cast<std::int32_t>(cell % GRID_COLS) + 1;
}

// The augmented .mi: the year's factor is looked up only for a year the store holds, since the
// main flow reports any other once the file is read.
bool augment_mi(const GridStore& store, std::int32_t year, PreparedFile& file, char* out) {
    if (year < 1 || year > YEAR_SLOTS) return false;
    const double factor = store.year_factor.at(year);
    for (std::size_t cell = 0; cell < file.values.size(); ++cell) {
        const double old = file.values[cell];
        const double rate = store.source_rate.at(row_of(cell), column_of(cell));
        const double augmented = augmented_value(old, rate, factor);
        file.changed += bits_differ(old, augmented) ? 1 : 0;
        out = put_value_record(augmented, out);
    }
    return true;
}

// A masked file is read through single precision; a value beyond its range is the reader's to
// report.
bool mask(const GridStore& store, PreparedFile& file, char* out) {
    for (std::size_t cell = 0; cell < file.values.size(); ++cell) {
        const std::optional<float> read = to_real32(file.values[cell]);
        if (!read) return false;
        const double widened = static_cast<double>(*read);
        file.values[cell] = widened;
        const double masked = masked_value(*read, store.retired_flag.at(row_of(cell), column_of(cell)));
        file.changed += bits_differ(widened, masked) ? 1 : 0;
        out = put_value_record(masked, out);
    }
    return true;
}

}  // namespace

YearWorkers::YearWorkers(const GridStore& store, int threads) : store_(store) {
    for (int i = 0; i < threads; ++i) {
        auto room = std::make_unique<Room>();
        room->file.values.resize(GRID_CELLS);
        rooms_.push_back(std::move(room));
    }
}

YearWorkers::~YearWorkers() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void YearWorkers::start(std::int32_t first, std::int32_t last) {
    if (rooms_.empty() || !threads_.empty()) return;
    first_ = first;
    last_ = last;
    for (std::size_t worker = 0; worker < rooms_.size(); ++worker)
        threads_.emplace_back([this, worker] { work(worker); });
}

void YearWorkers::work(std::size_t worker) {
    Room& room = *rooms_[worker];
    for (std::int64_t year = first_; year <= last_; ++year) {
        for (std::size_t index = worker; index < YEAR_FILE_COUNT; index += rooms_.size()) {
            if (!wait_for_free_room(room)) return;
            prepare(room, static_cast<std::int32_t>(year), index);
            {
                std::lock_guard<std::mutex> hold(lock_);
                room.state = RoomState::ready;
            }
            changed_.notify_all();
        }
    }
    // Waits to be joined rather than ending: a run ends the process through exit, never through
    // this object's destructor, and a thread that has ended without a join counts as leaked.
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stopping_; });
}

bool YearWorkers::wait_for_free_room(Room& room) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stopping_ || room.state == RoomState::free; });
    return !stopping_;
}

void YearWorkers::prepare(Room& room, std::int32_t year, std::size_t index) {
    PreparedFile& file = room.file;
    file.year = year;
    file.index = index;
    file.prepared = false;
    file.changed = 0;
    const GridFileName name = grid_file_name(make_year_text(year), YEAR_FILE_SUFFIXES[index]);
    const std::optional<std::size_t> size = read_regular_file(name.text.data(), room.buffer, room.capacity);
    if (!size) return;
    const std::string_view bytes(room.buffer.get(), *size);
    file.digest = digest_of(bytes);
    file.size = bytes.size();
    if (!scan_one_value_a_line(bytes, file.values)) return;
    // The values are read: the records take the bytes' place.
    char* records = room.buffer.get();
    file.prepared = index == 0 ? augment_mi(store_, year, file, records) : mask(store_, file, records);
    file.records = {records, PREPARED_RECORDS_SIZE};
}

const PreparedFile* YearWorkers::take(std::int32_t year, std::size_t index) {
    if (rooms_.empty() || threads_.empty() || year < first_ || year > last_ || index >= YEAR_FILE_COUNT)
        return nullptr;
    Room& room = *rooms_[index % rooms_.size()];
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // A file the main flow took and did not give back, or passed over, is done with.
        if (room.state == RoomState::taken) {
            room.state = RoomState::free;
            changed_.notify_all();
        }
        changed_.wait(hold, [&] { return stopping_ || room.state == RoomState::ready; });
        if (stopping_) return nullptr;
        const PreparedFile& file = room.file;
        if (file.year > year || (file.year == year && file.index > index)) return nullptr;
        if (file.year == year && file.index == index && file.prepared) {
            room.state = RoomState::taken;
            return &file;
        }
        room.state = RoomState::free;
        changed_.notify_all();
        if (file.year == year && file.index == index) return nullptr;
    }
}

void YearWorkers::release(const PreparedFile* file) {
    if (file == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        Room& room = *rooms_[file->index % rooms_.size()];
        if (room.state == RoomState::taken && &room.file == file) room.state = RoomState::free;
    }
    changed_.notify_all();
}

}  // namespace augprep
