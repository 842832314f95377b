# Checks for a build against libc++ (TALLOWIN_LIBCXX_DEPS): that the library is libc++ and
# refuses what Apple's refuses, and GoogleTest built from its sources with it.
include(CheckCXXSourceCompiles)

check_cxx_source_compiles("
#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() { return 0; }" tl_is_libcxx)
if(NOT tl_is_libcxx)
  message(FATAL_ERROR "TALLOWIN_LIBCXX_DEPS is for a build against libc++ (cmake/libcxx-toolchain.cmake)")
endif()
# Apple's libc++ has no floating-point std::from_chars before macOS 26; this build must refuse
# it as a Mac build would, so a libc++ that has it would hide a use.
check_cxx_source_compiles("
#include <charconv>
int main() {
  double d = 0;
  const char s[] = \"1\";
  return std::from_chars(s, s + 1, d).ec == std::errc() ? 0 : 1;
}" tl_libcxx_float_from_chars)
if(tl_libcxx_float_from_chars)
  message(FATAL_ERROR "this libc++ has floating-point std::from_chars, which Apple's lacks: use LLVM 16's")
endif()

# tl_gtest_from_source(<dir>): GoogleTest and GoogleMock built from <dir>, under the target
# names find_package(GTest) gives.
function(tl_gtest_from_source dir)
  if(NOT EXISTS "${dir}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found in ${dir} (apt-get install googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # SYSTEM: their headers' warnings are not ours to fix.
  add_subdirectory("${dir}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -Wno-error)
  endforeach()
  # GoogleTest's own CMake files name them GTest::gtest, GTest::gmock_main and so on.
endfunction()
