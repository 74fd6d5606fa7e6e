# SPDX-License-Identifier: MIT
# The whole version of a build. A release is the number in project() alone: a checkout at
# the tag vRELEASE, or a source tree without git. A build between releases carries a
# suffix from git that sorts after the release and in commit order, in both dpkg's and a
# plain string comparison of the same day: RELEASE+gitYYYYMMDD.COUNT.HASH (the commit's
# date in UTC, the number of commits in its history, its short hash).
#
# The file version that the About box shows keeps the form of four numbers: the release and
# a build number, 0 for the release itself and the number of commits between releases.
#
# Included by CMakeLists.txt for the packages' version at configure time, and run as a
# script (cmake -P) at every build, so that a commit made since the last configure still
# gets its own version in tarvex --version. The script writes Version.h only when its
# text changes, so an unchanged version rebuilds nothing.

# Sets out_var to the whole version and out_var_FILE to the file version.
function(tarvex_full_version release source_dir out_var)
  set(full "${release}")
  set(file_version "${release}.0")
  find_program(TARVEX_GIT git)
  if(TARVEX_GIT AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND "${TARVEX_GIT}" -C "${source_dir}" describe --exact-match --tags
                            --match "v${release}" HEAD
                    RESULT_VARIABLE at_release OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${TARVEX_GIT}" -C "${source_dir}"
                            log -1 --format=%cd --date=format-local:%Y%m%d HEAD
                    RESULT_VARIABLE date_result OUTPUT_VARIABLE date
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${TARVEX_GIT}" -C "${source_dir}" rev-list --count HEAD
                    RESULT_VARIABLE count_result OUTPUT_VARIABLE count
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${TARVEX_GIT}" -C "${source_dir}" rev-parse --short=7 HEAD
                    RESULT_VARIABLE hash_result OUTPUT_VARIABLE hash
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT at_release EQUAL 0 AND date_result EQUAL 0 AND count_result EQUAL 0
       AND hash_result EQUAL 0)
      set(full "${release}+git${date}.${count}.${hash}")
      set(file_version "${release}.${count}")
    endif()
  endif()
  set(${out_var} "${full}" PARENT_SCOPE)
  set(${out_var}_FILE "${file_version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # cmake -DRELEASE=... -DSOURCE_DIR=... -DTEMPLATE=... -DOUTPUT=... [the About box's
  # addresses] -P TarvexVersion.cmake
  tarvex_full_version("${RELEASE}" "${SOURCE_DIR}" TARVEX_FULL_VERSION)
  configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
endif()
