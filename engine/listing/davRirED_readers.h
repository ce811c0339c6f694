// The format readers the listing component knows; each lives in its own davRirED_<format>.cpp.
#pragma once

#include "davRirED.h"

namespace dav {

std::unique_ptr<TListingReader> MakeZipListingReader();
std::unique_ptr<TListingReader> MakeRarListingReader();
std::unique_ptr<TListingReader> MakeCabListingReader();
std::unique_ptr<TListingReader> MakeAceListingReader();
std::unique_ptr<TListingReader> MakeMsGzListingReader();

} // namespace dav
