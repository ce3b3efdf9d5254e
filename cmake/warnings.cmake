# Every target of the project is built with the same warnings; CI makes them errors.
add_compile_options(-Wall -Wextra -Wpedantic)
if(KAVLO_WERROR)
  add_compile_options(-Werror)
endif()
