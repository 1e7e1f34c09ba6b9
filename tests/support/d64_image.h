// Test kit for 1541 disk images, written from the on-disk format alone so
// that tests can check the handler against an independent reading of it.
//
// Names: the kit converts only what test names need. DOS letters swap case
// (a-z <-> PETSCII 0x41-0x5A, A-Z <-> 0x61-0x7A); every other character is
// stored as its own code. Use letters, digits, space, '.', '-' and '+' in
// test names; anything else is stored as the same code on both sides.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/checker/d64_check.h"

namespace testkit {

// The geometry and layout constants are the checker's.
using d64check::BlockAddr;
using d64check::kBlocks;
using d64check::kBlockSize;
using d64check::kDataPerBlock;
using d64check::kDirTrack;
using d64check::kEntriesPerSector;
using d64check::kEntrySize;
using d64check::kFill;
using d64check::kImageSize;
using d64check::kMaxDirSectors;
using d64check::kTracks;

// Sectors of a track: 21, 19, 18, 17 by zone; 0 outside 1..35.
int SectorsOnTrack(int track);
// Block number 0..682, or -1 outside the geometry.
int BlockNumber(int track, int sector);
// Byte offset of a block in the image; throws std::out_of_range outside the
// geometry.
size_t Ts2Offset(int track, int sector);

// DOS name -> PETSCII field of width bytes, padded with 0xA0 (cut at width).
std::vector<uint8_t> ToPetscii(const std::string& name, size_t width = 16);
// PETSCII field -> DOS name, up to the first 0xA0 or width bytes.
std::string FromPetscii(const uint8_t* field, size_t width = 16);

// A freshly formatted disk: BAM with 664 free blocks outside track 18 and
// sectors 0 and 1 of track 18 used, the given name and ID, DOS type "2A";
// one empty directory sector at 18/1 (0x00 0xFF, then zeros).
std::vector<uint8_t> BlankImage(const std::string& name = "test", const std::string& id = "yy");

// Builds disk contents over an image. Every change goes straight into the
// image bytes; image() gives them back. The image given must be 174,848
// bytes with a sound directory chain (else std::runtime_error): build first,
// then damage through Block(), Entry() or SetBamEntry().
class ImageBuilder {
public:
    explicit ImageBuilder(std::vector<uint8_t> image = BlankImage());

    std::vector<uint8_t>& image() { return image_; }
    const std::vector<uint8_t>& image() const { return image_; }

    // Store a file: takes the first free blocks outside track 18 (tracks 1-17,
    // then 19-35, sectors in increasing order), marks them used, writes the
    // chain (an empty file is one block 0x00 0x01) and appends a directory
    // entry with the block count. Returns the chain in order. Throws
    // std::runtime_error when the disk or the directory is full.
    std::vector<BlockAddr> AddFile(const std::string& name, const std::vector<uint8_t>& data,
                                   uint8_t type = 0x82);
    std::vector<BlockAddr> AddFile(const std::string& name, const std::string& text,
                                   uint8_t type = 0x82);

    // Write the 32 bytes of entry index (0..143), growing the directory chain
    // on track 18 as needed. Bytes 0-1 of the first entry of a sector are the
    // sector's link and are kept; patch them through Block() if a test needs to.
    void SetEntry(int index, const std::vector<uint8_t>& raw);
    // A closed PRG file as another tool may have left it: its chain on the
    // given blocks (linked in order, each full of pattern bytes, marked
    // used) and its entry at index. Returns the file's bytes.
    std::vector<uint8_t> PlaceFile(int index, const std::string& name, const std::vector<BlockAddr>& blocks,
                                   uint8_t seed = 0);
    // The 32 bytes of entry index; the directory must already reach it.
    uint8_t* Entry(int index);
    // Entries up to and including the last one with a non-zero type byte.
    int EntryCount() const { return entries_; }
    // The directory sectors in chain order.
    const std::vector<BlockAddr>& DirSectors() const { return dirsectors_; }

    // The 256 bytes of a block; throws std::out_of_range outside the geometry.
    uint8_t* Block(int track, int sector);

    // BAM entry of a track as the big-endian word: free count in the top
    // byte, bitmap below it (bit set = free).
    uint32_t BamEntry(int track) const;
    void SetBamEntry(int track, uint32_t entry);
    bool IsFree(int track, int sector) const;
    // Clear / set a sector's bit and keep the free count in step.
    void MarkUsed(int track, int sector);
    void MarkFree(int track, int sector);

private:
    void ReadChain();
    void GrowDirectory();
    BlockAddr TakeBlock();

    std::vector<uint8_t> image_;
    std::vector<BlockAddr> dirsectors_;
    int entries_ = 0;
};

struct CheckReport {
    // Everything that makes the image inconsistent, one line each.
    std::vector<std::string> problems;
    // Blocks marked used in the BAM that no file, directory sector or the BAM
    // itself owns: lost space, not an inconsistency.
    int unowned = 0;
    bool ok() const { return problems.empty(); }
};

// Checks: the directory chain from 18/1 (on track 18, at most 18 sectors, no
// loop); every live entry's chain (inside the geometry, no loop, no block in
// two chains or in the directory, a valid last-block byte 1, a block count
// equal to the chain length); every chain block and directory sector marked
// used; each free count equal to its bits; no bits for missing sectors.
CheckReport CheckImageReport(const std::vector<uint8_t>& image);
// The problems alone; empty = consistent.
std::vector<std::string> CheckImage(const std::vector<uint8_t>& image);

// A directory slot as the kit reads it.
struct DirEntryInfo {
    int index = 0;
    uint8_t type = 0;
    BlockAddr first;
    std::string name;       // through FromPetscii
    int blocks = 0;         // the entry's count
    bool live = false;      // type & 7 != 0 and a name that does not start with 0xA0
};
// Every slot of the directory chain (at most 18 sectors), trailing empty
// slots included.
std::vector<DirEntryInfo> ListDirectory(const std::vector<uint8_t>& image);

// The bytes of the live file of that name; throws std::runtime_error when
// there is none or its chain is broken.
std::vector<uint8_t> ReadFile(const std::vector<uint8_t>& image, const std::string& name);
// The bytes of the chain starting at a block.
std::vector<uint8_t> ReadChain(const std::vector<uint8_t>& image, BlockAddr first);

}  // namespace testkit
