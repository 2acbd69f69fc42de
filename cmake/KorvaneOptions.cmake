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
