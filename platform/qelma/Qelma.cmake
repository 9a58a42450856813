# QELMA, the host library's stand-in, included by the Linux build (platform/)
# and the i686 Windows sub-build (platform/windows), which adds what its DLL
# needs.
add_library(QELMA SHARED ${CMAKE_CURRENT_LIST_DIR}/qelma.cpp)
set_target_properties(QELMA PROPERTIES OUTPUT_NAME QELMA CXX_VISIBILITY_PRESET hidden)
target_link_libraries(QELMA PUBLIC vb_common_face)
vb_layer(QELMA PUBLIC platform/qelma/qelma_host.h PRIVATE platform/qelma)
