// The ACE decoder: method 1 (ACE 1.0: LZ77 with Huffman codes, dictionaries of 1 KiB to 4 MiB)
// and method 2 (ACE 2.0: the same LZ77 with blocks of other modes between: delta, x86 calls and
// jumps, sound, pictures). One decoder serves a whole run, so that solid entries find the
// dictionary the entries before them left.
#pragma once

#include "davUnBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace dav::ace {

// Reads up to max bytes of an entry's packed data; 0 at its end.
using TAceRead = std::function<int64_t(uint8_t* buf, int64_t max)>;
// Takes decoded bytes; false stops decoding.
using TAceWrite = std::function<bool(const uint8_t* data, int64_t count)>;

constexpr int kMaxDicBits = 22;

// The code table of one Huffman tree as ACE builds it from code widths: codes[peek of maxWidth
// bits] is the symbol, widths[symbol] its length. Widths of 0 are unused symbols. False when the
// widths do not form a code (over-full, or wider than maxWidth). widths may be changed: a lone
// symbol gets width 1.
bool BuildCodes(int maxWidth, int count, std::vector<uint8_t>& widths, std::vector<uint16_t>& codes);

class TAceDecoder {
  public:
    TAceDecoder();
    ~TAceDecoder();
    // Decodes one entry: method 0 (stored), 1 or 2; params as the header stores them (the low four
    // bits give the dictionary size). solid keeps the dictionary of the entries before.
    TDecodeResult Decode(uint8_t method, uint16_t params, bool solid, int64_t original, const TAceRead& in,
                         const TAceWrite& out);
    // The next entry that is not solid starts afresh anyway; a damaged one forgets the history.
    void Forget();

  private:
    struct TState;
    std::unique_ptr<TState> s_;
};

} // namespace dav::ace
