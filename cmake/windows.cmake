# What the Windows cross-build needs beside the toolchain file.

# GoogleTest is built for mingw from the sources that Debian ships.
set(VARNEK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross-build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${VARNEK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# nlohmann-json is header-only, but its folder is the host's /usr/include, whose glibc headers
# must not reach the mingw compiler: a folder of our own holds a link to its headers alone.
set(_json_root ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${_json_root})
file(CREATE_LINK /usr/include/nlohmann ${_json_root}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_json_root})

# The parts' find_package calls find these two here instead of the host's.
set(_found ${CMAKE_BINARY_DIR}/found)
file(WRITE ${_found}/GTestConfig.cmake "# built from source by cmake/windows.cmake\n")
file(WRITE ${_found}/nlohmann_jsonConfig.cmake "# headers linked by cmake/windows.cmake\n")
file(WRITE ${_found}/nlohmann_jsonConfigVersion.cmake
     "set(PACKAGE_VERSION 3.11)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(GTest_DIR ${_found} CACHE PATH "" FORCE)
set(nlohmann_json_DIR ${_found} CACHE PATH "" FORCE)

# Each discovery starts wine: it runs at test time, inside the test stage's prefix.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
