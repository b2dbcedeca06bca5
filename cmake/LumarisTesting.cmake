# lumaris_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [ENV ...]
#                  [SECRET_SERVICE] [AUDIO_BUS] [ARGS ...] [NAME test-name])
# SECRET_SERVICE runs the test inside a private D-Bus session with a real Secret Service.
# AUDIO_BUS runs it with a private D-Bus session, a PulseAudio null sink and
# speech-dispatcher (tests/support/with_audio_bus.sh).
# One QtTest executable per area; every test runs headless with its own temporary home
# (set up by tests/support/test_env.h) and finds fixtures through LUMARIS_TEST_DATA.
function(lumaris_add_test name)
    cmake_parse_arguments(T "SECRET_SERVICE;AUDIO_BUS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    lumaris_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} lumaris_test_support Qt6::Test)
    if(T_AUDIO_BUS)
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with_audio_bus.sh
                                      $<TARGET_FILE:${name}>)
    elseif(T_SECRET_SERVICE)
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with_secret_service.sh
                                      $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=qt.qpa.*=false;${T_ENV}")
endfunction()
