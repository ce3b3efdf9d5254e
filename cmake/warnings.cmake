# Every target of the project is built with the same warnings; CI makes them errors.
add_compile_options(-Wall -Wextra -Wpedantic)
if(KAVLO_WERROR)
  add_compile_options(-Werror)
endif()
# A unity build compiles several sources as one, so a class of one source
# that uses a type of its anonymous namespace (a test's fixture, say) looks
# to GCC like one declared in a header: the warning says nothing there.
macro(kavlo_unity_build_warnings)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endmacro()
if(CMAKE_UNITY_BUILD)
  kavlo_unity_build_warnings()
endif()
