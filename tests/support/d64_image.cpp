/*
 * Builds 1541 disk images in memory for tests and reads files back from them. Geometry, the walks
 * over directory and file chains and the consistency check are passed on to d64check, while
 * blocks, links, BAM entries and directory slots are written here. A builder keeps the image bytes
 * with a list of directory sectors and an entry count, read once on construction and then carried
 * forward by GrowDirectory and SetEntry. Changes made to links or type bytes through raw pointers
 * therefore do not reach that list or count. The readers take a plain image and share no state
 * with a builder.
 */
#include "tests/support/d64_image.h"

#include "tools/checker/d64_check.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>

namespace testkit {

namespace {

// Track 1 starts at byte 4 and track 35 ends at byte 143, so the entries run right up to the disk
// name at 144.
constexpr int kBamOffset = 4;       // entry of track t at 4 * t
constexpr int kNameOffset = 144;
constexpr int kIdOffset = 162;
// Order in which new directory sectors are laid out on track 18.
constexpr int kDirOrder[kMaxDirSectors] = {1, 4, 7, 10, 13, 16, 2, 5, 8, 11, 14, 17, 3, 6, 9, 12, 15, 18};

// The image reading and checking are the checker's; the kit only converts.
using d64check::SectorBit;
using d64check::ValidBits;
using d64check::Where;

uint32_t ReadWord(const std::vector<uint8_t>& image, int track) { return d64check::BamWord(image.data(), track); }

void RequireImage(const std::vector<uint8_t>& image) {
    // Blocks are reached by pointer arithmetic that does not look at the vector's size. The full
    // 683 * 256 bytes are needed to keep block 682, at offset 174592, inside it.
    if (image.size() != kImageSize) throw std::runtime_error("image is not 174848 bytes");
}

}  // namespace

int SectorsOnTrack(int track) { return d64check::SectorsOnTrack(track); }

int BlockNumber(int track, int sector) { return d64check::BlockNumber(track, sector); }

size_t Ts2Offset(int track, int sector) {
    int block = BlockNumber(track, sector);
    // Must come before the multiplication: -1 turned into size_t would give a huge offset.
    if (block < 0) throw std::out_of_range("no block " + Where({track, sector}));
    return size_t(block) * kBlockSize;
}

std::vector<uint8_t> ToPetscii(const std::string& name, size_t width) {
    std::vector<uint8_t> field(width, kFill);
    for (size_t i = 0; i < name.size() && i < width; ++i) {
        uint8_t c = static_cast<uint8_t>(name[i]);
        // The two tests must exclude each other: 'a' becomes 0x41, which is the code of 'A', and a
        // separate second test would turn it into 0x61 again.
        if (c >= 'a' && c <= 'z') c = c - 'a' + 0x41;
        else if (c >= 'A' && c <= 'Z') c = c - 'A' + 0x61;
        field[i] = c;
    }
    return field;
}

std::string FromPetscii(const uint8_t* field, size_t width) { return d64check::NameText(field, width); }

std::vector<uint8_t> BlankImage(const std::string& name, const std::string& id) {
    std::vector<uint8_t> image(kImageSize, 0);
    uint8_t* bam = image.data() + Ts2Offset(kDirTrack, 0);
    bam[0] = kDirTrack;
    bam[1] = 1;
    bam[2] = 'A';
    for (int t = 1; t <= kTracks; ++t) {
        uint32_t bits = ValidBits(t);
        // Cleared before the bits are counted, so that count and bitmap agree: track 18 has 19
        // sectors and starts with 17 free.
        if (t == kDirTrack) bits &= ~(SectorBit(0) | SectorBit(1));
        uint32_t word = uint32_t(std::popcount(bits)) << 24 | bits;
        for (int i = 0; i < 4; ++i) bam[kBamOffset * t + i] = uint8_t(word >> (24 - 8 * i));
    }
    std::vector<uint8_t> petname = ToPetscii(name, 16);
    std::copy(petname.begin(), petname.end(), bam + kNameOffset);
    bam[160] = bam[161] = kFill;
    std::vector<uint8_t> petid = ToPetscii(id, 2);
    std::copy(petid.begin(), petid.end(), bam + kIdOffset);
    bam[164] = kFill;
    bam[165] = '2';
    bam[166] = 'A';
    for (int i = 167; i <= 170; ++i) bam[i] = kFill;
    uint8_t* dir = image.data() + Ts2Offset(kDirTrack, 1);
    // Byte 0, the link track, stays 0 from the zeroed image, which ends the chain here.
    dir[1] = 0xFF;
    return image;
}

// ---- ImageBuilder ------------------------------------------------------------

ImageBuilder::ImageBuilder(std::vector<uint8_t> image) : image_(std::move(image)) {
    // The walk in ReadChain gets a bare pointer, so the size has to be settled first.
    RequireImage(image_);
    ReadChain();
}

void ImageBuilder::ReadChain() {
    d64check::DirChain chain = d64check::WalkDirectory(image_.data());
    if (!chain.problems.empty()) throw std::runtime_error("builder needs a sound directory: " + chain.problems[0]);
    dirsectors_.clear();
    for (d64check::BlockAddr sector : chain.sectors) dirsectors_.push_back({sector.track, sector.sector});
    entries_ = 0;
    // Entry() finds its sector through dirsectors_, so the list must be complete before this loop.
    // The last non-zero type byte decides: with slots 0 and 2 used and 1 deleted, entries_ is 3
    // and AddFile leaves the gap alone.
    for (int i = 0; i < int(dirsectors_.size()) * kEntriesPerSector; ++i) {
        if (Entry(i)[2] != 0) entries_ = i + 1;
    }
}

uint8_t* ImageBuilder::Block(int track, int sector) { return image_.data() + Ts2Offset(track, sector); }

uint8_t* ImageBuilder::Entry(int index) {
    if (index < 0 || index >= int(dirsectors_.size()) * kEntriesPerSector)
        throw std::out_of_range("directory does not reach entry " + std::to_string(index));
    BlockAddr sector = dirsectors_[index / kEntriesPerSector];
    // Index 10 is the third slot of the second directory sector, 64 bytes in. The pointer outlives
    // later builder calls, since none of them resizes image_.
    return Block(sector.track, sector.sector) + kEntrySize * (index % kEntriesPerSector);
}

uint32_t ImageBuilder::BamEntry(int track) const { return ReadWord(image_, track); }

// Stores the word as given, without comparing count and bitmap, which lets a test make them
// disagree.
void ImageBuilder::SetBamEntry(int track, uint32_t entry) {
    uint8_t* p = Block(kDirTrack, 0) + kBamOffset * track;
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(entry >> (24 - 8 * i));
}

bool ImageBuilder::IsFree(int track, int sector) const { return BamEntry(track) & SectorBit(sector); }

void ImageBuilder::MarkUsed(int track, int sector) {
    // The count sits in the top byte, so subtracting 0x1000000 lowers it by one and leaves the
    // bitmap alone. Testing the bit first makes a second call for the same sector do nothing, so
    // the count cannot drift.
    if (IsFree(track, sector)) SetBamEntry(track, (BamEntry(track) & ~SectorBit(sector)) - 0x1000000);
}

void ImageBuilder::MarkFree(int track, int sector) {
    if (!IsFree(track, sector)) SetBamEntry(track, (BamEntry(track) | SectorBit(sector)) + 0x1000000);
}

void ImageBuilder::GrowDirectory() {
    if (dirsectors_.size() == size_t(kMaxDirSectors)) throw std::runtime_error("directory full");
    for (int sector : kDirOrder) {
        BlockAddr candidate{kDirTrack, sector};
        // A directory sector that the BAM shows as free is passed over too, since linking it again
        // would close the chain into a loop. On a blank disk sector 1 is used, so the first growth
        // takes 4.
        if (!IsFree(kDirTrack, sector) ||
            std::find(dirsectors_.begin(), dirsectors_.end(), candidate) != dirsectors_.end())
            continue;
        MarkUsed(kDirTrack, sector);
        uint8_t* last = Block(dirsectors_.back().track, dirsectors_.back().sector);
        last[0] = kDirTrack;
        last[1] = uint8_t(sector);
        uint8_t* added = Block(kDirTrack, sector);
        // Left-over bytes would otherwise be read as entries.
        std::fill(added, added + kBlockSize, 0);
        added[1] = 0xFF;
        dirsectors_.push_back(candidate);
        return;
    }
    throw std::runtime_error("no free sector on track 18 for the directory");
}

void ImageBuilder::SetEntry(int index, const std::vector<uint8_t>& raw) {
    if (raw.size() != size_t(kEntrySize)) throw std::invalid_argument("an entry is 32 bytes");
    if (index < 0 || index >= kMaxDirSectors * kEntriesPerSector) throw std::out_of_range("entry index");
    while (index >= int(dirsectors_.size()) * kEntriesPerSector) GrowDirectory();
    uint8_t* entry = Entry(index);
    // Slots 0, 8, 16 and so on share their first two bytes with the sector's link, which
    // GrowDirectory may just have written.
    size_t from = index % kEntriesPerSector == 0 ? 2 : 0;
    std::copy(raw.begin() + from, raw.end(), entry + from);
    // A zero type does not lower the count: after the last slot is cleared, AddFile still goes on
    // behind it.
    if (entry[2] != 0) entries_ = std::max(entries_, index + 1);
}

BlockAddr ImageBuilder::TakeBlock() {
    // The search starts at track 1 on each call, so a block released by MarkFree is found again.
    for (int t = 1; t <= kTracks; ++t) {
        if (t == kDirTrack) continue;
        for (int s = 0; s < SectorsOnTrack(t); ++s) {
            if (IsFree(t, s)) {
                MarkUsed(t, s);
                return {t, s};
            }
        }
    }
    throw std::runtime_error("disk full");
}

std::vector<BlockAddr> ImageBuilder::AddFile(const std::string& name, const std::vector<uint8_t>& data,
                                             uint8_t type) {
    // Tested before blocks are taken, so that a full directory leaves the BAM as it was.
    if (entries_ >= kMaxDirSectors * kEntriesPerSector) throw std::runtime_error("directory full");
    // Rounds up to 254 data bytes a block: 508 bytes take 2 blocks, 509 take 3, and an empty file
    // still gets one.
    size_t count = std::max<size_t>(1, (data.size() + kDataPerBlock - 1) / kDataPerBlock);
    std::vector<BlockAddr> chain;
    // The whole chain is taken first because a block's link names the one after it.
    for (size_t i = 0; i < count; ++i) chain.push_back(TakeBlock());
    for (size_t i = 0; i < count; ++i) {
        uint8_t* block = Block(chain[i].track, chain[i].sector);
        std::fill(block, block + kBlockSize, 0);
        size_t start = i * kDataPerBlock;
        size_t bytes = std::min<size_t>(kDataPerBlock, data.size() - std::min(start, data.size()));
        std::copy(data.begin() + start, data.begin() + start + bytes, block + 2);
        if (i + 1 < count) {
            block[0] = uint8_t(chain[i + 1].track);
            block[1] = uint8_t(chain[i + 1].sector);
        } else {
            block[0] = 0;
            // In the last block byte 1 is the position of the final data byte: 600 bytes leave 92
            // for the third block, stored at 2 to 93, so it holds 93.
            block[1] = uint8_t(bytes + 1);
        }
    }
    std::vector<uint8_t> entry(kEntrySize, 0);
    entry[2] = type;
    entry[3] = uint8_t(chain[0].track);
    entry[4] = uint8_t(chain[0].sector);
    std::vector<uint8_t> petname = ToPetscii(name, 16);
    std::copy(petname.begin(), petname.end(), entry.begin() + 5);
    // Low byte first: 300 blocks are stored as 44 and 1.
    entry[30] = uint8_t(count & 0xFF);
    entry[31] = uint8_t(count >> 8);
    SetEntry(entries_, entry);
    return chain;
}

std::vector<BlockAddr> ImageBuilder::AddFile(const std::string& name, const std::string& text, uint8_t type) {
    return AddFile(name, std::vector<uint8_t>(text.begin(), text.end()), type);
}

// ---- Reading and checking ------------------------------------------------------

std::vector<DirEntryInfo> ListDirectory(const std::vector<uint8_t>& image) {
    RequireImage(image);
    std::vector<DirEntryInfo> entries;
    // chain.problems is not looked at, so a damaged directory yields the slots that were reached
    // instead of an exception.
    d64check::DirChain chain = d64check::WalkDirectory(image.data());
    for (const d64check::Entry& slot : d64check::Entries(image.data(), chain)) {
        DirEntryInfo info;
        info.index = slot.index;
        info.type = slot.type;
        info.first = {slot.first.track, slot.first.sector};
        info.name = FromPetscii(slot.name, 16);
        info.blocks = slot.blocks;
        info.live = slot.live;
        entries.push_back(info);
    }
    return entries;
}

std::vector<uint8_t> ReadChain(const std::vector<uint8_t>& image, BlockAddr first) {
    RequireImage(image);
    d64check::FileChain chain = d64check::WalkFile(image.data(), first);
    if (!chain.problem.empty()) throw std::runtime_error("chain from " + Where(first) + ": " + chain.problem);
    return d64check::ChainBytes(image.data(), chain);
}

std::vector<uint8_t> ReadFile(const std::vector<uint8_t>& image, const std::string& name) {
    for (const DirEntryInfo& entry : ListDirectory(image)) {
        // With duplicate names the first live slot wins, and deleted slots are passed over.
        if (entry.live && entry.name == name) return ReadChain(image, entry.first);
    }
    throw std::runtime_error("no file \"" + name + "\" on the image");
}

CheckReport CheckImageReport(const std::vector<uint8_t>& image) {
    d64check::Report checked = d64check::Check(image);
    CheckReport report;
    report.problems = checked.problems;
    report.unowned = checked.unowned;
    return report;
}

std::vector<std::string> CheckImage(const std::vector<uint8_t>& image) { return CheckImageReport(image).problems; }

// Needs at least one block, as the entry takes its start from front(). The blocks are used as
// given, even when they already belong to another file.
std::vector<uint8_t> ImageBuilder::PlaceFile(int index, const std::string& name,
                                              const std::vector<BlockAddr>& blocks, uint8_t seed) {
    std::vector<uint8_t> content;
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint8_t* b = Block(blocks[i].track, blocks[i].sector);
        // The block's position i shifts the pattern, so neighbouring blocks differ: with seed 0
        // their first data bytes are 14, 15, 16.
        for (int k = 2; k < kBlockSize; ++k) b[k] = static_cast<uint8_t>(k * 7 + i + seed);
        bool last = i + 1 == blocks.size();
        b[0] = last ? 0 : static_cast<uint8_t>(blocks[i + 1].track);
        b[1] = last ? 0xFF : static_cast<uint8_t>(blocks[i + 1].sector);
        content.insert(content.end(), b + 2, b + kBlockSize);
        MarkUsed(blocks[i].track, blocks[i].sector);
    }
    // Bytes not set below keep kFill, where AddFile leaves zeros.
    std::vector<uint8_t> entry(kEntrySize, kFill);
    entry[0] = entry[1] = 0;
    entry[2] = 0x82;
    entry[3] = static_cast<uint8_t>(blocks.front().track);
    entry[4] = static_cast<uint8_t>(blocks.front().sector);
    entry[30] = static_cast<uint8_t>(blocks.size());
    entry[31] = static_cast<uint8_t>(blocks.size() >> 8);
    std::vector<uint8_t> field = ToPetscii(name);
    std::copy(field.begin(), field.end(), entry.begin() + 5);
    // Raises entries_ to index + 1 when it was lower, so a later AddFile goes behind this slot,
    // not into an earlier gap.
    SetEntry(index, entry);
    return content;
}

}  // namespace testkit
