# The vendored runtime is LLVM's, whose licence text must travel with it
# whole: the Apache 2.0 terms with the LLVM exceptions, the note on software
# from third parties, and the legacy NCSA and MIT licences (with Intel's grant)
# under which the runtime was contributed. LLVM's own file with all of that,
# its openmp/LICENSE.TXT, is kept in third_party/llvm-openmp/ (SOURCE.md says
# where from).
#
# Writes to `out` the text for the library `lib`. The notice that came with the
# runtime counts too: a file given in TRELVANE_LIBOMP_LICENSE, else the
# copyright file of the Debian package that owns the library, else a licence
# file in its prefix or Python distribution. Only a notice that carries the
# LLVM exceptions is taken, so that a packaging wrapper's own licence is not
# taken for the runtime's. A notice that is not the whole text (Debian's gives
# the Apache part alone) follows LLVM's file; none found (the cmeel-libomp
# wheel ships none) is the usual case, reported as a status message, and
# LLVM's file goes alone.
set(TRELVANE_LIBOMP_LICENSE "" CACHE FILEPATH
    "Licence text of the vendored OpenMP runtime (default: found next to it)")

# One phrase from each part of the whole text, compared with runs of
# whitespace made single spaces (a copy may wrap its lines otherwise).
set(_trelvane_whole_licence_parts
    "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"
    "LLVM Exceptions to the Apache 2.0 License"
    "Software from third parties included in the LLVM Project"
    "Legacy LLVM License"
    "University of Illinois/NCSA Open Source License"
    "The above copyright notice and this permission notice shall be included in all copies"
    "Software Grant License Agreement")

function(trelvane_is_whole_licence text result)
  string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${text}")
  set(${result} TRUE PARENT_SCOPE)
  foreach(part IN LISTS _trelvane_whole_licence_parts)
    string(FIND "${_flat}" "${part}" _at)
    if(_at EQUAL -1)
      set(${result} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(trelvane_libomp_license lib out)
  set(_llvm "${CMAKE_CURRENT_SOURCE_DIR}/third_party/llvm-openmp/LICENSE.TXT")
  file(READ "${_llvm}" _llvm_text)
  trelvane_is_whole_licence("${_llvm_text}" _whole)
  if(NOT _whole)
    message(FATAL_ERROR "${_llvm} is not LLVM's whole OpenMP licence text")
  endif()

  get_filename_component(_libdir "${lib}" DIRECTORY)
  set(_cands)
  if(TRELVANE_LIBOMP_LICENSE)
    if(NOT EXISTS "${TRELVANE_LIBOMP_LICENSE}")
      message(FATAL_ERROR "TRELVANE_LIBOMP_LICENSE names no file: ${TRELVANE_LIBOMP_LICENSE}")
    endif()
    set(_cands "${TRELVANE_LIBOMP_LICENSE}")
  else()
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
  endif()
  set(_src "")
  foreach(f IN LISTS _cands)
    if(EXISTS "${f}" AND NOT IS_DIRECTORY "${f}")
      file(READ "${f}" _t)
      if(_t MATCHES "LLVM Exceptions" OR TRELVANE_LIBOMP_LICENSE)
        set(_src "${f}")
        set(_text "${_t}")
        break()
      endif()
    endif()
  endforeach()

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_llvm}")
  if(NOT _src)
    message(STATUS "OpenMP runtime licence: ${_llvm} (${lib} comes with none; name its own "
            "with -DTRELVANE_LIBOMP_LICENSE=<file>)")
    file(WRITE "${out}" "${_llvm_text}")
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_src}")
  trelvane_is_whole_licence("${_text}" _whole)
  if(_whole)
    message(STATUS "OpenMP runtime licence: ${_src}")
    file(WRITE "${out}" "${_text}")
  else()
    message(STATUS "OpenMP runtime licence: ${_llvm}, then the runtime's notice ${_src}")
    file(WRITE "${out}" "${_llvm_text}\n\n---- ${_src}, the notice that came with the runtime ----\n\n${_text}")
  endif()
endfunction()
