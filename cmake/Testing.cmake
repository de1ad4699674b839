# GoogleTest from Debian's sources, built with the cross toolchain, and the
# CTest wiring that runs test programs under Wine.
enable_testing()

set(GTEST_SRC /usr/src/googletest CACHE PATH "googletest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(WINE_PREFIX_DIR ${CMAKE_BINARY_DIR}/wineprefix)
set(WINE_RUN ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_RUN})

# Tests that bind the gateway's fixed ports or send broadcasts run as
# ${MODEMLINK_NETNS} <command...>: in a network namespace of their own, on a
# copy of the prefix as the setup left it (taken before any test changes it);
# where no namespace can be made they are skipped (exit code 77).
set(WINE_NETNS_TEMPLATE ${CMAKE_BINARY_DIR}/wineprefix-netns)
set(MODEMLINK_NETNS ${CMAKE_SOURCE_DIR}/cmake/netns-run.sh ${WINE_NETNS_TEMPLATE})
set(MODEMLINK_NETNS_SKIP 77)

if(MODEMLINK_RUN_TESTS)
    # The stand-ins of system libraries go to the prefix's system folder.
    add_test(NAME wine_prefix_up COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh up ${WINE_PREFIX_DIR}
        --snapshot ${WINE_NETNS_TEMPLATE} $<TARGET_FILE:winusb_sim> $<TARGET_FILE:msports_sim>)
    set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP wine)
    add_test(NAME wine_prefix_down COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh down ${WINE_PREFIX_DIR})
    set_tests_properties(wine_prefix_down PROPERTIES FIXTURES_CLEANUP wine)
endif()

# modemlink_test(<name> SOURCES ... [LIBS ...] [RESOURCE_LOCK ...] [TIMEOUT s] [WINDOWS] [NETNS])
# A GoogleTest program, run under Wine by CTest in the x86_64 build; WINDOWS
# runs it on an X server of its own (xvfb-run), NETNS in a network namespace
# of its own (MODEMLINK_NETNS).
function(modemlink_test name)
    cmake_parse_arguments(T "WINDOWS;NETNS" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} testsupport GTest::gmock GTest::gtest_main project_warnings)
    if(MODEMLINK_RUN_TESTS)
        set(run ${WINE_RUN} $<TARGET_FILE:${name}>)
        if(T_WINDOWS)
            set(run xvfb-run -a ${run})
        endif()
        if(T_NETNS)
            add_test(NAME ${name} COMMAND ${MODEMLINK_NETNS} ${run})
            set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${MODEMLINK_NETNS_SKIP})
        else()
            add_test(NAME ${name} COMMAND ${run})
        endif()
        if(NOT T_TIMEOUT)
            set(T_TIMEOUT 300)
        endif()
        set_tests_properties(${name} PROPERTIES
            FIXTURES_REQUIRED wine
            TIMEOUT ${T_TIMEOUT}
            ENVIRONMENT "WINEPREFIX=${WINE_PREFIX_DIR}")
        if(T_RESOURCE_LOCK)
            set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
        endif()
    endif()
endfunction()

# modemlink_fuzz_test(<name> <fuzz target> <runs>): runs a target of the
# native fuzz tree (MODEMLINK_FUZZ_BUILD) for that many inputs with its own
# corpus (kept between runs), and with driver/fuzz/<fuzz target>.dict as its
# dictionary when there is one.
set(MODEMLINK_FUZZ_BUILD "" CACHE PATH "the native fuzz build tree")
function(modemlink_fuzz_test name target runs)
    if(NOT (MODEMLINK_RUN_TESTS AND MODEMLINK_FUZZ_BUILD))
        return()
    endif()
    set(dir ${CMAKE_BINARY_DIR}/fuzz/${target})
    file(MAKE_DIRECTORY ${dir}/corpus)
    set(dict)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/../fuzz/${target}.dict)
        set(dict -dict=${CMAKE_CURRENT_SOURCE_DIR}/../fuzz/${target}.dict)
    endif()
    add_test(NAME ${name}
        COMMAND ${MODEMLINK_FUZZ_BUILD}/${target} -runs=${runs} -rss_limit_mb=2048
                -print_final_stats=1 ${dict} corpus
        WORKING_DIRECTORY ${dir})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
