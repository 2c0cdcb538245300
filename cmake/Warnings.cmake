# Warnings are errors for our own code (every target of this project is ours;
# third-party headers come in as SYSTEM). CMAKE_COMPILE_WARNING_AS_ERROR makes
# them errors for every target declared from here on; a packager building with
# another compiler configures with --compile-no-warning-as-error (or
# -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF) and keeps the warnings as warnings.
if(NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()

function(launcher_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wformat=2)
  # g++ 12 at -O3 reports overlapping copies inside libstdc++'s std::string
  # wherever it inlines "text" + std::string (GCC bug 105329): a false positive
  # that rewriting each such line only postpones. Off for that compiler alone.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# Declares one of our static libraries from the sources of its folder.
function(launcher_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  launcher_warnings(${name})
endfunction()
