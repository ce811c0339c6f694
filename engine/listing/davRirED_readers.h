// The format readers the listing component knows; each lives in its own davRirED_<format>.cpp.
#pragma once

#include "davRirED.h"

namespace dav {

// Each factory returns a new reader owned by the caller through the unique_ptr. The ZIP reader
// keeps its walk flags, entry count and furthest local offset in fields that are set only when the
// object is built, so a fresh reader starts with none of that state.
std::unique_ptr<TListingReader> MakeZipListingReader();
std::unique_ptr<TListingReader> MakeLhaListingReader();
std::unique_ptr<TListingReader> MakeArjListingReader();
std::unique_ptr<TListingReader> MakeArcListingReader();
std::unique_ptr<TListingReader> MakeZooListingReader();
std::unique_ptr<TListingReader> MakeBhListingReader();
std::unique_ptr<TListingReader> MakeHaListingReader();
std::unique_ptr<TListingReader> MakeGZipListingReader();
std::unique_ptr<TListingReader> MakeBZip2ListingReader();
// The TAR reader reads the archive file forward from the archive offset. ListTarMembers takes any
// TListingTarSource, so a source over other data can also have its TAR members listed.
std::unique_ptr<TListingReader> MakeTarListingReader();
std::unique_ptr<TListingReader> MakeMailListingReader();
std::unique_ptr<TListingReader> MakeRarListingReader();
std::unique_ptr<TListingReader> MakeCabListingReader();
std::unique_ptr<TListingReader> MakeAceListingReader();
std::unique_ptr<TListingReader> MakeMsGzListingReader();
std::unique_ptr<TListingReader> MakeLibArchiveListingReader();

} // namespace dav
