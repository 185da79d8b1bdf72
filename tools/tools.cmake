# Build-time helpers of the program, run on the build machine while the program builds:
# embed-assets (the page's files into the embedded-file table) and decode-icon (the icon's
# pixels into APP_ICON_RGBA). Included by gui/native/program.cmake.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VARNEK_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(VARNEK_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(VARNEK_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_package(PNG REQUIRED)
find_package(GTest REQUIRED)

set(VARNEK_TOOLS_DIR ${PROJECT_SOURCE_DIR}/tools)

add_library(varnek_tools STATIC
  ${VARNEK_TOOLS_DIR}/source_text.cpp
  ${VARNEK_TOOLS_DIR}/asset_embed.cpp
  ${VARNEK_TOOLS_DIR}/icon_decode.cpp)
target_include_directories(varnek_tools PUBLIC ${VARNEK_TOOLS_DIR})
target_link_libraries(varnek_tools PRIVATE PkgConfig::VARNEK_BROTLIENC PkgConfig::VARNEK_GLIB PNG::PNG)
varnek_warnings(varnek_tools)

add_executable(embed-assets ${VARNEK_TOOLS_DIR}/embed_assets.cpp)
target_link_libraries(embed-assets PRIVATE varnek_tools)
varnek_warnings(embed-assets)

add_executable(decode-icon ${VARNEK_TOOLS_DIR}/decode_icon.cpp)
target_link_libraries(decode-icon PRIVATE varnek_tools)
varnek_warnings(decode-icon)

# The tools' own tests. The generated table of a small test page is compiled in as well, so the
# generated source is checked by the compiler and read back through the shell's table type.
set(VARNEK_TEST_PAGE ${VARNEK_TOOLS_DIR}/tests/page)
set(VARNEK_TEST_PAGE_FILES
  ${VARNEK_TEST_PAGE}/index.html
  ${VARNEK_TEST_PAGE}/assets/app-T3ST.js
  ${VARNEK_TEST_PAGE}/assets/app-T3ST.css)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/test_page_asset_table.cpp
  COMMAND embed-assets ${VARNEK_TEST_PAGE} ${CMAKE_CURRENT_BINARY_DIR}/test_page_asset_table.cpp
          ${VARNEK_TOOLS_DIR}/tests/injected.js
  DEPENDS embed-assets ${VARNEK_TEST_PAGE_FILES} ${VARNEK_TOOLS_DIR}/tests/injected.js
  COMMENT "Embedding the tools' test page"
  VERBATIM)

varnek_test(varnek_tools_test LABEL unit TIMEOUT 60
  SOURCES
    ${VARNEK_TOOLS_DIR}/tests/source_text_test.cpp
    ${VARNEK_TOOLS_DIR}/tests/asset_embed_test.cpp
    ${VARNEK_TOOLS_DIR}/tests/icon_decode_test.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/test_page_asset_table.cpp
  LIBRARIES varnek_tools varnek_test_support PkgConfig::VARNEK_BROTLIDEC PkgConfig::VARNEK_GLIB
            PNG::PNG)
target_include_directories(varnek_tools_test PRIVATE
  ${PROJECT_SOURCE_DIR}/gui/native/src ${PROJECT_SOURCE_DIR}/shell/include)
target_compile_definitions(varnek_tools_test PRIVATE
  VARNEK_TEST_PAGE="${VARNEK_TEST_PAGE}"
  VARNEK_TEST_INJECTED="${VARNEK_TOOLS_DIR}/tests/injected.js"
  VARNEK_ICON_32="${PROJECT_SOURCE_DIR}/gui/native/icons/32x32.png")

# The shell's injected script as text, for its hash in the embedded-file table.
add_executable(print-injected-script ${VARNEK_TOOLS_DIR}/print_injected_script.cpp)
target_link_libraries(print-injected-script PRIVATE varnek_shell varnek_tools)
varnek_warnings(print-injected-script)
