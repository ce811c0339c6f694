// Writes a ZIP of shrunk and imploded entries with the tests' encoder, for the bench (no tool here
// writes either method).
//   legacy_zip_maker OUT.zip METHOD NAME FILE [METHOD NAME FILE ...]
// METHOD: shrink, implode4, implode8, implode4t or implode8t (t: with the literal tree).
#include "LegacyZipEncoder.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::cerr << "usage: legacy_zip_maker OUT.zip METHOD NAME FILE [METHOD NAME FILE ...]\n";
        return 2;
    }
    std::vector<testutil::ZipEntrySpec> entries;
    for (int i = 2; i + 2 < argc; i += 3) {
        const std::string method = argv[i], name = argv[i + 1];
        std::ifstream in(argv[i + 2], std::ios::binary);
        if (!in) {
            std::cerr << "legacy_zip_maker: cannot read " << argv[i + 2] << "\n";
            return 1;
        }
        const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (data.size() > 0xFFFFFFFFu) {
            std::cerr << "legacy_zip_maker: " << argv[i + 2] << " is too large for a ZIP without ZIP64\n";
            return 1;
        }
        if (method == "shrink") {
            entries.push_back(legacyzip::ShrunkEntry(name, data));
        } else if (method.rfind("implode", 0) == 0 && method.size() >= 8 &&
                   (method[7] == '4' || method[7] == '8') &&
                   (method.size() == 8 || (method.size() == 9 && method[8] == 't'))) {
            entries.push_back(legacyzip::ImplodedEntry(name, data, method[7] == '8', method.size() == 9));
        } else {
            std::cerr << "legacy_zip_maker: unknown method " << method << "\n";
            return 2;
        }
    }
    const std::vector<uint8_t> zip = testutil::BuildZip(entries);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
    out.close();
    if (!out) {
        std::cerr << "legacy_zip_maker: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
