# SPDX-License-Identifier: Apache-2.0
# The layers hold at link time too. plovex_layer_headers makes an include from a layer a target
# does not link fail to compile; plovex_layer_link_check(TARGET [SOURCES s...]) adds a program,
# built with the tests, that includes every header TARGET exposes and links TARGET alone, all of
# its objects (whole archive): a definition that needs a symbol of a layer above fails that link.
# SOURCES are more of the program (and main() then is theirs): code that calls what the headers
# declare, so that a declaration whose definition lives above TARGET fails the link as well.
function(plovex_layer_link_check target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  get_target_property(roots ${target} PLOVEX_HEADER_ROOTS)
  list(REMOVE_DUPLICATES roots)
  set(includes "")
  foreach(root IN LISTS roots)
    if(EXISTS ${root})
      file(GLOB_RECURSE headers RELATIVE ${root} ${root}/*.h)
      list(SORT headers)
      foreach(header IN LISTS headers)
        string(APPEND includes "#include \"${header}\"\n")
      endforeach()
    endif()
  endforeach()
  set(main "")
  if(NOT arg_SOURCES)
    set(main "int main() { return 0; }\n")
  endif()
  set(generated ${PROJECT_BINARY_DIR}/layer_checks/${target}.cc)
  file(CONFIGURE OUTPUT ${generated} CONTENT
       "// Generated: every header of ${target}, linked against ${target} alone.\n${includes}${main}")
  add_executable(${target}_link_check ${generated} ${arg_SOURCES})
  target_link_libraries(${target}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
  set_target_properties(${target}_link_check PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/layer_checks)
  if(arg_SOURCES)
    add_test(NAME layers.${target} COMMAND ${target}_link_check)
  endif()
endfunction()
