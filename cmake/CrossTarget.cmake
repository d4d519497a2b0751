# What a cross-build (the Windows build with mingw-w64) takes from the build machine: the header-only
# libraries, reached without the machine's other headers, and GoogleTest built for the target.
find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING)
  # nlohmann/json is header-only. Its headers live among the build machine's own, which a cross
  # compiler must not search (they would shadow the target's C library), so they are reached
  # through a folder that holds nothing else.
  find_path(EF_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
  set(_ef_json_dir ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${_ef_json_dir})
  file(CREATE_LINK ${EF_NLOHMANN_INCLUDE}/nlohmann ${_ef_json_dir}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_ef_json_dir})
else()
  find_package(nlohmann_json 3 REQUIRED)
endif()

if(EF_BUILD_TESTS AND CMAKE_CROSSCOMPILING)
  # GoogleTest built from Debian's sources for the target.
  set(EF_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${EF_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()

if(WIN32)
  # <windows.h> (also reached through curl's and OpenSSL's headers) must not turn min and max into macros.
  add_compile_definitions(NOMINMAX)
endif()
