target_sources(varnek_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tray_sni.cpp)
