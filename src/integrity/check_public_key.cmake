# Checks that a file is a PEM RSA public key the launcher's verifier can use
# (at most 2048 bits), and stops the configuration with a clear message when it
# is not. Also runs as a script, for the tests:
#   cmake -DKEY_FILE=FILE -P check_public_key.cmake
function(launcher_check_public_key key_file)
  if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
    message(FATAL_ERROR "LAUNCHER_PUBLIC_KEY_FILE: no such file: ${key_file}")
  endif()
  file(READ "${key_file}" key_text)
  if(NOT key_text MATCHES "-----BEGIN PUBLIC KEY-----" OR NOT key_text MATCHES "-----END PUBLIC KEY-----")
    message(FATAL_ERROR "LAUNCHER_PUBLIC_KEY_FILE is not a PEM public key (no \"BEGIN PUBLIC KEY\" "
                        "block): ${key_file}. Make one with: patch-publish keygen DIR")
  endif()
  find_program(LAUNCHER_OPENSSL_COMMAND openssl)
  if(LAUNCHER_OPENSSL_COMMAND)
    execute_process(COMMAND ${LAUNCHER_OPENSSL_COMMAND} rsa -pubin -in "${key_file}" -noout -text
                    RESULT_VARIABLE key_result OUTPUT_VARIABLE key_details ERROR_VARIABLE key_errors)
    string(REGEX MATCH "Public-Key: \\(([0-9]+) bit\\)" key_bits_match "${key_details}")
    set(key_bits "${CMAKE_MATCH_1}")
    if(NOT key_result EQUAL 0 OR NOT key_bits)
      message(FATAL_ERROR "LAUNCHER_PUBLIC_KEY_FILE is not a readable PEM RSA public key: "
                          "${key_file}\n${key_errors}")
    endif()
    if(key_bits GREATER 2048)
      message(FATAL_ERROR "LAUNCHER_PUBLIC_KEY_FILE holds a ${key_bits}-bit key; the launcher "
                          "verifies RSA keys of at most 2048 bits: ${key_file}")
    endif()
  endif()
  if(key_file MATCHES "test-only")
    message(STATUS "Launcher public key: TEST-ONLY key ${key_file} (never use it for a release)")
  else()
    message(STATUS "Launcher public key: ${key_file}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KEY_FILE)
  launcher_check_public_key("${KEY_FILE}")
endif()
