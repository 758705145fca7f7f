# SPDX-License-Identifier: MIT
# Every target of the project links fernlock::options privately: one place for
# the language level, the warnings, the version and the sanitizer build.
add_library(fernlock_options INTERFACE)
add_library(fernlock::options ALIAS fernlock_options)

target_compile_features(fernlock_options INTERFACE cxx_std_20)
target_compile_options(fernlock_options INTERFACE -Wall -Wextra -Wpedantic)
if(FERNLOCK_WERROR)
  target_compile_options(fernlock_options INTERFACE -Werror)
endif()
# project()'s version, for the programs that print it and the tests that check
# it; the package takes it from there too.
target_compile_definitions(fernlock_options INTERFACE FERNLOCK_VERSION="${PROJECT_VERSION}")

if(FERNLOCK_SANITIZE)
  target_compile_options(fernlock_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fernlock_options INTERFACE -fsanitize=address,undefined)
endif()
