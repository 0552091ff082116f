// The promise after a power cut: a cut loses what was not synced (bytes lost, zeroed or torn, page
// by page) and may undo what changed in a directory since its last sync (all of it, none, up to a
// point, or any part), and the same command again must still give one uninterrupted run's bytes.
// The file-system calls of a real run are recorded through the platform layer; for cut points
// along the run the states such a cut may leave are built from them, each is written into a fresh
// directory, and the real binary runs the same command there. In a state a power cut alone made,
// a refusal is a failure as much as wrong bytes are. A second power cut inside the recovering run
// is tried at a few points too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "journal/run_journal.h"
#include "support/crash_scenario.h"
#include "support/forked_run.h"
#include "support/power_cut.h"
#include "support/scenario.h"
#include "support/temp_dir.h"

namespace augprep::test {
namespace {

bool small() {
    return sanitized_build();
}

// A run of the same command, forked from the test process with every call that matters to a
// power cut recorded; `directory` holds what the run starts from.
std::vector<RecordedEvent> record_run(const std::string& directory, const std::string& input) {
    const TempDir logs;
    const std::filesystem::path log = logs / "calls.log";
    const ChildResult run = run_program_forked(directory, input, [log](FaultyPlatform&) {
        // Lives until the forked run ends the process.
        static std::optional<CallRecorder> recorder;
        recorder.emplace(log);
    });
    EXPECT_EQ(run.exit_status, 0) << run.error;
    return CallRecorder::read_log(log);
}

// Where each year's commit ends in the log: the write of its done record.
std::vector<std::size_t> done_records(const std::vector<RecordedEvent>& events) {
    std::vector<std::size_t> ends;
    for (std::size_t k = 0; k < events.size(); ++k) {
        if (events[k].kind == EventKind::write && events[k].bytes.starts_with("done ")) ends.push_back(k);
    }
    return ends;
}

bool before_a_directory_sync(const std::vector<RecordedEvent>& events, std::size_t k) {
    return k < events.size() && events[k].kind == EventKind::sync_directory;
}

// The states a cut at the model's point may leave: `count` of them (the extremes, then random
// mixes), and before a directory sync also each state that loses one name change alone.
std::vector<PowerCutState> states_here(const PowerCutModel& model, const std::vector<RecordedEvent>& events,
                                       std::size_t count, std::mt19937_64& random) {
    std::vector<PowerCutState> states = model.states(count, random);
    if (before_a_directory_sync(events, model.position())) {
        for (PowerCutState& state : model.states_missing_one_name_change()) {
            if (std::find(states.begin(), states.end(), state) == states.end())
                states.push_back(std::move(state));
        }
    }
    return states;
}

struct Tally {
    int states = 0;
    int refused = 0;
};

// Writes the state into a fresh directory and runs the same command there: status 0 and one
// run's bytes, or a failure naming the cut.
void expect_state_finished(const PowerCutState& state, const std::string& where, Tally& tally) {
    SCOPED_TRACE(where);
    const TempDir dir;
    materialize(state, dir.path());
    const ChildResult again = run_again(dir.path().string());
    ++tally.states;
    if (again.exit_status != 0) ++tally.refused;
    EXPECT_EQ(again.exit_status, 0) << "a state a power cut alone leaves was not finished:\n" << again.error;
    expect_one_runs_bytes(dir.path().string());
}

// The cut points: every point of the middle year's commit, every `stride`th of the others, and
// every point just before a directory sync, where the most name changes wait for it.
std::vector<std::size_t> cut_points(const std::vector<RecordedEvent>& events,
                                    const std::vector<std::size_t>& done, int stride) {
    std::vector<std::size_t> points;
    const std::size_t middle_begins = done.size() >= 2 ? done[0] + 1 : 0;
    const std::size_t middle_ends = done.size() >= 2 ? done[1] + 1 : events.size();
    for (std::size_t k = 0; k <= events.size(); ++k) {
        const bool middle = k >= middle_begins && k <= middle_ends;
        if (middle || k % static_cast<std::size_t>(stride) == 0 || before_a_directory_sync(events, k))
            points.push_back(k);
    }
    return points;
}

TEST(PowerLoss, AfterACutAtAnyPointTheSameCommandGivesOneRunsBytes) {
    const TempDir start;
    make_crash_scenario(start.path().string());
    const DirectorySnapshot before = DirectorySnapshot::read(start.path());
    const std::vector<RecordedEvent> events = record_run(start.path().string(), crash_answers());
    const std::vector<std::size_t> done = done_records(events);
    ASSERT_EQ(done.size(), 3u) << "the recorded run did not commit three years";
    PowerCutModel model(before, events);
    ASSERT_FALSE(model.touches_outside()) << "the run touched files outside its directory";

    // A fixed sample under the sanitizers, where each run costs seconds.
    const bool small = sanitized_build();
    std::mt19937_64 random(20261217);
    Tally tally;
    const std::vector<std::size_t> points = cut_points(events, done, small ? 1 : 5);
    std::vector<std::size_t> chosen;
    if (small) {
        std::sample(points.begin(), points.end(), std::back_inserter(chosen), 25, random);
    } else {
        chosen = points;
    }
    for (const std::size_t k : chosen) {
        model.advance_to(k);
        const bool middle = k > done[0] && k <= done[1] + 1;
        const std::size_t count = small ? 2 : middle ? 4 : 2;
        const std::vector<PowerCutState> states =
            small ? model.states(count, random) : states_here(model, events, count, random);
        for (std::size_t s = 0; s < states.size(); ++s) {
            expect_state_finished(
                states[s], "cut before call " + std::to_string(k) + ", state " + std::to_string(s), tally);
            if (HasFailure()) break;
        }
        if (HasFailure()) break;
    }
    RecordProperty("power_cut_states", tally.states);
    RecordProperty("power_cut_refusals", tally.refused);
    std::printf("power cuts: %d states tried, %d refused\n", tally.states, tally.refused);
}

// A second cut while the run again finishes the year the first cut left half done: at every point
// of that year's commit in the recovering run, from its first rename to just past its done
// record (where the renames it made, its record and its removals of side files meet), and at a
// few points after. The run after it must still give one run's bytes.
TEST(PowerLoss, ASecondCutWhileRecoveringIsRecoveredTheSameWay) {
    const TempDir start;
    make_crash_scenario(start.path().string());
    const DirectorySnapshot before = DirectorySnapshot::read(start.path());
    const std::vector<RecordedEvent> events = record_run(start.path().string(), crash_answers());
    const std::vector<std::size_t> done = done_records(events);
    ASSERT_EQ(done.size(), 3u);
    PowerCutModel model(before, events);
    std::mt19937_64 random(17122026);
    Tally tally;
    // The first cut inside 2007's renames, its begin record synced: its durable state (none of
    // the renames kept, so the recovery runs the whole year under the record) and a mix.
    std::vector<std::size_t> renames;
    for (std::size_t k = done[0]; k < done[1]; ++k) {
        if (events[k].kind == EventKind::rename) renames.push_back(k);
    }
    ASSERT_EQ(renames.size(), YEAR_FILE_COUNT) << "2007's commit did not rename its ten files";
    model.advance_to(renames[renames.size() / 2]);
    const std::vector<PowerCutState> first_cuts = model.states(3, random);
    for (std::size_t first = 1; first < first_cuts.size(); ++first) {
        const TempDir recovering;
        materialize(first_cuts[first], recovering.path());
        const DirectorySnapshot after_cut = DirectorySnapshot::read(recovering.path());
        const std::vector<RecordedEvent> recovery = record_run(recovering.path().string(), crash_answers());
        const std::vector<std::size_t> recovery_done = done_records(recovery);
        ASSERT_FALSE(recovery_done.empty());
        std::size_t first_rename = 0;
        while (first_rename < recovery.size() && recovery[first_rename].kind != EventKind::rename)
            ++first_rename;
        PowerCutModel second(after_cut, recovery);
        const std::size_t sample = small() ? 8 : 1;
        for (std::size_t k = first_rename; k < recovery.size(); ++k) {
            const bool in_the_year = k <= recovery_done[0] + 12;
            const bool before_sync = before_a_directory_sync(recovery, k);
            if (!in_the_year && !before_sync && k % 25 != 0) continue;
            if (k % sample != 0) continue;
            second.advance_to(k);
            const std::vector<PowerCutState> states =
                small() ? second.states(2, random)
                        : states_here(second, recovery, in_the_year ? 4 : 2, random);
            for (std::size_t s = 0; s < states.size(); ++s) {
                expect_state_finished(states[s],
                                      "first cut state " + std::to_string(first) + ", second before call " +
                                          std::to_string(k) + " of the recovery, state " + std::to_string(s),
                                      tally);
            }
            if (HasFailure()) return;
        }
    }
    RecordProperty("power_cut_states", tally.states);
    std::printf("second power cuts: %d states tried, %d refused\n", tally.states, tally.refused);
}

}  // namespace
}  // namespace augprep::test
