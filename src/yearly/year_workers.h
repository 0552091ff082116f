// The year's workers: threads that read the grid files of the years ahead and compute, from the
// scenario in the grid store, what the yearly cycle would write for each file laid out as the
// program writes it (grid_scan.h), so that the main flow only checks the bytes and writes. A file
// is prepared from its own bytes alone; one whose values depend on what came before it (a null
// value), or that the fast read declines, is left to the main flow's reader. Workers only read:
// they never create, change or lock a file, and the main flow takes their work in the order of
// the yearly cycle, so what a run writes and reports is what one thread gives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "commit/digest.h"
#include "grid/grid_store.h"
#include "textio/connection_numbers.h"
#include "textio/record_writer.h"

namespace augprep {

constexpr std::size_t PREPARED_RECORDS_SIZE = VALUE_RECORD_SIZE * GRID_CELLS;

// What a worker made of one grid file of a year.
struct PreparedFile {
    std::int32_t year = 0;
    std::size_t index = 0;
    bool prepared = false;  // false: the main flow reads the file itself
    ContentDigest digest;   // of every byte the worker read
    std::uint64_t size = 0;
    std::vector<double> values;     // each cell's value as read, in the file's order (rows, then columns)
    std::span<const char> records;  // what the cycle writes back, PREPARED_RECORDS_SIZE bytes
    std::int32_t changed = 0;       // cells whose written value differs from the value read
};

class YearWorkers {
  public:
    // `threads` 0 prepares nothing: every take gives nullptr. The store's scenario (factors,
    // retired flags, source rates) must not change while the workers run.
    YearWorkers(const GridStore& store, int threads);
    // Stops the workers, letting each finish the file in its hands.
    ~YearWorkers();
    YearWorkers(const YearWorkers&) = delete;
    YearWorkers& operator=(const YearWorkers&) = delete;

    // Starts preparing every file of the years first..last, in the cycle's order. Once only.
    void start(std::int32_t first, std::int32_t last);
    // The file `index` of `year` as its worker prepared it, waiting for it; nullptr where it was
    // not prepared or is outside what was started. Files before it that were not taken are let
    // go. The file stays the caller's until release().
    const PreparedFile* take(std::int32_t year, std::size_t index);
    void release(const PreparedFile* file);
    int threads() const { return static_cast<int>(rooms_.size()); }

  private:
    // A worker's one file in hand: free for its next file, ready for the main flow, or taken.
    enum class RoomState { free, ready, taken };
    // The file's bytes and, once its values are read, the records in their place: one buffer,
    // kept for the next file, so that a worker holds one file's worth of memory.
    struct Room {
        RoomState state = RoomState::free;
        PreparedFile file;
        std::unique_ptr<char[]> buffer;
        std::size_t capacity = 0;
    };

    void work(std::size_t worker);
    bool wait_for_free_room(Room& room);
    void prepare(Room& room, std::int32_t year, std::size_t index);

    const GridStore& store_;
    std::int32_t first_ = 0;
    std::int32_t last_ = -1;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Room>> rooms_;
    std::vector<std::thread> threads_;
};

}  // namespace augprep
