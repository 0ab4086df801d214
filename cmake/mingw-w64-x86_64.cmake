# Cross toolchain for the Windows build: Debian's mingw-w64 with POSIX threads
# (std::thread and std::mutex need them). The libraries built by
# scripts/build-windows.sh sit under KB_WINDEPS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kb_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kb_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kb_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_kb_triple}-windres)

if(NOT KB_WINDEPS_PREFIX AND DEFINED ENV{KB_WINDEPS_PREFIX})
  set(KB_WINDEPS_PREFIX "$ENV{KB_WINDEPS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KB_WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_kb_triple} ${KB_WINDEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 API level; lean headers without min/max macros.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# zlib from libz-mingw-w64-dev: the static archive, not the DLL's import library.
set(ZLIB_USE_STATIC_LIBS ON)
