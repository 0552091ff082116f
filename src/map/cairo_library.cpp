#include "map/cairo_library.h"

#include <dlfcn.h>

#include <memory>

namespace augprep {

bool cairo_library_loaded() {
    // RTLD_NOLOAD finds a library already in the process and never loads one.
    void* handle = dlopen(CAIRO_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);  // gives back only the count the look took
    return true;
}

#if AUGPREP_HAVE_CAIRO

namespace {

struct HandleCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, HandleCloser>;

std::string last_load_error() {
    const char* words = dlerror();
    return words != nullptr ? words : "unknown dynamic loader error";
}

template <class Function>
bool resolve(void* handle, const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(dlsym(handle, name));
    return slot != nullptr;
}

}  // namespace

CairoLoad load_cairo_library(const char* file) {
    CairoLoad load;
    dlerror();  // a word left from an earlier call would be taken for this one's
    LibraryHandle handle(dlopen(file, RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        load.failure = last_load_error();
        return load;
    }
    CairoLibrary library;
#define AUGPREP_CAIRO_RESOLVE(name)                             \
    if (!resolve(handle.get(), "cairo_" #name, library.name)) { \
        load.failure = last_load_error();                       \
        return load;                                            \
    }
    AUGPREP_CAIRO_FUNCTIONS(AUGPREP_CAIRO_RESOLVE)
#undef AUGPREP_CAIRO_RESOLVE
    load.library = library;
    [[maybe_unused]] void* kept_open = handle.release();
    return load;
}

const CairoLoad& cairo_library() {
    static const CairoLoad load = load_cairo_library();
    return load;
}

#endif

}  // namespace augprep
