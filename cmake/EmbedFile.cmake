# Compiles a file's bytes into the program.
#
#   launcher_embed_file(TARGET <library> FILE <path> SYMBOL <name> [NAMESPACE <ns>])
#
# Adds to <library> a generated source defining
#   extern const unsigned char <name>[];   // the bytes, plus one NUL after them
#   extern const std::size_t <name>Size;   // the byte count, NUL not counted
# inside namespace <ns> (default: launcher::embedded). Declare them where used.
# The source is regenerated whenever the file changes.
set(LAUNCHER_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFileScript.cmake)

function(launcher_embed_file)
  cmake_parse_arguments(ARG "" "TARGET;FILE;SYMBOL;NAMESPACE" "" ${ARGN})
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE launcher::embedded)
  endif()
  get_filename_component(input ${ARG_FILE} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${ARG_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${ARG_SYMBOL}
            -DNAMESPACE=${ARG_NAMESPACE} -P ${LAUNCHER_EMBED_SCRIPT}
    DEPENDS ${input} ${LAUNCHER_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${output})
endfunction()
