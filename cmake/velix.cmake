# Shared build rules: warnings, sanitizers and the object-library pattern every
# deliverable follows (objects first, then the shared library made from them).

set(VELIX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Warnings stop the builds of scripts/test and of CI's run of scripts/run;
# anyone else's build, on a compiler that warns of more, still completes.
if(VELIX_WERROR)
  list(APPEND VELIX_WARNINGS -Werror)
endif()
# g++ 12 at -O2 and above reports overlapping copies inside std::string's own
# assignments that cannot overlap (its bug 105651); the release build of the
# benchmarks would otherwise stop there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELIX_WARNINGS -Wno-restrict)
endif()

# Source file names that reach text (throw places, traces) are relative to the
# source tree, never this machine's build paths. The compiler may be handed the
# absolute path or, through ccache's base folder, one relative to the build
# folder that Ninja runs it in; both are mapped. Debug information keeps full
# paths, so that symbol lookups still find the sources.
file(RELATIVE_PATH VELIX_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" VELIX_SOURCE_FROM_BUILD "${VELIX_SOURCE_FROM_BUILD}")
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(VELIX_SOURCE_FROM_BUILD)
  add_compile_options(-fmacro-prefix-map=${VELIX_SOURCE_FROM_BUILD}/=)
endif()

if(VELIX_LINE_TABLES)
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# The stack walker finds a code address's compilation unit through the
# address ranges table, which g++ writes of its own accord and clang only when
# asked (libdw 0.188 looks nowhere else).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-gdwarf-aranges)
endif()

# lld links the large sanitised test programs several times faster than
# ld.bfd; it comes with clang, which the fuzz build needs anyway.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VELIX_HAVE_LLD)
if(VELIX_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(VELIX_SANITIZER_FLAGS)
if(VELIX_FUZZ)
  # Everything is instrumented for libFuzzer's coverage; only the fuzz
  # programs link the fuzzer itself.
  list(APPEND VELIX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link)
elseif(VELIX_SANITIZE)
  list(APPEND VELIX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VELIX_TSAN)
  list(APPEND VELIX_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(VELIX_SANITIZER_FLAGS)
  add_compile_options(${VELIX_SANITIZER_FLAGS})
  add_link_options(${VELIX_SANITIZER_FLAGS})
endif()

# clang's sanitised test build holds the fuzz programs too: its libraries
# carry libFuzzer's edge coverage (the test programs need none), so CI fuzzes
# the very build it tests instead of compiling every library once more. Only
# edges: CI fuzzes each program for a second past its seeds, where comparison
# hooks in every library would slow each test far more than they guide. The
# fuzz build proper stays for long runs, optimised and instrumented throughout.
set(VELIX_FUZZ_PROGRAMS OFF)
set(VELIX_FUZZ_COVERAGE)
if(VELIX_FUZZ)
  set(VELIX_FUZZ_PROGRAMS ON)
elseif(VELIX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VELIX_FUZZ_PROGRAMS ON)
  set(VELIX_FUZZ_COVERAGE -fsanitize-coverage=inline-8bit-counters,pc-table)
endif()

# Our own code: warnings are errors. Third-party headers come in as SYSTEM.
function(velix_code target)
  target_compile_options(${target} PRIVATE ${VELIX_WARNINGS})
endfunction()

# velix_unity(TARGET BATCH): the target's files compiled BATCH at a time when
# BATCH is above 1 and the target is not in VELIX_UNITY_EXCLUDE. A library's
# or a test program's files share most of their headers (gtest, fixtures, the
# system's interfaces), so a few compiled together cost little more than one:
# each header is parsed and each template instantiated once per batch. A
# file's own helpers then meet the other files' of its batch, so they are
# named apart or shared through a header, and a file keeps the includes it
# uses itself. Types of an anonymous namespace in a file that is itself
# included are what -Wsubobject-linkage warns of; here that is the unity
# file's doing.
function(velix_unity target batch)
  if(batch GREATER 1 AND NOT target IN_LIST VELIX_UNITY_EXCLUDE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# velix_objects(NAME SOURCES ... [INCLUDE dir] [DEPENDS targets...])
# An object library whose public headers live in INCLUDE.
function(velix_objects name)
  cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;DEPENDS;LIBS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  velix_code(${name})
  velix_unity(${name} ${VELIX_UNITY_LIBS})
  target_compile_options(${name} PRIVATE ${VELIX_FUZZ_COVERAGE})
  if(ARG_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  endif()
  foreach(dep IN LISTS ARG_DEPENDS)
    target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# velix_thread_tests(OUT FILES...): under ThreadSanitizer, of the test files
# (*_test.cpp, *_tests.cpp) only those that start threads of their own or say
# that they test concurrency; support files stay. ThreadSanitizer costs a
# build of its own and a slow run, and what it finds is in code that runs on
# several threads at once, which these tests drive. Elsewhere FILES as given.
set(VELIX_THREAD_TEST_PATTERN "std::thread|std::jthread|std::async|CreateThread|TThread|ThreadPool|[Cc]oncurren|QueueUserAPC|[Mm]any threads|threads")
function(velix_thread_tests out)
  set(kept)
  foreach(file IN LISTS ARGN)
    if(VELIX_TSAN AND file MATCHES "_tests?\\.cpp$")
      file(READ ${file} text)
      # The choice follows the file's text: a change of it configures again.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      if(NOT text MATCHES "${VELIX_THREAD_TEST_PATTERN}")
        continue()
      endif()
    endif()
    list(APPEND kept ${file})
  endforeach()
  # A program none of whose files qualifies is not run under ThreadSanitizer;
  # it keeps its files so that the build rules around it still hold.
  if(NOT kept)
    set(kept ${ARGN})
  endif()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# A test that makes no machine root of its own gets the build's, not the
# default one of the user who runs it ($HOME/.velix), which may hold a real
# installation: an ENVIRONMENT entry for every test of a test program.
set(VELIX_TEST_ROOT_ENVIRONMENT "VELIX_ROOT=${CMAKE_BINARY_DIR}/test-machine-root")

# velix_tests(NAME SOURCES ... LIBS ...): one GoogleTest executable, each test
# registered with CTest. Tests run from a fresh temporary folder.
function(velix_tests name)
  if(NOT VELIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  velix_thread_tests(ARG_SOURCES ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  velix_code(${name})
  velix_unity(${name} ${VELIX_UNITY_TESTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name}
                       ENVIRONMENT "${VELIX_TEST_ROOT_ENVIRONMENT}" ${ARG_PROPERTIES})
endfunction()

# velix_library(NAME [STATIC] [LIBS libs...]): the deliverable of the current
# folder: its src/*.cpp as objects, a library made from them (shared unless
# STATIC) with include/ as its public headers, and its tests/*.cpp as one test
# program. A folder without sources yet makes nothing.
function(velix_library name)
  cmake_parse_arguments(ARG "STATIC" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    return()
  endif()
  velix_objects(${name}_obj SOURCES ${srcs} INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include LIBS ${ARG_LIBS})
  if(ARG_STATIC)
    add_library(${name} STATIC $<TARGET_OBJECTS:${name}_obj>)
  else()
    add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    velix_tests(${name}_tests SOURCES ${tests} LIBS ${name})
  endif()
  velix_fuzz(${name} ${CMAKE_CURRENT_SOURCE_DIR} LIBS ${name})
endfunction()

# velix_fuzz(PREFIX DIR [LIBS libs...]): in the fuzz build, each DIR/fuzz/*.cpp
# is a libFuzzer target named PREFIX_<file name>, linked with LIBS and seeing
# DIR/src, with its seed corpus in DIR/fuzz/corpus/<file name>/. A target is
# added by dropping a file and its corpus there. The targets of one DIR make
# one program, PREFIX_fuzzers, their files compiled VELIX_UNITY_FUZZ to a
# translation unit (so a file's own helpers are named apart from the other
# files'), each file's entry renamed; bin/PREFIX_<file name> is a link to the
# program, which runs the target of the name it was started under. One
# program per folder instead of one per target saves a link and the
# compilation of the same headers for every target.
set(VELIX_UNITY_FUZZ 32 CACHE STRING "Fuzz files per translation unit of a fuzz program")
function(velix_fuzz prefix dir)
  if(NOT VELIX_FUZZ_PROGRAMS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(program ${prefix}_fuzzers)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${program}.gen)
  set(batch_size ${VELIX_UNITY_FUZZ})
  if(batch_size LESS 1)
    set(batch_size 1)
  endif()
  set(decls "")
  set(table "")
  set(batch "")
  set(in_batch 0)
  set(batches)
  set(names)
  list(LENGTH sources count)
  set(index 0)
  foreach(source IN LISTS sources)
    math(EXPR index "${index} + 1")
    get_filename_component(stem ${source} NAME_WE)
    string(MAKE_C_IDENTIFIER ${stem} id)
    set(target ${prefix}_${stem})
    list(APPEND names ${target})
    # The choice follows the file's text: a change of it configures again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    set(init nullptr)
    if(text MATCHES "LLVMFuzzerInitialize")
      set(init velix_fuzz_init_${id})
      string(APPEND decls "extern \"C\" int ${init}(int*, char***);\n")
    endif()
    string(APPEND decls "extern \"C\" int velix_fuzz_one_${id}(const uint8_t*, size_t);\n")
    string(APPEND table "    {\"${target}\", velix_fuzz_one_${id}, ${init}},\n")
    string(APPEND batch "#define LLVMFuzzerTestOneInput velix_fuzz_one_${id}\n"
                        "#define LLVMFuzzerInitialize velix_fuzz_init_${id}\n"
                        "#include \"${source}\"\n"
                        "#undef LLVMFuzzerTestOneInput\n#undef LLVMFuzzerInitialize\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL batch_size OR index EQUAL count)
      list(LENGTH batches k)
      set(unit ${gen}/fuzzers_${k}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${batch}" @ONLY)
      list(APPEND batches ${unit})
      set(batch "")
      set(in_batch 0)
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${gen}/fuzz_entries.inc
       CONTENT "${decls}\nconst FuzzEntry kFuzzEntries[] = {\n${table}};\n" @ONLY)
  add_executable(${program} ${batches} ${PROJECT_SOURCE_DIR}/testsupport/fuzz/dispatch.cpp)
  velix_code(${program})
  target_compile_options(${program} PRIVATE ${VELIX_FUZZ_COVERAGE})
  target_include_directories(${program} PRIVATE ${dir}/src ${dir}/fuzz ${gen})
  target_link_libraries(${program} PRIVATE ${ARG_LIBS})
  target_link_options(${program} PRIVATE -fsanitize=fuzzer)
  foreach(target stem_source IN ZIP_LISTS names sources)
    get_filename_component(stem ${stem_source} NAME_WE)
    add_custom_command(TARGET ${program} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E create_symlink ${program} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target})
    add_custom_target(${target})
    add_dependencies(${target} ${program})
    set_property(GLOBAL APPEND PROPERTY VELIX_FUZZ_TARGETS "${target}\t${dir}/fuzz/corpus/${stem}")
  endforeach()
endfunction()

# The list of fuzz programs and their seed corpora for scripts/test, and one
# target that builds them all.
function(velix_fuzz_manifest)
  if(NOT VELIX_FUZZ_PROGRAMS)
    return()
  endif()
  get_property(entries GLOBAL PROPERTY VELIX_FUZZ_TARGETS)
  set(text "")
  set(targets)
  foreach(entry IN LISTS entries)
    string(APPEND text "${entry}\n")
    string(REGEX REPLACE "\t.*" "" target "${entry}")
    list(APPEND targets ${target})
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${text}")
  add_custom_target(velix_fuzz_all DEPENDS ${targets})
endfunction()

# One target that builds every benchmark (the programs named *_bench), so that
# a release build with -DVELIX_BENCH=ON need not build the tests' programs.
function(velix_bench_collect dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(benches)
  foreach(t IN LISTS found)
    if(t MATCHES "_bench$")
      list(APPEND benches ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velix_bench_collect(${sub} more)
    list(APPEND benches ${more})
  endforeach()
  set(${out} ${benches} PARENT_SCOPE)
endfunction()

function(velix_bench_manifest)
  if(NOT VELIX_BENCH)
    return()
  endif()
  velix_bench_collect(${PROJECT_SOURCE_DIR} benches)
  add_custom_target(velix_bench_all DEPENDS ${benches})
endfunction()
