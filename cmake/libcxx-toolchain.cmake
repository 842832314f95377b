# The nearest free match of Xcode 15 on Debian 12: clang 15 (Apple clang 15 rejects what
# clang 15 rejects, such as a lambda capturing a structured binding) with LLVM 16's libc++
# (the library Xcode 15 ships: std::expected, and no floating-point std::from_chars).
# libc++ 15 lacks std::expected and clang 16 accepts the captures, so neither alone will do.
#
#   cmake -S . -B build-libcxx -DCMAKE_TOOLCHAIN_FILE=cmake/libcxx-toolchain.cmake
#
# Needs clang-15, libc++-16-dev and libc++abi-16-dev (.ci/run installs them). The C++
# libraries the tests link (GoogleTest, Boost.URL) are built from source against libc++,
# since Debian's were built against libstdc++ (see TALLOWIN_LIBCXX_DEPS in CMakeLists.txt).
set(CMAKE_C_COMPILER clang-15)
set(CMAKE_CXX_COMPILER clang++-15)
set(tl_libcxx /usr/lib/llvm-16)
# libc++'s own checks (bounds, null and ordering arguments) on: cheap, and they catch what
# libstdc++ lets pass unchecked.
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -isystem ${tl_libcxx}/include/c++/v1 -D_LIBCPP_ENABLE_ASSERTIONS=1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++ -L${tl_libcxx}/lib -Wl,-rpath,${tl_libcxx}/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
set(TALLOWIN_LIBCXX_DEPS ON CACHE BOOL "Build the C++ libraries the build links from source")
