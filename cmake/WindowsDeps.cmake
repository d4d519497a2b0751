# The Windows libraries built by scripts/windows-deps.sh: EF_WINDOWS_DEPS_PREFIX names the folder it printed
# (its include/ and lib/). Each library becomes an imported target with the Windows system libraries it
# needs, and a small program that uses all of them runs as a test under wine.
set(EF_WINDOWS_DEPS_PREFIX "" CACHE PATH "Prefix of the Windows libraries built by scripts/windows-deps.sh")
if(NOT EF_WINDOWS_DEPS_PREFIX OR NOT WIN32)
  return()
endif()
if(NOT EXISTS ${EF_WINDOWS_DEPS_PREFIX}/versions.txt)
  message(FATAL_ERROR "EF_WINDOWS_DEPS_PREFIX=${EF_WINDOWS_DEPS_PREFIX} holds no finished build of scripts/windows-deps.sh")
endif()

function(ef_windows_dep name file)
  add_library(efdeps::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(efdeps::${name} PROPERTIES
    IMPORTED_LOCATION ${EF_WINDOWS_DEPS_PREFIX}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${EF_WINDOWS_DEPS_PREFIX}/include
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
ef_windows_dep(zlib libz.a)
ef_windows_dep(crypto libcrypto.a ws2_32 crypt32 advapi32 user32 bcrypt)
ef_windows_dep(ssl libssl.a efdeps::crypto)
ef_windows_dep(nghttp2 libnghttp2.a ws2_32)
set_property(TARGET efdeps::nghttp2 PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
ef_windows_dep(curl libcurl.a efdeps::nghttp2 efdeps::ssl efdeps::zlib ws2_32 crypt32 bcrypt advapi32 wldap32 normaliz)
set_property(TARGET efdeps::curl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
ef_windows_dep(sodium libsodium.a advapi32)
set_property(TARGET efdeps::sodium PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

ef_windows_dep(zip libzip.a efdeps::zlib advapi32)
set_property(TARGET efdeps::zip PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)

if(EF_BUILD_TESTS)
  add_executable(ef_windows_deps_smoke ${CMAKE_SOURCE_DIR}/tests/windeps/deps_smoke.cpp)
  target_link_libraries(ef_windows_deps_smoke PRIVATE efdeps::curl efdeps::sodium efdeps::zip efdeps::crypto)
  set_target_properties(ef_windows_deps_smoke PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME windows_deps_smoke COMMAND ef_windows_deps_smoke)
  set_tests_properties(windows_deps_smoke PROPERTIES TIMEOUT 120)
endif()
