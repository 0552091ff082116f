/*
 * Reports the first obstacle to drawing a map, the build before the library; the load check is
 * compiled only where AUGPREP_HAVE_CAIRO is nonzero.
 */
#include "support/map_drawable.h"

#include "map/cairo_library.h"
#include "map/scenario_map.h"

namespace augprep::test {

std::string why_no_map_can_be_drawn() {
    if (!map_support_built()) return "map support was not built (no Cairo headers)";
#if AUGPREP_HAVE_CAIRO
    const CairoLoad& cairo = cairo_library();
    if (!cairo.library) {
        return std::string(CAIRO_LIBRARY_FILE) +
               " is not installed (Debian: libcairo2), or is not whole: " + cairo.failure;
    }
#endif
    return {};
}

}  // namespace augprep::test
