# clang 16 against LLVM 16's libc++, as cmake/libcxx-toolchain.cmake is with clang 15: with
# Debian 12's libstdc++ 12, clang 16 cannot use std::expected, so its builds take libc++ too.
#
#   cmake -S . -B build-clang -DCMAKE_TOOLCHAIN_FILE=cmake/clang16-toolchain.cmake
#
# Needs clang-16, libc++-16-dev and libc++abi-16-dev.
include(${CMAKE_CURRENT_LIST_DIR}/libcxx-toolchain.cmake)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
