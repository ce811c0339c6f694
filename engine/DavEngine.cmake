# The engine's sources and include folders, declared once: davengine and the fuzz build's
# instrumented davengine_fuzz are made by the same function, so they cannot drift apart. New units
# under these folders join both at the next build (CONFIGURE_DEPENDS); a new library the engine
# needs is linked here too.
function(dav_add_engine_library name)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${dir}/core/*.cpp
       ${dir}/listing/*.cpp
       ${dir}/extract/*.cpp
       ${dir}/compress/*.cpp
       ${dir}/tools/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${dir} ${dir}/core ${dir}/listing ${dir}/extract)
  target_link_libraries(${name} PUBLIC ZLIB::ZLIB BZip2::BZip2 OpenSSL::Crypto Threads::Threads LibLZMA::LibLZMA
                        zstd::libzstd_shared)
  # RAR data through libarchive, cabinets through libmspack: linked, never loaded at run time.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DAV_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
  pkg_check_modules(DAV_LIBMSPACK REQUIRED IMPORTED_TARGET libmspack)
  # Deflate entries that fit in memory decode in one call through libdeflate; zlib streams the rest.
  pkg_check_modules(DAV_LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  # gzip streams (a .tar.gz above all) inflate through ISA-L, the fastest streaming inflater here.
  pkg_check_modules(DAV_LIBISAL REQUIRED IMPORTED_TARGET libisal)
  target_link_libraries(${name} PUBLIC PkgConfig::DAV_LIBARCHIVE PkgConfig::DAV_LIBMSPACK PkgConfig::DAV_LIBDEFLATE
                        PkgConfig::DAV_LIBISAL)
endfunction()
