# Fails when a file of the core (src/catalogue, src/download, src/install)
# reaches a front end through its #include lines: a wizard header, a console
# piece (src/console), the wizard's loader, or the toolkit; or when a file of
# the shared vocabulary (src/common) reaches the core or a front end. Quoted
# includes are followed through src/, so a core file that reaches a front end
# through a shared common/ header is caught too.
#
#   cmake -DSOURCE_ROOT=<folder holding catalogue/ download/ install/ common/ ...> -P CoreIncludes.cmake
#   cmake -DSELF_TEST_FOLDER=<empty scratch folder> -P CoreIncludes.cmake
#
# The second form builds a small tree of planted includes and checks that
# exactly the planted offenders are reported.

cmake_minimum_required(VERSION 3.24)

set(CORE_FOLDERS catalogue download install)
set(FRONT_END_HEADERS app/WizardLoader.h)

# The targets of the #include lines of one file, quoted ones as written and
# angle ones as <name>; lines commented out are no includes.
function(read_includes file out)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
    set(targets "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
            list(APPEND targets "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
            list(APPEND targets "<${CMAKE_MATCH_1}>")
        endif()
    endforeach()
    set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# Whether target lies above the layer of a file in folder: a front end for
# everyone, and the core too for the shared vocabulary.
function(is_above folder target out)
    set(above FALSE)
    if(target MATCHES "^(wizard|console)/" OR target MATCHES "^<(gtk|gdk)[-/]")
        set(above TRUE)
    elseif(target IN_LIST FRONT_END_HEADERS)
        set(above TRUE)
    elseif(folder STREQUAL "common" AND target MATCHES "^(catalogue|download|install)/")
        set(above TRUE)
    endif()
    set(${out} ${above} PARENT_SCOPE)
endfunction()

# The first file above its layer that file reaches ("" for none), as
# "a.h -> b.h -> above".
function(front_end_reached root file out)
    string(REGEX REPLACE "/.*" "" folder "${file}")
    set(queue "${file}")
    set(seen "${file}")
    set(via_${file} "")
    while(queue)
        list(POP_FRONT queue current)
        read_includes("${root}/${current}" targets)
        foreach(target IN LISTS targets)
            is_above("${folder}" "${target}" front)
            if(front)
                set(${out} "${via_${current}}${target}" PARENT_SCOPE)
                return()
            endif()
            if(NOT target MATCHES "^<" AND EXISTS "${root}/${target}" AND NOT target IN_LIST seen)
                list(APPEND seen "${target}")
                list(APPEND queue "${target}")
                set(via_${target} "${via_${current}}${target} -> ")
            endif()
        endforeach()
    endwhile()
    set(${out} "" PARENT_SCOPE)
endfunction()

# "core file: chain" for every core file that reaches a front end.
function(core_offenders root out)
    set(offenders "")
    foreach(folder IN LISTS CORE_FOLDERS ITEMS common)
        file(GLOB files RELATIVE "${root}" "${root}/${folder}/*.h" "${root}/${folder}/*.cpp" "${root}/${folder}/*.c")
        list(SORT files)
        foreach(file IN LISTS files)
            front_end_reached("${root}" "${file}" chain)
            if(chain)
                list(APPEND offenders "${file}: ${chain}")
            endif()
        endforeach()
    endforeach()
    set(${out} "${offenders}" PARENT_SCOPE)
endfunction()

function(plant root file)
    file(WRITE "${root}/${file}" "${ARGN}")
endfunction()

# Each planted core file says in its name whether it must be reported.
function(self_test root)
    file(REMOVE_RECURSE "${root}")
    plant("${root}" common/RunOutput.h "#include <glib.h>\n")
    plant("${root}" common/BadReachesTheCore.cpp "#include \"common/RunOutput.h\"\n#include \"install/gtk.h\"\n")
    plant("${root}" common/BadVocabulary.h "#include \"console/RunReport.h\"\n")
    plant("${root}" console/RunReport.h "#include <string>\n")
    plant("${root}" download/BadWizardHeader.cpp "#include \"wizard/DownloadPage.h\"\n")
    plant("${root}" install/BadToolkit.cpp "#include <glib.h>\n#include <gtk/gtk.h>\n")
    plant("${root}" install/BadDrawingKit.h "#include <gdk/gdk.h>\n")
    plant("${root}" catalogue/BadConsole.cpp "#include \"console/ConsoleOutput.h\"\n")
    plant("${root}" catalogue/BadLicensePrompt.cpp "#include \"console/LicensePrompt.h\"\n")
    plant("${root}" download/BadLoader.cpp "#include \"app/WizardLoader.h\"\n")
    plant("${root}" download/BadSpacedDirective.cpp "  #  include   \"wizard/Dialogs.h\"\n")
    plant("${root}" install/BadThroughVocabulary.cpp "#include \"common/BadVocabulary.h\"\n")
    plant("${root}" download/BadThroughCore.cpp "#include \"download/GoodOwnHeader.h\"\n#include \"install/BadToolkit.cpp\"\n")
    plant("${root}" download/GoodOwnHeader.h "#include \"common/RunOutput.h\"\n#include \"download/GoodOwnHeader.h\"\n")
    plant("${root}" download/GoodCommentedOut.cpp "// #include \"wizard/Dialogs.h\"\n#include <atomic>\n")
    plant("${root}" install/GoodLibraries.cpp "#include <gio/gio.h>\n#include <archive.h>\n#include \"OrvexConfig.h\"\n")
    plant("${root}" install/GoodGtkNamedFile.cpp "#include \"install/gtk.h\"\n")
    plant("${root}" install/gtk.h "\n")
    plant("${root}" wizard/Anything.cpp "#include <gtk/gtk.h>\n")

    core_offenders("${root}" offenders)
    set(reported "")
    foreach(offender IN LISTS offenders)
        string(REGEX REPLACE ":.*" "" file "${offender}")
        list(APPEND reported "${file}")
    endforeach()
    file(GLOB_RECURSE planted RELATIVE "${root}" "${root}/catalogue/Bad*" "${root}/download/Bad*" "${root}/install/Bad*"
         "${root}/common/Bad*")
    list(SORT planted)
    list(SORT reported)
    if(NOT reported STREQUAL planted)
        message(FATAL_ERROR "expected to report:\n  ${planted}\nreported:\n  ${offenders}")
    endif()
    list(FIND offenders "install/BadThroughVocabulary.cpp: common/BadVocabulary.h -> console/RunReport.h" through)
    if(through EQUAL -1)
        message(FATAL_ERROR "the chain through a shared header is not named:\n  ${offenders}")
    endif()
    file(REMOVE_RECURSE "${root}")
endfunction()

if(SELF_TEST_FOLDER)
    self_test("${SELF_TEST_FOLDER}")
elseif(SOURCE_ROOT)
    core_offenders("${SOURCE_ROOT}" offenders)
    if(offenders)
        list(JOIN offenders "\n  " lines)
        message(FATAL_ERROR "files that include a layer above their own:\n  ${lines}")
    endif()
else()
    message(FATAL_ERROR "give SOURCE_ROOT or SELF_TEST_FOLDER")
endif()
