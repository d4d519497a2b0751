# A release build must carry the service's Minisign public key and two pins for each pinned host (the content
# server's host and the GitHub web, API, archive and release-asset hosts). Without them it would refuse every
# manifest and pin nothing, so configuring stops here instead, naming what is missing and how to get it.
#
# Included by BuildSettings.cmake when EF_RELEASE is on; also runs on its own for its tests:
#   cmake -DEF_RELEASE=ON -DEF_MINISIGN_PUBKEY=... -DEF_PINS=... -DEF_CONTENT_ORIGIN=... -DEF_GITHUB_HOSTS=... -P ReleaseChecks.cmake

function(ef_check_release_settings)
  set(problems "")

  # The public key: the second line of the service's minisign.pub, "Ed" + key id + Ed25519 key in base64.
  if("${EF_MINISIGN_PUBKEY}" STREQUAL "")
    string(APPEND problems
      "- EF_MINISIGN_PUBKEY is empty: a release without the service's Minisign public key refuses every manifest "
      "and every launcher update. Pass the second line of the service's public key file (made with "
      "`ef-publish keygen` or `minisign -G`): -DEF_MINISIGN_PUBKEY=RW...\n")
  elseif(NOT "${EF_MINISIGN_PUBKEY}" MATCHES "^RW[A-Za-z0-9+/]+$")
    string(APPEND problems
      "- EF_MINISIGN_PUBKEY is not a Minisign public key (56 base64 characters beginning \"RW\"); pass the second "
      "line of the service's public key file\n")
  else()
    string(LENGTH "${EF_MINISIGN_PUBKEY}" _len)
    if(NOT _len EQUAL 56)
      string(APPEND problems
        "- EF_MINISIGN_PUBKEY is not a Minisign public key (56 base64 characters beginning \"RW\"); pass the second "
        "line of the service's public key file\n")
    endif()
  endif()

  # The hosts that must be pinned: the content server's, and GitHub's web, API, archive and release-asset hosts
  # (the first, third, fourth and sixth members of EF_GITHUB_HOSTS).
  set(required "")
  if("${EF_CONTENT_ORIGIN}" MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://([^/:?#]+)")
    string(TOLOWER "${CMAKE_MATCH_1}" _content_host)
    list(APPEND required "${_content_host}")
  else()
    string(APPEND problems "- EF_CONTENT_ORIGIN (\"${EF_CONTENT_ORIGIN}\") names no host\n")
  endif()
  string(REPLACE "," ";" _gh "${EF_GITHUB_HOSTS}")
  list(LENGTH _gh _gh_count)
  if(_gh_count LESS 7)
    string(APPEND problems "- EF_GITHUB_HOSTS lists ${_gh_count} hosts where the GitHub host family has 7\n")
  else()
    foreach(i 0 2 3 5)
      list(GET _gh ${i} _h)
      string(STRIP "${_h}" _h)
      string(TOLOWER "${_h}" _h)
      list(APPEND required "${_h}")
    endforeach()
  endif()

  # The table as the launcher reads it: space-separated entries host=PIN,PIN, host names in any letter case.
  string(REGEX REPLACE "[ \t\r\n]+" ";" _entries "${EF_PINS}")
  set(short "")
  set(hints "")
  foreach(host IN LISTS required)
    set(_pins "")
    foreach(entry IN LISTS _entries)
      if("${entry}" MATCHES "^([^=]+)=(.*)$")
        string(TOLOWER "${CMAKE_MATCH_1}" _eh)
        set(_list "${CMAKE_MATCH_2}")
        if(_eh STREQUAL host)
          string(REPLACE "," ";" _list "${_list}")
          foreach(p IN LISTS _list)
            # base64 of a SHA-256 digest: 43 characters and "="
            if("${p}" MATCHES "^[A-Za-z0-9+/]+=$")
              string(LENGTH "${p}" _plen)
              if(_plen EQUAL 44)
                list(APPEND _pins "${p}")
              endif()
            endif()
          endforeach()
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _pins)
    list(LENGTH _pins _n)
    if(_n LESS 2)
      list(APPEND short "${host} (has ${_n})")
      list(APPEND hints "`tls_pins ${host}`")
    endif()
  endforeach()
  if(short)
    list(JOIN short ", " _short_text)
    list(JOIN hints ", " _hints_text)
    string(APPEND problems
      "- EF_PINS lacks two different pins for: ${_short_text}. A release pins the content host and four GitHub "
      "hosts with two pins each (the key in use and its replacement). Get the pin of the key a host presents now "
      "with tools/tls_pins (${_hints_text}; build it with `cmake --build --preset demo --target tls_pins`) and "
      "the pin of a backup key from its certificate with `tls_pins --pem CERT.pem`, then pass "
      "-DEF_PINS=\"host=PIN,PIN host=PIN,PIN ...\"\n")
  endif()

  if(problems)
    message(FATAL_ERROR "A release build needs the service's signing key and pins:\n${problems}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ef_check_release_settings()
endif()
