# Compile options for the project's own targets; Qt and system headers come
# in as system (MSVC: external) includes, so warnings as errors apply to our code only.
add_library(korvane_options INTERFACE)
if(MSVC)
  # Sources are UTF-8 (the Polish texts); /permissive- holds MSVC to the standard as GCC and clang are.
  target_compile_options(korvane_options INTERFACE /W4 /WX /utf-8 /permissive-)
else()
  target_compile_options(korvane_options INTERFACE -Wall -Wextra -Werror)
endif()
# Text from a `const char*` has no encoding of its own: it becomes a QString only by a
# stated one (QStringLiteral, fromUtf8, QLatin1String), and a QString a byte string the same way.
target_compile_definitions(korvane_options INTERFACE QT_NO_URL_CAST_FROM_STRING QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII)

set(KORVANE_SANITIZER "" CACHE STRING "Sanitizer build: empty, 'asan' (address+undefined) or 'tsan' (thread)")
if(KORVANE_SANITIZER STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KORVANE_SANITIZER STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KORVANE_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown KORVANE_SANITIZER '${KORVANE_SANITIZER}'")
endif()

# Debian's hardening flags (dpkg-buildflags with bindnow) for the program that is
# packaged: checked buffer functions, a stack protector, and the relocations
# resolved at start and then made read-only. Every target gets them, so the tests
# run the code that ships and the precompiled headers fit everywhere. Not with a
# sanitizer, which checks more and replaces the checked functions; the checked
# functions need optimisation, which only the optimised build types have.
if(KORVANE_SANITIZER STREQUAL "" AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# What a build makes besides the program and its tests. The benchmarks and the screen renderer
# are built by name (scripts/bench, scripts/render-screens) and with everything else only where
# asked: the plain build keeps them compiling, the sanitizer builds skip them.
option(KORVANE_BUILD_EXTRAS "Build the benchmarks and the screen renderer with the default target" ON)
# The widget tests (label gui); the ThreadSanitizer build, which does not run them, leaves them out.
option(KORVANE_GUI_TESTS "Build and register the widget tests" ON)

# Qt's headers cost every file several seconds to parse: with GCC or clang, korvane_common
# precompiles Qt's core headers and korvane_gui its widget headers once, and every other target
# of ours reuses the one that fits its Qt modules. Neither host target defines macros of its own,
# since a user of the header must not define them differently. (Not with MSVC, which ties a
# precompiled header to one PDB, nor Apple's clang, untried.)
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(korvane_precompiled_headers_default ON)
else()
  set(korvane_precompiled_headers_default OFF)
endif()
option(KORVANE_PRECOMPILED_HEADERS "Share precompiled Qt headers between the targets (GCC, clang)"
  ${korvane_precompiled_headers_default})

# Whether TARGET links Qt6::Widgets, directly or through our libraries it links.
function(korvane_links_widgets out target)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  get_target_property(interface_libraries ${target} INTERFACE_LINK_LIBRARIES)
  set(result OFF)
  foreach(library IN LISTS libraries interface_libraries)
    if(library STREQUAL "Qt6::Widgets")
      set(result ON)
    elseif(library MATCHES "^korvane_" AND TARGET ${library})
      korvane_links_widgets(result ${library})
    endif()
    if(result)
      break()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A target whose flags stop matching the shared header's says so instead of quietly parsing Qt again.
if(KORVANE_PRECOMPILED_HEADERS)
  target_compile_options(korvane_options INTERFACE -Winvalid-pch)
endif()

# Usage: korvane_reuse_precompiled_headers(TARGET)   (after its target_link_libraries)
function(korvane_reuse_precompiled_headers target)
  if(KORVANE_PRECOMPILED_HEADERS)
    korvane_links_widgets(widgets ${target})
    if(widgets)
      target_precompile_headers(${target} REUSE_FROM korvane_gui)
    else()
      target_precompile_headers(${target} REUSE_FROM korvane_common)
    endif()
    # Loading the header takes a second or two, more than AUTOMOC's file, empty where the moc
    # output goes into the sources, takes to compile.
    get_target_property(binary_dir ${target} BINARY_DIR)
    set_source_files_properties("${binary_dir}/${target}_autogen/mocs_compilation.cpp"
      TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()
