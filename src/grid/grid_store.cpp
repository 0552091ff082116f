/*
 * Turns the part of the grid store that one year hands to the next into a checked block of bytes
 * and back, and digests the tables that identify a scenario. Writer and reader share one layout:
 * magic, .mi input cells, three holding values, then a checksum of all before it. Numbers keep the
 * machine's own byte order.
 */
#include "grid/grid_store.h"

#include <cstring>

#include "commit/digest.h"

namespace augprep {

namespace {

constexpr std::string_view STATE_MAGIC = "augprep-state 1\n";

template <class Element>
void append_bits(std::vector<char>& bytes, std::span<const Element> elements) {
    const auto* first = reinterpret_cast<const char*>(elements.data());
    bytes.insert(bytes.end(), first, first + elements.size_bytes());
}

std::size_t carried_state_size() {
    // 16 + 53790 * 8 + 3 * 4 + 8 = 430356 bytes, the one length a restore accepts.
    return STATE_MAGIC.size() + GRID_CELLS * sizeof(double) + 3 * sizeof(float) + sizeof(std::uint64_t);
}

}  // namespace

std::uint64_t scenario_digest(const GridStore& store) {
    Fnv1a digest;
    digest.add(store.year_factor.slots());
    // A year listed with factor 0.0 has the same slot value as an unlisted one after clear(); the
    // flags tell them apart.
    digest.add(store.year_factor.listed_slots());
    digest.add(store.retired_flag.cells());
    digest.add(store.source_rate.cells());
    return digest.value();
}

std::vector<char> carried_state(const GridStore& store) {
    std::vector<char> bytes(STATE_MAGIC.begin(), STATE_MAGIC.end());
    bytes.reserve(carried_state_size());
    append_bits(bytes, store.mi_input.cells());
    // The restore assigns these by position, so the order must match there.
    const float holdings[] = {store.agw_holding, store.pmp_holding, store.rcg_holding};
    append_bits(bytes, std::span<const float>(holdings));
    Fnv1a digest;
    digest.add(std::span<const char>(bytes));
    const std::uint64_t sum = digest.value();
    append_bits(bytes, std::span<const std::uint64_t>(&sum, 1));
    return bytes;
}

bool restore_carried_state(GridStore& store, std::string_view bytes) {
    if (bytes.size() != carried_state_size() || !bytes.starts_with(STATE_MAGIC)) return false;
    const std::size_t body = bytes.size() - sizeof(std::uint64_t);
    Fnv1a digest;
    digest.add(std::span<const char>(bytes.data(), body));
    std::uint64_t sum = 0;
    // The sum starts at byte 430348, no multiple of 8, so it is copied out, not read through a
    // cast pointer.
    std::memcpy(&sum, bytes.data() + body, sizeof sum);
    // Every check comes before the first write to the store.
    if (sum != digest.value()) return false;
    const char* next = bytes.data() + STATE_MAGIC.size();
    std::memcpy(store.mi_input.cells().data(), next, GRID_CELLS * sizeof(double));
    next += GRID_CELLS * sizeof(double);
    float holdings[3];
    std::memcpy(holdings, next, sizeof holdings);
    store.agw_holding = holdings[0];
    store.pmp_holding = holdings[1];
    store.rcg_holding = holdings[2];
    return true;
}

void GridStore::clear() {
    year_factor.clear();
    retired_flag.clear();
    source_rate.clear();
    mi_input.clear();
    mi_output.clear();
    agw_grid.clear();
    pmp_grid.clear();
    rcg_grid.clear();
    // The holding values have no initializer either, so they are indeterminate until set here or
    // by a restore.
    agw_holding = 0.0f;
    pmp_holding = 0.0f;
    rcg_holding = 0.0f;
}

}  // namespace augprep
