// The grid store: every grid, flag grid and factor the run keeps between its phases, in
// fixed-size column-major blocks subscripted from 1, with every subscript tested against its bounds before
// the element is touched (a bad one ends the run through the array-bounds stop, report 161). The run owns the
// one instance and passes it by reference; the tables fill it and the yearly cycle works through it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "stop/termination.h"

namespace augprep {

constexpr int GRID_ROWS = 165;
constexpr int GRID_COLS = 326;
constexpr int GRID_CELLS = GRID_ROWS * GRID_COLS;
constexpr int YEAR_SLOTS = 2100;

// GRID_ROWS x GRID_COLS elements, the row subscript varying fastest.
template <typename Element>
class CellGrid {
  public:
    Element& at(std::int32_t row, std::int32_t column) {
        stop_outside_bounds(row, column);
        return cells_[static_cast<std::size_t>(column - 1) * GRID_ROWS + static_cast<std::size_t>(row - 1)];
    }
    const Element& at(std::int32_t row, std::int32_t column) const {
        stop_outside_bounds(row, column);
        return cells_[static_cast<std::size_t>(column - 1) * GRID_ROWS + static_cast<std::size_t>(row - 1)];
    }
    void clear() { cells_.fill(Element{}); }
    // Every cell in storage order, for copying the grid's bits whole.
    std::span<Element> cells() { return cells_; }
    std::span<const Element> cells() const { return cells_; }

  private:
    static void stop_outside_bounds(std::int32_t row, std::int32_t column) {
        if (row < 1 || row > GRID_ROWS || column < 1 || column > GRID_COLS) array_bounds_stop();
    }
    // No initializer: the store is made without zeroing, and clear() zeroes it once.
    std::array<Element, GRID_CELLS> cells_;
};

using Grid = CellGrid<double>;
using FlagGrid = CellGrid<std::int32_t>;

class YearFactorTable {
  public:
    double& at(std::int32_t year) {
        stop_outside_bounds(year);
        return slots_[static_cast<std::size_t>(year - 1)];
    }
    const double& at(std::int32_t year) const {
        stop_outside_bounds(year);
        return slots_[static_cast<std::size_t>(year - 1)];
    }
    // Sets the factor of a year the years table lists; a check reports the years it does not.
    void set_listed(std::int32_t year, double factor) {
        at(year) = factor;
        listed_[static_cast<std::size_t>(year - 1)] = true;
    }
    // False for a year outside 1..YEAR_SLOTS, which no table can list.
    bool listed(std::int32_t year) const {
        return year >= 1 && year <= YEAR_SLOTS && listed_[static_cast<std::size_t>(year - 1)];
    }
    void clear() {
        slots_.fill(0.0);
        listed_.fill(false);
    }
    std::span<const double> slots() const { return slots_; }
    std::span<const bool> listed_slots() const { return listed_; }

  private:
    static void stop_outside_bounds(std::int32_t year) {
        if (year < 1 || year > YEAR_SLOTS) array_bounds_stop();
    }
    std::array<double, YEAR_SLOTS> slots_;
    std::array<bool, YEAR_SLOTS> listed_;
};

struct GridStore {
    YearFactorTable year_factor;
    FlagGrid retired_flag;
    Grid source_rate;
    Grid mi_input;
    Grid mi_output;
    Grid agw_grid;
    Grid pmp_grid;
    Grid rcg_grid;
    // The single-precision values through which the masked grid files are read.
    float agw_holding;
    float pmp_holding;
    float rcg_holding;

    void clear();
};

// What identifies a scenario as read: a digest of the years' factors (and which years the table
// lists), the retired flags and the source rates, bit for bit.
std::uint64_t scenario_digest(const GridStore& store);

// The state a year hands to the next: a null value in a grid file keeps the cell's value from the
// year before (the .mi input grid) or the value read last (the three holding values). As raw bits,
// so that a run going on from a later year reads exactly what one run would have.
std::vector<char> carried_state(const GridStore& store);
// False, with the store untouched, when `bytes` is not a carried state.
bool restore_carried_state(GridStore& store, std::string_view bytes);

}  // namespace augprep
