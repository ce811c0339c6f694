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
  dav_add_third_party()
  # A program that sets DAV_STATIC_THIRD_PARTY links the static archives, any other the shared
  # libraries; the engine's own objects are the same for both.
  target_link_libraries(${name} PUBLIC Threads::Threads
                        "$<IF:$<BOOL:$<TARGET_PROPERTY:DAV_STATIC_THIRD_PARTY>>,dav_third_party_static,dav_third_party_shared>")
endfunction()

# The engine's third-party libraries, linked and never loaded at run time: RAR data through
# libarchive, cabinets through libmspack, Deflate entries that fit in memory through libdeflate
# (zlib streams the rest), gzip streams (a .tar.gz above all) through ISA-L, the fastest
# streaming inflater here; AES through nettle (libarchive needs it anyway), SHA-1 through OpenSSL.
function(dav_add_third_party)
  if(TARGET dav_third_party_shared)
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DAV_LIBARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
  pkg_check_modules(DAV_LIBMSPACK REQUIRED IMPORTED_TARGET GLOBAL libmspack)
  pkg_check_modules(DAV_LIBDEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
  pkg_check_modules(DAV_LIBISAL REQUIRED IMPORTED_TARGET GLOBAL libisal)
  pkg_check_modules(DAV_NETTLE REQUIRED IMPORTED_TARGET GLOBAL nettle)
  add_library(dav_third_party_shared INTERFACE)
  target_link_libraries(dav_third_party_shared INTERFACE ZLIB::ZLIB BZip2::BZip2 OpenSSL::Crypto LibLZMA::LibLZMA
                        zstd::libzstd_shared PkgConfig::DAV_LIBARCHIVE PkgConfig::DAV_LIBMSPACK
                        PkgConfig::DAV_LIBDEFLATE PkgConfig::DAV_LIBISAL PkgConfig::DAV_NETTLE)

  if(NOT KESTRAFIL_STATIC_THIRD_PARTY)
    return()
  endif()
  # The same libraries and all they need in turn (libarchive's XAR reader brings libxml2, which
  # brings ICU), each as its static archive where the system has one, else shared (ISA-L: Debian
  # ships no archive). Loading and relocating them made most of a short command's time.
  pkg_check_modules(DAV_STATIC REQUIRED libarchive libmspack libdeflate libisal libxml-2.0 libcrypto nettle liblzma
                    libzstd zlib)
  set(libs)
  foreach(lib IN LISTS DAV_STATIC_STATIC_LIBRARIES)
    if(NOT lib MATCHES "^(c|m|dl|pthread|rt)$")
      find_library(DAV_ARCHIVE_${lib} NAMES lib${lib}.a)
      if(DAV_ARCHIVE_${lib})
        set(lib ${DAV_ARCHIVE_${lib}})
      endif()
    endif()
    list(APPEND libs ${lib})
  endforeach()
  add_library(dav_third_party_static INTERFACE)
  target_include_directories(dav_third_party_static INTERFACE ${DAV_STATIC_INCLUDE_DIRS})
  target_link_libraries(dav_third_party_static INTERFACE ${libs})
  # The C++ runtime too: loading and relocating libstdc++ cost a third of what was left.
  target_link_options(dav_third_party_static INTERFACE -static-libstdc++ -static-libgcc -Wl,--as-needed)
endfunction()
