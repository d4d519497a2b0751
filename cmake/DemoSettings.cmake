# The demo preset's service material. The demo service keeps a local CA, the certificate of localhost (with a
# backup key) and a Minisign key pair in a per-user folder; they are made on first configure by a small
# program built here, and read on every configure so that the demo build embeds the demo CA as an extra trust
# anchor, the pins of localhost and the demo public key.
if(NOT EF_DEMO_HOME)
  if(DEFINED ENV{EF_DEMO_HOME} AND NOT "$ENV{EF_DEMO_HOME}" STREQUAL "")
    set(_home "$ENV{EF_DEMO_HOME}")
  elseif(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
    set(_home "$ENV{XDG_DATA_HOME}/emberfield-demo")
  else()
    set(_home "$ENV{HOME}/.local/share/emberfield-demo")
  endif()
  set(EF_DEMO_HOME "${_home}" CACHE PATH "Per-user folder of the demo service (CA, certificate, signing key, content)")
endif()

set(_demo_files ca.pem server.pem server.key server-backup.key pins.txt minisign.pub minisign.key)
set(_demo_missing FALSE)
foreach(f IN LISTS _demo_files)
  if(NOT EXISTS "${EF_DEMO_HOME}/${f}")
    set(_demo_missing TRUE)
  endif()
endforeach()
if(_demo_missing)
  message(STATUS "Demo service: making its CA, certificate and signing key in ${EF_DEMO_HOME}")
  # The set-up program is built from the project's own targets (ef-demo-init and the libraries it links), in a
  # build of this same source tree that holds nothing else.
  set(_init_dir "${CMAKE_BINARY_DIR}/demo-init")
  set(_init_args -S "${CMAKE_SOURCE_DIR}" -B "${_init_dir}" -G "${CMAKE_GENERATOR}"
      -DEF_DEMO_INIT_ONLY=ON -DEF_DEMO_SERVICE=OFF -DEF_BUILD_TESTS=OFF -DEF_WITH_SHELL=OFF
      -DCMAKE_BUILD_TYPE=Release)
  if(CMAKE_CXX_COMPILER)
    list(APPEND _init_args "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}" "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${_init_args}
    RESULT_VARIABLE _demo_rc OUTPUT_VARIABLE _demo_out ERROR_VARIABLE _demo_out)
  if(_demo_rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${_init_dir}" --target ef-demo-init --parallel 2
      RESULT_VARIABLE _demo_rc OUTPUT_VARIABLE _demo_out ERROR_VARIABLE _demo_out)
  endif()
  if(NOT _demo_rc EQUAL 0)
    message(FATAL_ERROR "Demo service: cannot build its setup program (are libsodium-dev and libssl-dev installed?):\n${_demo_out}")
  endif()
  execute_process(COMMAND "${_init_dir}/tools/ef-demo-init" "${EF_DEMO_HOME}"
    RESULT_VARIABLE _demo_run OUTPUT_VARIABLE _demo_run_out ERROR_VARIABLE _demo_run_out)
  if(NOT _demo_run EQUAL 0)
    message(FATAL_ERROR "Demo service: setup failed in ${EF_DEMO_HOME}:\n${_demo_run_out}")
  endif()
  message(STATUS "${_demo_run_out}")
endif()

file(STRINGS "${EF_DEMO_HOME}/minisign.pub" _pub_lines)
list(GET _pub_lines 1 _pub)
file(STRINGS "${EF_DEMO_HOME}/pins.txt" _pins LIMIT_COUNT 1)
set(EF_MINISIGN_PUBKEY "${_pub}" CACHE STRING "Minisign public key of the service (base64 line); empty refuses every signature" FORCE)
set(EF_PINS "${_pins}" CACHE STRING "Pin table: space-separated entries host=PIN,PIN (PIN: base64 SHA-256 of the SubjectPublicKeyInfo)" FORCE)
set(EF_EXTRA_CA_FILE "${EF_DEMO_HOME}/ca.pem" CACHE FILEPATH "PEM file of an extra trust anchor (demo CA); empty in release builds" FORCE)
set(EF_WEBVIEW_TRUSTED_CERT_FILE "${EF_DEMO_HOME}/server.pem" CACHE FILEPATH
    "Demo builds only: the demo service's certificate, which the web view accepts for the content host" FORCE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${EF_DEMO_HOME}/minisign.pub" "${EF_DEMO_HOME}/pins.txt" "${EF_DEMO_HOME}/ca.pem" "${EF_DEMO_HOME}/server.pem")
