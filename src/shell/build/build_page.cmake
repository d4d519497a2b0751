# Builds the page into its dist folder (when the page sources are present) and writes the C++ source that
# embeds every file of that folder into the executable.
# In: FRONTEND_DIR, FALLBACK_DIR, SETTINGS_JSON, NPM (may be empty or NOTFOUND), OUT_CPP.
cmake_minimum_required(VERSION 3.25)

set(dist "${FALLBACK_DIR}")
if(EXISTS "${FRONTEND_DIR}/package.json")
  set(dist "${FRONTEND_DIR}/dist")
  set(built FALSE)
  if(NPM)
    set(need_ci TRUE)
    if(EXISTS "${FRONTEND_DIR}/node_modules/.package-lock.json"
       AND NOT "${FRONTEND_DIR}/package-lock.json" IS_NEWER_THAN "${FRONTEND_DIR}/node_modules/.package-lock.json")
      set(need_ci FALSE)
    endif()
    set(rc 0)
    if(need_ci)
      message(STATUS "page: npm ci")
      execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
    endif()
    # Offline, `npm ci` fails: an existing dist is then embedded as it is. A failing page build is an
    # error in the page and stops the build.
    if(rc EQUAL 0)
      message(STATUS "page: npm run build")
      execute_process(COMMAND "${CMAKE_COMMAND}" -E env "EF_BUILD_SETTINGS=${SETTINGS_JSON}" "${NPM}" run build
                      WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "page: npm run build failed")
      endif()
      set(built TRUE)
    endif()
  endif()
  if(NOT built)
    if(EXISTS "${dist}/index.html")
      message(WARNING "page: npm is missing or could not install the page's packages; embedding the existing ${dist}")
    else()
      message(FATAL_ERROR "page: could not build the page and ${dist}/index.html does not exist")
    endif()
  endif()
endif()

if(NOT EXISTS "${dist}/index.html")
  message(FATAL_ERROR "page: ${dist}/index.html is missing")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${dist}" "${dist}/*")
list(SORT files)
set(asm "")
set(table "")
set(decls "")
set(i 0)
foreach(f IN LISTS files)
  file(SHA256 "${dist}/${f}" digest)
  string(REPLACE "\\" "\\\\" p "${dist}/${f}")
  string(REPLACE "\"" "\\\"" p "${p}")
  string(APPEND asm "    \".balign 16\\n\"\n    \"ef_page_file_${i}:\\n\"\n    \".incbin \\\"${p}\\\"\\n\"\n    \"ef_page_file_${i}_end:\\n\"\n")
  string(APPEND decls "extern \"C\" const char ef_page_file_${i}[], ef_page_file_${i}_end[];  // ${digest}\n")
  string(APPEND table "    {\"/${f}\", {ef_page_file_${i}, static_cast<size_t>(ef_page_file_${i}_end - ef_page_file_${i})}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated at build time from ${dist}; do not edit.
#include \"shell/embedded.h\"

__asm__(
    \".pushsection .rodata.ef_page,\\\"a\\\",@progbits\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace ef {

std::span<const EmbeddedFile> pageFiles() {
    static const EmbeddedFile files[] = {
${table}    };
    return files;
}

}  // namespace ef
")
file(WRITE "${OUT_CPP}" "${text}")
