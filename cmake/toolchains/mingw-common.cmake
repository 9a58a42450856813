# The mingw-w64 cross toolchain for VB_MINGW_TRIPLE, set by the per-processor
# toolchain files. The posix thread model, so that the stand-ins and hosts get
# std::thread and std::mutex; they link the C++ run-time statically, the
# deliverables none at all.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VB_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${VB_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${VB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
