# The vendored runtime is under the Apache 2.0 licence with LLVM exceptions,
# whose text must travel with it. Writes to `out` the text that comes with the
# library `lib`: a file given in TRELVANE_LIBOMP_LICENSE, else the copyright
# file of the Debian package that owns it (with the system's Apache 2.0 text
# it refers to), else a licence file in the library's prefix or Python
# distribution. Only a text that carries the LLVM exceptions counts, so that a
# packaging wrapper's own licence is not taken for the runtime's. The
# cmeel-libomp wheel carries none: then LLVM's own licence text (the Apache 2.0
# with LLVM exceptions part of the LLVM project's LICENSE.TXT), kept in
# third_party/, stands in, with a warning.
set(TRELVANE_LIBOMP_LICENSE "" CACHE FILEPATH
    "Licence text of the vendored OpenMP runtime (default: found next to it)")
function(trelvane_write_libomp_license src text out)
  # Debian's copyright file gives the Apache 2.0 text only by reference.
  string(REGEX MATCH "/usr/share/common-licenses/Apache-2\\.0" _ref "${text}")
  if(_ref AND EXISTS "${_ref}")
    file(READ "${_ref}" _apache)
    string(APPEND text "\n\n---- ${_ref}, referred to above ----\n\n${_apache}")
  endif()
  message(STATUS "OpenMP runtime licence: ${src}")
  file(WRITE "${out}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
endfunction()

function(trelvane_libomp_license lib out)
  get_filename_component(_libdir "${lib}" DIRECTORY)
  if(TRELVANE_LIBOMP_LICENSE)
    if(NOT EXISTS "${TRELVANE_LIBOMP_LICENSE}")
      message(FATAL_ERROR "TRELVANE_LIBOMP_LICENSE names no file: ${TRELVANE_LIBOMP_LICENSE}")
    endif()
    file(READ "${TRELVANE_LIBOMP_LICENSE}" _text)
    trelvane_write_libomp_license("${TRELVANE_LIBOMP_LICENSE}" "${_text}" "${out}")
    return()
  endif()
  set(_cands)
  find_program(_dpkg_query dpkg-query)
  if(_dpkg_query)
    execute_process(COMMAND "${_dpkg_query}" -S "${lib}" OUTPUT_VARIABLE _owner
                    RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _owner MATCHES "^([^:,]+)")
      list(APPEND _cands "/usr/share/doc/${CMAKE_MATCH_1}/copyright")
    endif()
  endif()
  file(GLOB _near LIST_DIRECTORIES false
       "${_libdir}/LICENSE*" "${_libdir}/../LICENSE*"
       "${_libdir}/../share/*omp*/LICENSE*" "${_libdir}/../share/doc/*omp*/LICENSE*"
       "${_libdir}/../../*omp*.dist-info/LICENSE*" "${_libdir}/../../*omp*.dist-info/licenses/*")
  list(APPEND _cands ${_near})
  set(_src "")
  set(_text "")
  foreach(f IN LISTS _cands)
    if(EXISTS "${f}" AND NOT IS_DIRECTORY "${f}")
      file(READ "${f}" _t)
      if(_t MATCHES "LLVM Exceptions")
        set(_src "${f}")
        set(_text "${_t}")
        break()
      endif()
    endif()
  endforeach()
  if(NOT _src)
    set(_src "${CMAKE_CURRENT_SOURCE_DIR}/third_party/llvm-openmp/LICENSE.TXT")
    if(NOT EXISTS "${_src}")
      message(FATAL_ERROR "No licence text found for the OpenMP runtime ${lib}, which the "
              "wheel would vendor. Name it with -DTRELVANE_LIBOMP_LICENSE=<file>, or build "
              "on GNU libgomp with -DTRELVANE_USE_LIBOMP=OFF.")
    endif()
    message(STATUS "The OpenMP runtime ${lib} comes with no licence text; the wheel "
            "ships LLVM's licence from ${_src} with it. Name the runtime's own with "
            "-DTRELVANE_LIBOMP_LICENSE=<file>.")
    file(READ "${_src}" _text)
  endif()
  trelvane_write_libomp_license("${_src}" "${_text}" "${out}")
endfunction()
