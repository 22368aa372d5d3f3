# The library applications link, `vyke::vyke`: one static archive, libvyke.a, holding the objects
# of every module built from src/ (vyke_module records them), with the public headers of include/
# and the dependencies ISA-L, utf8proc and Threads.
#
# Why one archive: the modules are the build's layering (each has its own tests and uses only the
# ones below it), not something an application should have to know. Installing them all would
# make every application link a dozen archives, and a pkg-config user list them in dependency
# order by hand. The objects are compiled once, for the modules; the archive only collects them,
# so in-tree programs and installed applications link exactly the same code.
include(GNUInstallDirs)

#
# The target is vyke_lib (file libvyke.a, exported as vyke::vyke); the plain name `vyke` is the
# in-tree aggregate below.
add_library(vyke_lib STATIC)
add_library(vyke::vyke ALIAS vyke_lib)
set_target_properties(vyke_lib PROPERTIES OUTPUT_NAME vyke EXPORT_NAME vyke LINKER_LANGUAGE CXX)
get_property(vyke_library_modules GLOBAL PROPERTY VYKE_LIBRARY_MODULES)
foreach(m ${vyke_library_modules})
  target_sources(vyke_lib PRIVATE $<TARGET_OBJECTS:${m}>)
endforeach()
target_compile_features(vyke_lib PUBLIC cxx_std_20)
# Only include/: the engine's own headers under src/ are not part of the interface.
target_include_directories(vyke_lib PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                       $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# No public header includes these; the archive's objects need them at link time.
target_link_libraries(vyke_lib PRIVATE PkgConfig::ISAL PkgConfig::UTF8PROC Threads::Threads)

# In-tree programs (the tool, the integrity program, benchmarks, whole-system tests) link the same
# archive, and in addition see the engine's headers (src/) and share the project's compile and
# sanitizer settings.
add_library(vyke INTERFACE)
target_link_libraries(vyke INTERFACE vyke_lib vyke_options)

# Every public header compiles alone, twice in a row, with only include/ on the include path and
# without compiler extensions: what an application sees. A public header that includes one from
# src/, forgets an include it needs, or lacks its include guard fails this target.
if(VYKE_BUILD_TESTS)
  file(GLOB_RECURSE vyke_public_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include
       ${PROJECT_SOURCE_DIR}/include/*.h)
  set(vyke_header_checks "")
  foreach(h ${vyke_public_headers})
    string(MAKE_C_IDENTIFIER ${h} id)
    set(f ${PROJECT_BINARY_DIR}/header_check/${id}.cc)
    file(CONFIGURE OUTPUT ${f} CONTENT "#include \"${h}\"\n#include \"${h}\"\n" @ONLY)
    list(APPEND vyke_header_checks ${f})
  endforeach()
  add_library(vyke_header_check OBJECT ${vyke_header_checks})
  target_include_directories(vyke_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_features(vyke_header_check PRIVATE cxx_std_20)
  set_target_properties(vyke_header_check PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(vyke_header_check PRIVATE -Wall -Wextra -Wno-unused-parameter)
endif()
