# The back end's log readers on a large generated log, against wc -l and tail -n 200.
# backend_log.sh drives the program; see its header for how to run it.
if(TARGET corvast_edr_gui_backend)
  add_executable(backend_log_bench ${CMAKE_CURRENT_LIST_DIR}/backend_log_bench.cpp)
  target_link_libraries(backend_log_bench PRIVATE corvast_edr_gui_backend)
  varnek_warnings(backend_log_bench)
endif()
