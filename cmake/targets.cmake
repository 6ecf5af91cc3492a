# What every target of the project is built with. Each target asks for it itself
# (pictra_target_settings), so nothing is set for a whole directory and a library's
# consumers get only its include folder, not its warnings.

# Warnings and Qt's stricter string handling; linked PRIVATE, so they stay with the
# target that asked.
add_library(pictra_build_settings INTERFACE)
target_compile_definitions(pictra_build_settings INTERFACE
  QT_NO_FOREACH QT_NO_URL_CAST_FROM_STRING QT_NO_CAST_FROM_BYTEARRAY QT_USE_QSTRINGBUILDER)
target_compile_options(pictra_build_settings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  $<$<BOOL:${PICTRA_WERROR}>:-Werror>)

# pictra_target_settings(<target>): the settings above, and for a library the source
# root as its public include folder (its headers are included as "imaging/files.h").
function(pictra_target_settings target)
  target_link_libraries(${target} PRIVATE pictra_build_settings)
  get_target_property(type ${target} TYPE)
  if(type MATCHES "LIBRARY$")
    target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
  endif()
endfunction()
