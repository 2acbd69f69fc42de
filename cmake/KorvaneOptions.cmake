# Compile options for the project's own targets; Qt and system headers come
# in as system (MSVC: external) includes, so warnings as errors apply to our code only.
add_library(korvane_options INTERFACE)
if(MSVC)
  # Sources are UTF-8 (the Polish texts); /permissive- holds MSVC to the standard as GCC and clang are.
  target_compile_options(korvane_options INTERFACE /W4 /WX /utf-8 /permissive-)
else()
  target_compile_options(korvane_options INTERFACE -Wall -Wextra -Werror)
endif()
target_compile_definitions(korvane_options INTERFACE QT_NO_URL_CAST_FROM_STRING)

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

# What a build makes besides the program and its tests. The benchmarks and the screen renderer
# are built by name (scripts/bench, scripts/render-screens) and with everything else only where
# asked: the plain build keeps them compiling, the sanitizer builds skip them.
option(KORVANE_BUILD_EXTRAS "Build the benchmarks and the screen renderer with the default target" ON)
# The widget tests (label gui); the ThreadSanitizer build, which does not run them, leaves them out.
option(KORVANE_GUI_TESTS "Build and register the widget tests" ON)
