# The shell's start-up benchmark: programs driven by shell_compare.py (run it with shell_bench).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

# The floor: a bare WebKitGTK window.
add_executable(shell_floor ${CMAKE_CURRENT_LIST_DIR}/shell_floor.cpp)
target_link_libraries(shell_floor PRIVATE PkgConfig::BENCH_WEBKIT)
varnek_warnings(shell_floor)

# The shell with a small page of its own, compressed into its embedded-file table.
if(TARGET varnek_shell)
  find_program(BROTLI_CLI brotli REQUIRED)
  set(_page_headers)
  foreach(_file shell_page_index.html shell_page_main.js)
    string(MAKE_C_IDENTIFIER ${_file} _name)
    set(_br ${CMAKE_CURRENT_BINARY_DIR}/${_file}.br)
    set(_hpp ${CMAKE_CURRENT_BINARY_DIR}/${_file}.br.hpp)
    add_custom_command(
      OUTPUT ${_hpp}
      COMMAND ${BROTLI_CLI} -f -q 11 -w 22 -o ${_br} ${CMAKE_CURRENT_LIST_DIR}/${_file}
      COMMAND ${CMAKE_COMMAND} -DIN=${_br} -DOUT=${_hpp} -DNAME=${_name}
              -P ${CMAKE_CURRENT_LIST_DIR}/shell_embed.cmake
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${_file} ${CMAKE_CURRENT_LIST_DIR}/shell_embed.cmake
      VERBATIM)
    list(APPEND _page_headers ${_hpp})
  endforeach()
  add_executable(shell_page ${CMAKE_CURRENT_LIST_DIR}/shell_page.cpp ${_page_headers})
  target_include_directories(shell_page PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(shell_page PRIVATE varnek_shell)
  varnek_warnings(shell_page)
endif()
