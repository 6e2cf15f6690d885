# Every outside library the tree links, found once here and exposed as imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)

# Document parsers: ZIP packages, XML without DTD expansion, HTML, Markdown (GitHub
# extensions), and ICU's converters for legacy text encodings.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

# V8 lives inside Node's shared library, unpacked privately by scripts/install-deps.
set(NOLVA_LIBNODE_ROOT "${CMAKE_SOURCE_DIR}/third_party/libnode/root" CACHE PATH "Unpacked libnode")
find_library(NOLVA_LIBNODE NAMES node libnode.so.108
  PATHS "${NOLVA_LIBNODE_ROOT}/usr/lib/x86_64-linux-gnu" NO_DEFAULT_PATH)
if(NOT NOLVA_LIBNODE)
  message(FATAL_ERROR "libnode not found under ${NOLVA_LIBNODE_ROOT}; run scripts/install-deps")
endif()
add_library(nolva_v8 INTERFACE)
target_include_directories(nolva_v8 SYSTEM INTERFACE "${NOLVA_LIBNODE_ROOT}/usr/include/node")
target_link_libraries(nolva_v8 INTERFACE "${NOLVA_LIBNODE}")
target_link_options(nolva_v8 INTERFACE "LINKER:-rpath,${NOLVA_LIBNODE_ROOT}/usr/lib/x86_64-linux-gnu")

# The graph runtime of the local embeddings: its C interface's header, unpacked privately by
# scripts/install-deps with the library itself, which the program loads at run time (dlopen).
set(NOLVA_ONNXRUNTIME_ROOT "${CMAKE_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "Unpacked ONNX Runtime")
if(NOT EXISTS "${NOLVA_ONNXRUNTIME_ROOT}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "onnxruntime_c_api.h not found under ${NOLVA_ONNXRUNTIME_ROOT}; run scripts/install-deps")
endif()
set(NOLVA_ONNXRUNTIME_LIBRARY "${NOLVA_ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1.22.0")
add_library(nolva_onnxruntime_headers INTERFACE)
target_include_directories(nolva_onnxruntime_headers SYSTEM INTERFACE "${NOLVA_ONNXRUNTIME_ROOT}/include")

# Desktop shell: GTK 3, WebKit2GTK 4.1, the tray indicator and X11 (tray host check).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(AYATANA_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
