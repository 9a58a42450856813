# vb_host: the host's system interface (tools/host/loader.h) with the
# implementation of the system being built for. Included by every build that
# has hosts (the tools, the fuzz build, the Windows sub-builds); the Windows
# one needs winhost_support (tools/winhost) first.
if(NOT TARGET vb_host)
    if(WIN32)
        add_library(vb_host STATIC ${CMAKE_CURRENT_LIST_DIR}/loader_windows.cpp)
        target_link_libraries(vb_host PUBLIC vb_tools_face winhost_support)
    else()
        add_library(vb_host STATIC ${CMAKE_CURRENT_LIST_DIR}/loader_posix.cpp)
        target_link_libraries(vb_host PUBLIC vb_tools_face kernel32 vb_fmt ${CMAKE_DL_LIBS})
    endif()
endif()
