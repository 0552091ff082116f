#include "grid/grid_store.h"

namespace augprep {

void GridStore::clear() {
    year_factor.clear();
    retired_flag.clear();
    source_rate.clear();
    mi_input.clear();
    mi_output.clear();
    agw_grid.clear();
    pmp_grid.clear();
    rcg_grid.clear();
    agw_holding = 0.0f;
    pmp_holding = 0.0f;
    rcg_holding = 0.0f;
}

}  // namespace augprep
