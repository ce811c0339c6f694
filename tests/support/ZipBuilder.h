// Builds small ZIP archives byte by byte, for cases no tool writes on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

struct ZipEntrySpec {
    std::string name;
    std::string data; // the entry's bytes as stored
    uint16_t method = 0;
    uint16_t flags = 0;
    uint16_t versionMadeBy = 0x0314;
    uint32_t externalAttr = 0;
    std::string extra; // the same extra field in both headers
    uint16_t dosTime = (12 << 11), dosDate = (44 << 9) | (7 << 5) | 15;
    std::optional<uint32_t> crc;              // default: CRC-32 of data
    std::optional<uint32_t> uncompressedSize; // default: size of data
};

// A stored entry of that name and content, made by a host of madeBy (default Unix).
ZipEntrySpec ZipEntry(const std::string& name, const std::string& data = {}, uint16_t madeBy = 0x0314);

std::vector<uint8_t> BuildZip(const std::vector<ZipEntrySpec>& entries, const std::string& comment = {});

// An extra-field block: id, size, data.
std::string ExtraBlock(uint16_t id, const std::string& data);

} // namespace testutil
