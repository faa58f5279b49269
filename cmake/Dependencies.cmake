# Every dependency comes from a Debian 12 package (scripts/install-deps.sh).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# wxWidgets: the console parts (base, xml) without GTK for libraries and
# console programs; the full set for the desktop interface.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base xml)
add_library(qx_wxbase INTERFACE)
target_include_directories(qx_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
# Console code sees wxAppConsole as the application class, as wx-config's
# base flags say; the desktop targets add the GUI on top.
target_compile_definitions(qx_wxbase INTERFACE ${wxWidgets_DEFINITIONS} wxUSE_GUI=0)
target_compile_options(qx_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(qx_wxbase INTERFACE ${wxWidgets_LIBRARIES})
unset(wxWidgets_LIBRARIES)
unset(wxWidgets_INCLUDE_DIRS)

# The desktop interface and the executable: the GUI libraries with the full
# GUI flags. Code built against qx_wxbase links into them unchanged.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base xrc html xml)
add_library(qx_wxgui INTERFACE)
target_include_directories(qx_wxgui SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(qx_wxgui INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(qx_wxgui INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(qx_wxgui INTERFACE ${wxWidgets_LIBRARIES})
unset(wxWidgets_LIBRARIES)
unset(wxWidgets_INCLUDE_DIRS)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
# dns_sd.h: on Linux, Avahi's compatibility library.
pkg_check_modules(DNSSD REQUIRED IMPORTED_TARGET avahi-compat-libdns_sd)
find_package(tinyxml2 CONFIG REQUIRED)
# Sleep and wake notifications from logind over the system bus.
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)

# Mbed TLS 2.28 ships neither a CMake config nor a .pc file.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(qx_mbedtls INTERFACE)
target_include_directories(qx_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(qx_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

if(QX_BUILD_TESTS AND NOT QX_FUZZ)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()
