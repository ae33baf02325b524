# SPDX-License-Identifier: Apache-2.0
# plovex_add_interfaces(TARGET FILE...): generates C++ from interface files and builds it into
# TARGET. For each FILE (NAME.idl) plovex-idl writes NAME.h and NAME.cc into a folder of the
# build tree that TARGET (and what links it) has on its include path; NAME.cc is compiled into
# TARGET, and both are made again when any of the FILEs changes. List the files that FILE
# imports too, in the same call, so that their headers exist and a change to them is seen.
#
#   find_package(plovex REQUIRED)
#   add_executable(calculator main.cc)
#   plovex_add_interfaces(calculator calculator.idl)
#   target_link_libraries(calculator PRIVATE plovex::plovex)
#
# The same function serves the tree (with the plovex-idl target it builds) and an installed
# plovex (with plovex::plovex-idl, from find_package).
function(plovex_add_interfaces target)
  if(TARGET plovex::plovex-idl)
    set(compiler plovex::plovex-idl)
  elseif(TARGET plovex-idl)
    set(compiler plovex-idl)
  else()
    message(FATAL_ERROR "plovex_add_interfaces: no plovex-idl (find_package(plovex) first)")
  endif()
  if(NOT ARGN)
    message(FATAL_ERROR "plovex_add_interfaces(${target}): no interface files")
  endif()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/plovex_interfaces/${target})
  file(MAKE_DIRECTORY ${folder})
  set(files "")
  foreach(file IN LISTS ARGN)
    get_filename_component(absolute ${file} ABSOLUTE)
    list(APPEND files ${absolute})
  endforeach()
  foreach(file IN LISTS files)
    get_filename_component(stem ${file} NAME_WLE)
    add_custom_command(
      OUTPUT ${folder}/${stem}.h ${folder}/${stem}.cc
      COMMAND ${compiler} --out ${folder} ${file}
      DEPENDS ${files} ${compiler}
      COMMENT "plovex-idl ${stem}"
      VERBATIM)
    target_sources(${target} PRIVATE ${folder}/${stem}.cc ${folder}/${stem}.h)
  endforeach()
  target_include_directories(${target} PUBLIC ${folder})
endfunction()
