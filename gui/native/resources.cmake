# The Windows program's resources (icon group, manifest, version information), compiled with
# windres and read back by a test program that carries the same ones.
enable_language(RC)
varnek_test(resources_windows_test LABEL unit TIMEOUT 60
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/resources_windows_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/VARNEK-EDR.rc
            LIBRARIES version varnek_test_support)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/VARNEK-EDR.rc APPEND PROPERTY
             OBJECT_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/icons/icon.ico
                            ${CMAKE_CURRENT_LIST_DIR}/VARNEK-EDR.exe.manifest)
target_include_directories(resources_windows_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The source files beside the test, to compare with what it carries.
configure_file(${CMAKE_CURRENT_LIST_DIR}/icons/icon.ico ${CMAKE_CURRENT_BINARY_DIR}/icon.ico COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/VARNEK-EDR.exe.manifest
               ${CMAKE_CURRENT_BINARY_DIR}/VARNEK-EDR.exe.manifest COPYONLY)
