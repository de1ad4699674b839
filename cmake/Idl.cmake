# IDL compilation with the target's widl, and type libraries embedded as
# TYPELIB resources.
#
# target_idl(<target> <file.idl> [TYPELIB] [RESOURCE_ID n])
#   Runs widl on <file.idl> and adds to <target>: the header <name>.h (its
#   folder is added to the include path), the identifiers <name>_i.c and, with
#   TYPELIB, the type library <name>.tlb as resource TYPELIB <n> (default 1).
set(WIDL ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-widl)
set(WIDL_INCLUDE /usr/include/wine/wine/windows CACHE PATH "standard IDL files (libwine-dev)")
# stdole2.tlb for importlib; Wine ships it in its 64-bit folder only, and widl
# reads it for either target.
set(WIDL_TLB_PATHS "")
foreach(dir /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/i386-linux-gnu/wine/i386-windows)
    if(EXISTS ${dir}/stdole2.tlb)
        list(APPEND WIDL_TLB_PATHS ${dir})
    endif()
endforeach()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(WIDL_ARCH --win32)
else()
    set(WIDL_ARCH --win64)
endif()

function(target_idl target idl)
    cmake_parse_arguments(I "TYPELIB" "RESOURCE_ID" "" ${ARGN})
    get_filename_component(idl ${idl} ABSOLUTE)
    get_filename_component(name ${idl} NAME_WE)
    get_filename_component(idl_dir ${idl} DIRECTORY)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_idl)
    file(MAKE_DIRECTORY ${out})
    set(flags ${WIDL_ARCH} -I${WIDL_INCLUDE} -I${idl_dir})
    foreach(dir IN LISTS WIDL_TLB_PATHS)
        list(APPEND flags -L${dir})
    endforeach()
    add_custom_command(OUTPUT ${out}/${name}.h ${out}/${name}_i.c
        COMMAND ${WIDL} ${flags} -h -o ${out}/${name}.h ${idl}
        COMMAND ${WIDL} ${flags} -u -o ${out}/${name}_i.c ${idl}
        DEPENDS ${idl}
        COMMENT "widl ${name}.idl")
    target_sources(${target} PRIVATE ${out}/${name}.h ${out}/${name}_i.c)
    target_include_directories(${target} PUBLIC ${out})
    if(I_TYPELIB)
        if(NOT I_RESOURCE_ID)
            set(I_RESOURCE_ID 1)
        endif()
        add_custom_command(OUTPUT ${out}/${name}.tlb
            COMMAND ${WIDL} ${flags} -t -o ${out}/${name}.tlb ${idl}
            DEPENDS ${idl}
            COMMENT "widl ${name}.idl -> ${name}.tlb")
        set(rc ${out}/${name}_tlb.rc)
        file(WRITE ${rc}.tmp "${I_RESOURCE_ID} TYPELIB \"${out}/${name}.tlb\"\n")
        file(COPY_FILE ${rc}.tmp ${rc} ONLY_IF_DIFFERENT)
        set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${out}/${name}.tlb)
        target_sources(${target} PRIVATE ${rc} ${out}/${name}.tlb)
    endif()
endfunction()

# com_server_def(<out.def> <dll name>)
#   Writes the module-definition file of an in-process COM server with the
#   four COM entry points, undecorated on both targets.
function(com_server_def out dll)
    set(text "LIBRARY ${dll}\nEXPORTS\n")
    foreach(entry DllCanUnloadNow:0 DllGetClassObject:12 DllRegisterServer:0 DllUnregisterServer:0)
        string(REPLACE ":" ";" e ${entry})
        list(GET e 0 name)
        list(GET e 1 bytes)
        if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
            string(APPEND text "    ${name}=${name}@${bytes} PRIVATE\n")
        else()
            string(APPEND text "    ${name} PRIVATE\n")
        endif()
    endforeach()
    file(WRITE ${out}.tmp "${text}")
    file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
endfunction()
