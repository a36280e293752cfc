# The layering rule of the core, checked on its sources: a folder of src/core includes
# headers of its own folder and of the folders below it, never of a folder beside it or
# above it, and never a front end's.
#
#   numeric   the LAPACK layer, checked elementary functions, row blocks, row arrays
#   model     what both arithmetics share: the scheme table, directions, bounds, matrices,
#             compensated sums, the factorisation and the special functions
#   classic   the console's arithmetic            } side by side: neither includes
#   precise   the command line's arithmetic       } the other
#   perm      the exact and Monte Carlo permutation tails
#   analysis  the entry point over both arithmetics
#
# Run as `cmake -DCORE_DIR=<src/core> -P check_core_layers.cmake`; it fails with every
# include that breaks the rule.
if(NOT DEFINED CORE_DIR)
  message(FATAL_ERROR "CORE_DIR is not set")
endif()

set(level_numeric 0)
set(level_model 1)
set(level_classic 2)
set(level_precise 2)
set(level_perm 2)
set(level_analysis 3)

get_filename_component(CORE_DIR "${CORE_DIR}" ABSOLUTE)
file(GLOB_RECURSE core_files RELATIVE ${CORE_DIR} ${CORE_DIR}/*.h ${CORE_DIR}/*.cpp)
list(SORT core_files)
if(NOT core_files)
  message(FATAL_ERROR "No sources under ${CORE_DIR}")
endif()
set(broken "")
set(checked 0)
foreach(file IN LISTS core_files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(NOT DEFINED level_${folder})
    list(APPEND broken "${file}: the folder ${folder} has no level")
    continue()
  endif()
  file(STRINGS ${CORE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    math(EXPR checked "${checked} + 1")
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+/" target "${header}")
    string(REGEX REPLACE "/$" "" target "${target}")
    if(target STREQUAL "" OR NOT DEFINED level_${target})
      list(APPEND broken "${file}: includes ${header}, which is not a core folder's header")
    elseif(level_${target} GREATER level_${folder})
      list(APPEND broken "${file}: includes ${header}, of the higher level ${target}")
    elseif(level_${target} EQUAL level_${folder} AND NOT target STREQUAL folder)
      list(APPEND broken "${file}: includes ${header}, of ${target} beside it")
    endif()
  endforeach()
endforeach()

if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "The core's layering is broken:\n  ${text}")
endif()
list(LENGTH core_files files)
message(STATUS "core layering: ${checked} includes of ${files} files keep the rule")
