// What the ARC and ZOO extractors share: running one of their decoders on a job, and the walk's
// way of handing each selected entry to the driver.
#pragma once

#include "davArcDecoders.h"
#include "davUnBase.h"

#include <functional>

namespace dav::arczoo {

// Runs decode over the job's data (PackedSize bytes from where the stream stands) into its sink,
// cut at UnpackedSize, and gives the driver's result; faults with their own message are reported
// here.
TDecodeResult RunDecoder(TDecodeJob& job, const std::function<TResult(TInput&, TOutput&)>& decode);

} // namespace dav::arczoo
