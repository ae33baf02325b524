# SPDX-License-Identifier: Apache-2.0
# plovex_add_interfaces(TARGET FILE...): generates C++ from interface files and builds it into
# TARGET. For each FILE (NAME.idl), and for each file it imports (found by reading its
# `import "...";` lines, so imports need not be listed), plovex-idl writes NAME.h and NAME.cc
# into a folder of the build tree that TARGET (and what links it) has on its include path;
# NAME.cc is compiled into TARGET. plovex-idl writes a depfile of the files each run read, so
# that a change to a file regenerates exactly the outputs made from it or from a file that
# imports it, and an output whose content stays is not touched (nor what compiles it). A change
# to an interface file makes CMake read its imports again (a quick configure).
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
  # The files named and every file they import, each once: a walk over the import lines.
  set(pending ${files})
  set(files "")
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST files)
      continue()
    endif()
    list(APPEND files ${file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    if(NOT EXISTS ${file})
      continue()  # plovex-idl says what is missing, at the import that names it
    endif()
    get_filename_component(base ${file} DIRECTORY)
    file(STRINGS ${file} imports REGEX "^[ \t]*import[ \t]+\"[^\"]+\"[ \t]*;")
    foreach(line IN LISTS imports)
      string(REGEX REPLACE "^[ \t]*import[ \t]+\"([^\"]+)\".*" "\\1" named "${line}")
      get_filename_component(imported ${named} ABSOLUTE BASE_DIR ${base})
      list(APPEND pending ${imported})
    endforeach()
  endwhile()
  # A depfile needs CMake 3.20 with generators other than Ninja; without it, each file's outputs
  # depend on every file of the call.
  set(with_depfile FALSE)
  if(CMAKE_GENERATOR MATCHES "Ninja" OR CMAKE_VERSION VERSION_GREATER_EQUAL 3.20)
    set(with_depfile TRUE)
  endif()
  foreach(file IN LISTS files)
    get_filename_component(stem ${file} NAME_WLE)
    if(with_depfile)
      add_custom_command(
        OUTPUT ${folder}/${stem}.h ${folder}/${stem}.cc
        COMMAND ${compiler} --out ${folder} --depfile ${folder}/${stem}.d ${file}
        DEPENDS ${file} ${compiler}
        DEPFILE ${folder}/${stem}.d
        # A byproduct makes Ninja look at the outputs' times again after the run (restat), so
        # that outputs plovex-idl left as they were do not make the run again next time.
        BYPRODUCTS ${folder}/${stem}.d
        COMMENT "plovex-idl ${stem}"
        VERBATIM)
    else()
      add_custom_command(
        OUTPUT ${folder}/${stem}.h ${folder}/${stem}.cc
        COMMAND ${compiler} --out ${folder} ${file}
        DEPENDS ${files} ${compiler}
        COMMENT "plovex-idl ${stem}"
        VERBATIM)
    endif()
    target_sources(${target} PRIVATE ${folder}/${stem}.cc ${folder}/${stem}.h)
  endforeach()
  target_include_directories(${target} PUBLIC ${folder})
endfunction()
