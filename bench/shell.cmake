# The shell's start-up benchmark: programs driven by shell_compare.py (see shell_bench).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

add_executable(shell_floor ${CMAKE_CURRENT_LIST_DIR}/shell_floor.cpp)
target_link_libraries(shell_floor PRIVATE PkgConfig::BENCH_WEBKIT)
varnek_warnings(shell_floor)
