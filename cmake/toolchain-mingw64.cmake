# Cross-build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, which std::thread
# needs). Test programs run through wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(EF_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(EF_MINGW_CXX NAMES ${EF_MINGW_TRIPLE}-g++-posix ${EF_MINGW_TRIPLE}-g++ REQUIRED)
find_program(EF_MINGW_CC NAMES ${EF_MINGW_TRIPLE}-gcc-posix ${EF_MINGW_TRIPLE}-gcc REQUIRED)
find_program(EF_MINGW_RC NAMES ${EF_MINGW_TRIPLE}-windres)
set(CMAKE_C_COMPILER ${EF_MINGW_CC})
set(CMAKE_CXX_COMPILER ${EF_MINGW_CXX})
if(EF_MINGW_RC)
  set(CMAKE_RC_COMPILER ${EF_MINGW_RC})
endif()

# Only the target's own files: libraries and headers of the build machine must never be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${EF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: no libstdc++/libgcc/libwinpthread DLLs to carry next to them.
# In C++23 mode GCC 12 emits std::type_info::operator== inline in every object that compares types, and
# the static libstdc++ defines it once more (tinfo.o); both are the same function, so the linker may keep
# either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Test programs run through wine by way of scripts/wine-run.sh, which passes their exit status through.
find_program(EF_WINE NAMES wine)
if(EF_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
endif()
