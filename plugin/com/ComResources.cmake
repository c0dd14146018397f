# The COM side of npCorvaneTessline.dll: the type library compiled from the
# IDL with widl, the resource script that embeds it with the registry
# scripts, the string table and the manifest, and the COM identity.
#
# Included from plugin/CMakeLists.txt; sets
#   CORVANE_COM_SOURCES   sources to add to the DLL (the .rc and the identity)
#   CORVANE_COM_TLB       the compiled type library
#   CORVANE_COM_DIR       this folder (the registry scripts live here)

set(CORVANE_COM_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CORVANE_COM_BINARY_DIR ${CMAKE_BINARY_DIR}/plugin/com)
set(CORVANE_COM_TLB ${CORVANE_COM_BINARY_DIR}/CorvaneTessline.tlb)
file(MAKE_DIRECTORY ${CORVANE_COM_BINARY_DIR})

find_program(CORVANE_WIDL NAMES i686-w64-mingw32-widl widl REQUIRED)
set(CORVANE_WIDL_IDL_DIR /usr/include/wine/wine/windows CACHE PATH
    "System IDL files for widl (Debian package libwine-dev)")
set(CORVANE_WIDL_TLB_DIR /usr/lib/i386-linux-gnu/wine/i386-windows CACHE PATH
    "Where widl finds stdole2.tlb (Debian package wine32)")

add_custom_command(
  OUTPUT ${CORVANE_COM_TLB}
  COMMAND ${CORVANE_WIDL} --win32 -t
          -I${CORVANE_WIDL_IDL_DIR} -L${CORVANE_WIDL_TLB_DIR}
          -o ${CORVANE_COM_TLB} ${CORVANE_COM_DIR}/CorvaneTessline.idl
  DEPENDS ${CORVANE_COM_DIR}/CorvaneTessline.idl
  COMMENT "Compiling the type library CorvaneTessline.tlb"
  VERBATIM)
add_custom_target(corvane_com_tlb DEPENDS ${CORVANE_COM_TLB})

configure_file(${CORVANE_COM_DIR}/CorvaneTesslineCom.rc.in ${CORVANE_COM_BINARY_DIR}/CorvaneTesslineCom.rc @ONLY)
set_source_files_properties(${CORVANE_COM_BINARY_DIR}/CorvaneTesslineCom.rc PROPERTIES
  OBJECT_DEPENDS "${CORVANE_COM_TLB};${CORVANE_COM_DIR}/AppId.rgs;${CORVANE_COM_DIR}/Control.rgs;${CORVANE_COM_DIR}/CorvaneTessline.manifest")

set(CORVANE_COM_SOURCES
  ${CORVANE_COM_BINARY_DIR}/CorvaneTesslineCom.rc
  ${CORVANE_COM_DIR}/ComIdentity.cpp)
