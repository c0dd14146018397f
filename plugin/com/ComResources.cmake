# The COM side of npCorvaneTessline.dll: the type library, the resource
# script that embeds it with the registry scripts, the string table and the
# manifest, and the COM identity.
#
# Included from plugin/CMakeLists.txt; sets
#   CORVANE_COM_SOURCES   sources to add to the DLL (the .rc and the identity)
#   CORVANE_COM_TLB       the type library
#   CORVANE_COM_DIR       this folder (the registry scripts live here)

set(CORVANE_COM_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CORVANE_COM_BINARY_DIR ${CMAKE_BINARY_DIR}/plugin/com)
set(CORVANE_COM_TLB ${CORVANE_COM_BINARY_DIR}/CorvaneTessline.tlb)
file(MAKE_DIRECTORY ${CORVANE_COM_BINARY_DIR})

# The type library is written by a program of this build through the
# system's own type-library writer, run under Wine in the build's prefix.
add_executable(corvane_typelib_writer ${CORVANE_COM_DIR}/TypeLibWriter.cpp)
target_include_directories(corvane_typelib_writer PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(corvane_typelib_writer PRIVATE ole32 oleaut32 uuid)
target_link_options(corvane_typelib_writer PRIVATE -municode)

add_custom_command(
  OUTPUT ${CORVANE_COM_TLB}
  COMMAND ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:corvane_typelib_writer> CorvaneTessline.tlb
  WORKING_DIRECTORY ${CORVANE_COM_BINARY_DIR}
  DEPENDS corvane_typelib_writer
  COMMENT "Writing the type library CorvaneTessline.tlb"
  VERBATIM)
add_custom_target(corvane_com_tlb DEPENDS ${CORVANE_COM_TLB})

configure_file(${CORVANE_COM_DIR}/CorvaneTesslineCom.rc.in ${CORVANE_COM_BINARY_DIR}/CorvaneTesslineCom.rc @ONLY)
set_source_files_properties(${CORVANE_COM_BINARY_DIR}/CorvaneTesslineCom.rc PROPERTIES
  OBJECT_DEPENDS "${CORVANE_COM_TLB};${CORVANE_COM_DIR}/AppId.rgs;${CORVANE_COM_DIR}/Control.rgs;${CORVANE_COM_DIR}/CorvaneTessline.manifest")

set(CORVANE_COM_SOURCES
  ${CORVANE_COM_BINARY_DIR}/CorvaneTesslineCom.rc
  ${CORVANE_COM_DIR}/ComIdentity.cpp)
