#pragma once

#include <libheif/heif.h>

namespace pictra::imaging::detail {

// The libheif functions the HEIF reader calls.
#define PICTRA_HEIF_FUNCTIONS(X)                                                                                       \
    X(heif_init)                                                                                                       \
    X(heif_context_alloc)                                                                                              \
    X(heif_context_free)                                                                                               \
    X(heif_context_set_maximum_image_size_limit)                                                                       \
    X(heif_context_read_from_memory_without_copy)                                                                      \
    X(heif_context_get_primary_image_handle)                                                                           \
    X(heif_image_handle_release)                                                                                       \
    X(heif_image_handle_get_width)                                                                                     \
    X(heif_image_handle_get_height)                                                                                    \
    X(heif_image_handle_has_alpha_channel)                                                                             \
    X(heif_image_handle_is_premultiplied_alpha)                                                                        \
    X(heif_image_handle_get_number_of_thumbnails)                                                                      \
    X(heif_image_handle_get_list_of_thumbnail_IDs)                                                                     \
    X(heif_image_handle_get_thumbnail)                                                                                 \
    X(heif_image_handle_get_color_profile_type)                                                                        \
    X(heif_image_handle_get_raw_color_profile_size)                                                                    \
    X(heif_image_handle_get_raw_color_profile)                                                                         \
    X(heif_image_handle_get_nclx_color_profile)                                                                        \
    X(heif_nclx_color_profile_free)                                                                                    \
    X(heif_decoding_options_alloc)                                                                                     \
    X(heif_decoding_options_free)                                                                                      \
    X(heif_decode_image)                                                                                               \
    X(heif_image_release)                                                                                              \
    X(heif_image_get_width)                                                                                            \
    X(heif_image_get_height)                                                                                           \
    X(heif_image_get_plane_readonly)

// libheif, opened at the first HEIF file rather than with the program: it brings its
// HEVC and AV1 codecs with it (about 2 MB of resident pages, and their start-up), which
// no other file needs.
struct HeifLibrary
{
#define PICTRA_HEIF_POINTER(name) decltype(&::name) name = nullptr;
    PICTRA_HEIF_FUNCTIONS(PICTRA_HEIF_POINTER)
#undef PICTRA_HEIF_POINTER
};

// The library with every function above, opened once on the first call from any thread;
// null when it is not installed or lacks one of them.
const HeifLibrary *heifLibrary();

// Whether the library is open in this process (without opening it).
bool heifLibraryOpen();

} // namespace pictra::imaging::detail
