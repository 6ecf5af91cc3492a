/*
 * Loads libheif with dlopen on first use and hands out its function table only when every symbol
 * was found.
 */
#include "imaging/heiflibrary.h"

#include <atomic>
#include <mutex>

#include <dlfcn.h>

namespace pictra::imaging::detail {

namespace {

// Atomic because heifLibraryOpen() reads it without waiting for the static initialisation in
// heifLibrary().
std::atomic<bool> opened{false};

} // namespace

const HeifLibrary *heifLibrary()
{
    // A null result is kept too, so a failed load is not retried.
    static const HeifLibrary *const library = []() -> const HeifLibrary * {
        // The soname of every libheif 1.x, whose interface the headers give; never closed.
        void *handle = dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        // Set before the symbol lookup: it stays true even when a missing symbol makes
        // heifLibrary() return null.
        opened = true;
        static HeifLibrary functions;
        bool complete = true;
#define PICTRA_HEIF_FIND(name)                                                                                         \
    functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                        \
    complete = complete && functions.name;
        PICTRA_HEIF_FUNCTIONS(PICTRA_HEIF_FIND)
#undef PICTRA_HEIF_FIND
        return complete ? &functions : nullptr;
    }();
    return library;
}

bool heifLibraryOpen()
{
    return opened;
}

} // namespace pictra::imaging::detail
