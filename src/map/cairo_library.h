// Cairo as the scenario map reaches it: opened with dlopen when the first map is drawn, never
// linked, so that a run without --map does not load Cairo and the score of libraries it pulls in
// (pixman, fontconfig, freetype, libpng, X11 ...), which every start would pay for and a
// calibration loop pays thousands of times. It owns the library's file name, the table of the
// functions the map draws with, their loading, the reason a load failed, and the question whether
// Cairo is in the process at all. The types and prototypes come from Cairo's headers, so that a
// pointer of the table cannot differ from the function it is resolved to.
#pragma once

#ifndef AUGPREP_HAVE_CAIRO
#define AUGPREP_HAVE_CAIRO 0
#endif

namespace augprep {

// The soname of Cairo 1.x: Debian's libcairo2 installs it.
constexpr const char* CAIRO_LIBRARY_FILE = "libcairo.so.2";

// Whether libcairo.so.2 is mapped into this process now, however it came there.
bool cairo_library_loaded();

}  // namespace augprep

#if AUGPREP_HAVE_CAIRO

#include <cairo-svg.h>
#include <cairo.h>

#include <optional>
#include <string>

namespace augprep {

// Every Cairo function the map calls, by its name without the cairo_ prefix: the one list that
// both the table and its loading are made from, so that no slot can be left unresolved.
#define AUGPREP_CAIRO_FUNCTIONS(FUNCTION)   \
    FUNCTION(create)                        \
    FUNCTION(destroy)                       \
    FUNCTION(status)                        \
    FUNCTION(save)                          \
    FUNCTION(restore)                       \
    FUNCTION(translate)                     \
    FUNCTION(rotate)                        \
    FUNCTION(get_matrix)                    \
    FUNCTION(set_source)                    \
    FUNCTION(set_source_rgb)                \
    FUNCTION(set_antialias)                 \
    FUNCTION(set_line_width)                \
    FUNCTION(paint)                         \
    FUNCTION(rectangle)                     \
    FUNCTION(move_to)                       \
    FUNCTION(line_to)                       \
    FUNCTION(fill)                          \
    FUNCTION(stroke)                        \
    FUNCTION(select_font_face)              \
    FUNCTION(set_font_size)                 \
    FUNCTION(text_extents)                  \
    FUNCTION(show_text)                     \
    FUNCTION(pattern_create_linear)         \
    FUNCTION(pattern_add_color_stop_rgb)    \
    FUNCTION(pattern_destroy)               \
    FUNCTION(image_surface_create)          \
    FUNCTION(svg_surface_create_for_stream) \
    FUNCTION(surface_write_to_png_stream)   \
    FUNCTION(surface_finish)                \
    FUNCTION(surface_status)                \
    FUNCTION(surface_destroy)

struct CairoLibrary {
#define AUGPREP_CAIRO_SLOT(name) decltype(&cairo_##name) name = nullptr;
    AUGPREP_CAIRO_FUNCTIONS(AUGPREP_CAIRO_SLOT)
#undef AUGPREP_CAIRO_SLOT
};

struct CairoLoad {
    std::optional<CairoLibrary> library;  // empty when the file or one of its functions did not load
    std::string failure;                  // then dlerror's words for it
};

// Opens `file` (RTLD_NOW | RTLD_LOCAL, so that none of its names can take the place of another
// library's) and resolves every function of the table. A file that lacks one is closed again; one
// that loads stays open until the process ends, since Cairo keeps caches (fonts among them) that
// outlive any one map and that a closed library would leave dangling.
CairoLoad load_cairo_library(const char* file = CAIRO_LIBRARY_FILE);

// libcairo.so.2 as this process draws with it: loaded at the first call, and kept, failure and
// all, for every later one.
const CairoLoad& cairo_library();

}  // namespace augprep

#endif
