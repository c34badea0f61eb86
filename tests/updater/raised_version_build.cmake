# Builds the application's programs once more, from a copy of the sources
# whose project() line names another version and that differs in nothing
# else: a release made the usual way, by raising that one line. The copy is
# <OUT>/source and its build <OUT>/build; both are kept, so that a later run
# copies and rebuilds only what changed.
#   cmake -DSOURCE=<tree> -DOUT=<dir> -DVERSION=<x.y.z> -DJOBS=<n>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -P raised_version_build.cmake
# Only what the programs are built from is copied; no tests are built, and
# without optimisation or debugging information it compiles in a fraction
# of the main build's time.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE OUT VERSION JOBS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "raised_version_build.cmake needs -D${var}=...")
  endif()
endforeach()

set(copy "${OUT}/source")
foreach(dir src ui ostrel-tunnel)
  # Files since removed from the sources go from the copy as well.
  file(GLOB_RECURSE copied LIST_DIRECTORIES false RELATIVE "${copy}/${dir}" "${copy}/${dir}/*")
  foreach(rel IN LISTS copied)
    if(NOT EXISTS "${SOURCE}/${dir}/${rel}")
      file(REMOVE "${copy}/${dir}/${rel}")
    endif()
  endforeach()
  # Kept timestamps: what did not change is not built again.
  file(COPY "${SOURCE}/${dir}" DESTINATION "${copy}")
endforeach()

file(READ "${SOURCE}/CMakeLists.txt" top)
set(line_pattern "project\\(kestrav VERSION [0-9]+\\.[0-9]+\\.[0-9]+ ")
string(REGEX MATCHALL "${line_pattern}" lines "${top}")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "CMakeLists.txt holds ${count} project(kestrav VERSION ...) lines, not one")
endif()
string(REGEX REPLACE "${line_pattern}" "project(kestrav VERSION ${VERSION} " top "${top}")
file(WRITE "${OUT}/CMakeLists.txt.new" "${top}")
file(COPY_FILE "${OUT}/CMakeLists.txt.new" "${copy}/CMakeLists.txt" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}/CMakeLists.txt.new")

set(compilers)
if(C_COMPILER)
  list(APPEND compilers "-DCMAKE_C_COMPILER=${C_COMPILER}")
endif()
if(CXX_COMPILER)
  list(APPEND compilers "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${copy}" -B "${OUT}/build" -G Ninja -DKESTRAV_TESTS=OFF
          -DCMAKE_BUILD_TYPE=None ${compilers}
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the copy with version ${VERSION} failed")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${OUT}/build" --target kestrav kestrav-cli -j ${JOBS}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the copy with version ${VERSION} failed")
endif()
