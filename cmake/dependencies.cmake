# System libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# Benchmarks that drive loopback test harnesses link GoogleTest too.
if(VANTLE_BUILD_TESTS OR VANTLE_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(VANTLE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Protocol Buffers (libp2p key, envelope and protocol messages) and libsecp256k1.
find_package(Protobuf REQUIRED)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)

# libsodium: the XSalsa20 stream cipher of private-network protection.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# vantle_protobuf(<out_var> PROTOS <file.proto> ...): runs protoc at build time and
# puts the generated sources in <out_var>. Generated files land under
# ${CMAKE_BINARY_DIR}/generated with the .proto's repository path, so a module
# includes "p2pstack/core/crypto/pb/crypto.pb.h" and a .proto imports
# "p2pstack/core/crypto/pb/crypto.proto". Generated code is compiled without warnings.
function(vantle_protobuf out_var)
  cmake_parse_arguments(P "" "" "PROTOS" ${ARGN})
  set(_gen_root ${CMAKE_BINARY_DIR}/generated)
  set(_srcs "")
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(_abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
    string(REGEX REPLACE "\\.proto$" "" _stem ${_rel})
    set(_cc ${_gen_root}/${_stem}.pb.cc)
    set(_h ${_gen_root}/${_stem}.pb.h)
    add_custom_command(
      OUTPUT ${_cc} ${_h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen_root}
      COMMAND protobuf::protoc --cpp_out=${_gen_root} -I ${CMAKE_SOURCE_DIR} ${_abs}
      DEPENDS ${_abs} protobuf::protoc
      COMMENT "protoc ${_rel}"
      VERBATIM)
    set_source_files_properties(${_cc} ${_h} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
    list(APPEND _srcs ${_cc} ${_h})
  endforeach()
  set(${out_var} ${_srcs} PARENT_SCOPE)
endfunction()

# c-ares: the platform DNS resolver (A, AAAA and TXT queries with chosen servers and a time
# limit), through which the controller's and multiaddresses' names are resolved.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

# prometheus-cpp: the process-wide metrics registry (QUIC and libp2p metrics).
find_package(prometheus-cpp CONFIG REQUIRED)

# The Fuzz build has no tests, but fuzzers that drive loopback test harnesses (which
# report through GoogleTest) link it.
if(VANTLE_FUZZ)
  find_package(GTest REQUIRED)
endif()

# zstd: compression of QUIC trace files.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# The control plane's user-space TCP/IP stack (a shared library with fixed options).
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
# xxHash: the 64-bit hash of the data plane's flow keys.
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
