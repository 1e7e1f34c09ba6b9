// Consistency checker for 1541 disk images, written from the on-disk
// format alone: it never asks the handler how it reads a disk, so tests and
// the tool can hold the handler's results against an independent reading.
//
// Every walk here stops at the first block it has seen before, so none
// visits more blocks than the disk has.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace d64check {

constexpr int kTracks = 35;
constexpr int kBlocks = 683;
constexpr int kBlockSize = 256;
constexpr size_t kImageSize = size_t(kBlocks) * kBlockSize;  // 174,848
constexpr int kDataPerBlock = 254;
constexpr int kDirTrack = 18;
constexpr int kMaxDirSectors = 18;
constexpr int kEntrySize = 32;
constexpr int kEntriesPerSector = 8;
constexpr uint8_t kFill = 0xA0;

struct BlockAddr {
    int track = 0;
    int sector = 0;
    auto operator<=>(const BlockAddr&) const = default;
};
std::string Where(BlockAddr block);  // "18/1"
inline std::ostream& operator<<(std::ostream& out, BlockAddr block) { return out << Where(block); }

// Sectors of a track: 21, 19, 18, 17 by zone; 0 outside 1..35.
int SectorsOnTrack(int track);
// Block number 0..682, or -1 outside the geometry.
int BlockNumber(int track, int sector);
inline bool Valid(BlockAddr block) { return BlockNumber(block.track, block.sector) >= 0; }

// A PETSCII name field as text, up to the first 0xA0 or width bytes:
// letters swap case (0x41-0x5A <-> a-z, 0x61-0x7A <-> A-Z), every other
// byte stands for itself. Enough to name files in messages.
std::string NameText(const uint8_t* field, size_t width = 16);

// The BAM entry of a track as its big-endian word (free count on top).
uint32_t BamWord(const uint8_t* image, int track);
// Bit of a sector in the low 24 bits of that word; the bits a track has.
uint32_t SectorBit(int sector);
uint32_t ValidBits(int track);

// The directory chain from 18/1, as far as it can be followed: on the disk,
// no sector twice, at most 18 sectors. What stopped it or looks wrong
// (a sector off track 18) goes into problems.
struct DirChain {
    std::vector<BlockAddr> sectors;
    std::vector<std::string> problems;
};
DirChain WalkDirectory(const uint8_t* image);

// A file chain from its first block: the blocks followed, and "" or what
// broke it (a block outside the disk, a loop, a last block with byte 1 = 0).
struct FileChain {
    std::vector<BlockAddr> blocks;
    std::string problem;
};
FileChain WalkFile(const uint8_t* image, BlockAddr first);
// The data bytes of a chain that walked without a problem.
std::vector<uint8_t> ChainBytes(const uint8_t* image, const FileChain& chain);

// One slot of the directory.
struct Entry {
    int index = 0;
    uint8_t type = 0;
    BlockAddr first;
    const uint8_t* name = nullptr;  // the 16-byte PETSCII field in the image
    int blocks = 0;                 // the entry's count (bytes 30-31, little-endian)
    bool live = false;              // a file: type & 7 != 0, name not starting with 0xA0
};
// Every slot of the sectors the directory walk reached.
std::vector<Entry> Entries(const uint8_t* image, const DirChain& chain);

struct Report {
    // Everything that makes the image inconsistent (or, in the safe mode,
    // unsafe), one line each.
    std::vector<std::string> problems;
    // Blocks marked used in the BAM that no file, directory sector or the
    // BAM itself owns: lost space, not an inconsistency.
    int unowned = 0;
    // In the safe mode: what the mode lets pass but a repair would mend,
    // one line each (a block count that lags its chain, an exact duplicate
    // of an entry). Empty in the consistent mode, which counts them as
    // problems.
    std::vector<std::string> repairable;
    bool ok() const { return problems.empty(); }
};

// How strictly Check holds an image.
enum class Mode {
    // Everything listed at Check.
    kConsistent,
    // What an interrupted writer may leave and a later writer can build on
    // without harm: a block count that differs from its chain (the entry is
    // written a moment after the blocks) and an entry that exactly repeats
    // an earlier one (same type, name and first block: an interrupted
    // compaction) pass, the repeat's chain counted once. Every block a live
    // chain reaches must still be marked used and belong to one file only,
    // and the BAM and directory sectors must be marked used; the other
    // checks stay as they are. Lost blocks are counted, as always.
    kSafe,
};

// The directory chain (on track 18, at most 18 sectors, no loop); every
// live entry's chain (inside the disk, no loop, no block in two chains or in
// the directory, a last-block byte 1 other than 0, a block count equal to
// the chain's length); every chain block, directory sector and the BAM block
// marked used; each free count equal to its bits; no bits for sectors a
// track does not have. An image of another size is one problem.
Report Check(const std::vector<uint8_t>& image, Mode mode = Mode::kConsistent);

}  // namespace d64check
