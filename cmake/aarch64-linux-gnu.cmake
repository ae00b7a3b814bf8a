# Cross build for 64-bit ARM Linux on a Debian machine of another architecture, with Debian's cross
# compiler (crossbuild-essential-arm64) and the arm64 development packages installed beside the
# machine's own (multiarch: their files are in /usr/lib/aarch64-linux-gnu). `scripts/setup --arm64`
# installs both.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Qt's code generators (moc, rcc, uic) are the machine's own, from qt6-base-dev-tools; QT_HOST_PATH
# tells Qt's CMake packages where they are. Programs the build runs are the machine's, everything the
# result links is arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Tests and other built programs run through qemu-user when ctest runs them here.
find_program(ORVEK_QEMU_AARCH64 qemu-aarch64-static)
if(ORVEK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEK_QEMU_AARCH64})
endif()

# pkg-config reads the arm64 packages' .pc files only, never the machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

if(NOT DEFINED QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "Where the machine's own Qt tools are installed")
endif()
