// Tape archives (.t64): a 64-byte header, a directory of 32-byte entries,
// then the files' data. Each file is taken as it would be loaded from
// tape: its start address, then its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct TapeFile {
    int entry = 0;              // its slot in the archive's directory, from 0
    std::string petscii;        // its name, without the padding
    uint8_t kind = 2;           // 0 DEL, 1 SEQ, 2 PRG, 3 USR
    std::vector<uint8_t> data;  // the start address (low byte first), then the data
    std::string note;           // "" or what the archive had wrong that was mended
};

struct TapeArchive {
    std::vector<TapeFile> files;  // in directory order
    std::string note;             // "" or what the header had wrong
};

// The largest archive read: a directory of 65535 entries and every file
// the largest a tape can hold would be much larger, but no archive whose
// files fit on a disk comes near.
constexpr size_t kMaxTapeArchive = 4u << 20;

// Whether a host file is a tape archive: its name ends in ".t64" (in any
// case) and its header starts "C64" but is no PC64 file's.
bool IsTapeArchive(const std::string& hostName, const std::vector<uint8_t>& data);
bool HasTapeArchiveName(const std::string& hostName);

// Reads the archive whole, or says why it cannot be read ("" when it
// can). Nothing of an archive with an error is taken.
std::string ReadTapeArchive(const std::vector<uint8_t>& data, TapeArchive* archive);

}  // namespace cli
