// What the processor offers, probed on first use. Asking the compiler's runtime instead would
// run its probe in every process at start-up, and a CPUID instruction is an exit to the
// hypervisor on virtual machines: short commands such as a listing paid for it each time.
#pragma once

namespace dav {

// Carry-less multiply with SSE4.1 (the folding CRC-32).
bool CpuHasClmul();
// AVX-512 F, BW and VBMI, with the system saving the wide registers (the PPMd symbol sums).
bool CpuHasAvx512Vbmi();

} // namespace dav
