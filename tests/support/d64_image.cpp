#include "tests/support/d64_image.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace testkit {

namespace {

constexpr int kBamOffset = 4;       // entry of track t at 4 * t
constexpr int kNameOffset = 144;
constexpr int kIdOffset = 162;
// Order in which new directory sectors are laid out on track 18.
constexpr int kDirOrder[kMaxDirSectors] = {1, 4, 7, 10, 13, 16, 2, 5, 8, 11, 14, 17, 3, 6, 9, 12, 15, 18};

std::string Where(BlockAddr block) {
    return std::to_string(block.track) + "/" + std::to_string(block.sector);
}

// Bit of sector s in the 24-bit bitmap of an entry word.
uint32_t SectorBit(int sector) {
    int byte = sector / 8;  // bitmap byte 0 is entry byte 1, the word's bits 16-23
    return uint32_t(1) << (sector % 8) << (8 * (2 - byte));
}

uint32_t ValidBits(int track) {
    uint32_t bits = 0;
    for (int s = 0; s < SectorsOnTrack(track); ++s) bits |= SectorBit(s);
    return bits;
}

uint32_t ReadWord(const std::vector<uint8_t>& image, int track) {
    const uint8_t* p = image.data() + Ts2Offset(kDirTrack, 0) + kBamOffset * track;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

const uint8_t* BlockOf(const std::vector<uint8_t>& image, BlockAddr block) {
    return image.data() + Ts2Offset(block.track, block.sector);
}

bool Valid(BlockAddr block) { return BlockNumber(block.track, block.sector) >= 0; }

// The directory chain from 18/1: the sectors read and what went wrong.
struct DirChain {
    std::vector<BlockAddr> sectors;
    std::vector<std::string> problems;
};

DirChain WalkDirectory(const std::vector<uint8_t>& image) {
    DirChain chain;
    BlockAddr at{kDirTrack, 1};
    std::set<BlockAddr> seen;
    for (;;) {
        if (!Valid(at)) {
            chain.problems.push_back("directory links to " + Where(at) + ", outside the disk");
            break;
        }
        if (at.track != kDirTrack) chain.problems.push_back("directory sector " + Where(at) + " is not on track 18");
        if (!seen.insert(at).second) {
            chain.problems.push_back("directory chain loops back to " + Where(at));
            break;
        }
        if (chain.sectors.size() == size_t(kMaxDirSectors)) {
            chain.problems.push_back("directory chain longer than 18 sectors");
            break;
        }
        chain.sectors.push_back(at);
        const uint8_t* sector = BlockOf(image, at);
        if (sector[0] == 0) break;
        at = {sector[0], sector[1]};
    }
    return chain;
}

// A file chain: its blocks and what went wrong following it.
struct FileChain {
    std::vector<BlockAddr> blocks;
    std::string problem;
};

FileChain WalkFile(const std::vector<uint8_t>& image, BlockAddr first) {
    FileChain chain;
    std::set<BlockAddr> seen;
    BlockAddr at = first;
    for (;;) {
        if (!Valid(at)) {
            chain.problem = "block " + Where(at) + " outside the disk";
            return chain;
        }
        if (!seen.insert(at).second) {
            chain.problem = "chain loops back to " + Where(at);
            return chain;
        }
        chain.blocks.push_back(at);
        const uint8_t* block = BlockOf(image, at);
        if (block[0] == 0) {
            if (block[1] == 0) chain.problem = "last block " + Where(at) + " has byte 1 = 0";
            return chain;
        }
        at = {block[0], block[1]};
    }
}

std::vector<uint8_t> ChainBytes(const std::vector<uint8_t>& image, const FileChain& chain) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < chain.blocks.size(); ++i) {
        const uint8_t* block = BlockOf(image, chain.blocks[i]);
        int bytes = i + 1 < chain.blocks.size() ? kDataPerBlock : block[1] - 1;
        data.insert(data.end(), block + 2, block + 2 + bytes);
    }
    return data;
}

void RequireImage(const std::vector<uint8_t>& image) {
    if (image.size() != kImageSize) throw std::runtime_error("image is not 174848 bytes");
}

}  // namespace

int SectorsOnTrack(int track) {
    if (track >= 1 && track <= 17) return 21;
    if (track >= 18 && track <= 24) return 19;
    if (track >= 25 && track <= 30) return 18;
    if (track >= 31 && track <= 35) return 17;
    return 0;
}

int BlockNumber(int track, int sector) {
    if (sector < 0 || sector >= SectorsOnTrack(track)) return -1;
    int block = 0;
    for (int t = 1; t < track; ++t) block += SectorsOnTrack(t);
    return block + sector;
}

size_t Ts2Offset(int track, int sector) {
    int block = BlockNumber(track, sector);
    if (block < 0) throw std::out_of_range("no block " + Where({track, sector}));
    return size_t(block) * kBlockSize;
}

std::vector<uint8_t> ToPetscii(const std::string& name, size_t width) {
    std::vector<uint8_t> field(width, kFill);
    for (size_t i = 0; i < name.size() && i < width; ++i) {
        uint8_t c = static_cast<uint8_t>(name[i]);
        if (c >= 'a' && c <= 'z') c = c - 'a' + 0x41;
        else if (c >= 'A' && c <= 'Z') c = c - 'A' + 0x61;
        field[i] = c;
    }
    return field;
}

std::string FromPetscii(const uint8_t* field, size_t width) {
    std::string name;
    for (size_t i = 0; i < width && field[i] != kFill; ++i) {
        uint8_t c = field[i];
        if (c >= 0x41 && c <= 0x5A) c = c - 0x41 + 'a';
        else if (c >= 0x61 && c <= 0x7A) c = c - 0x61 + 'A';
        name.push_back(static_cast<char>(c));
    }
    return name;
}

std::vector<uint8_t> BlankImage(const std::string& name, const std::string& id) {
    std::vector<uint8_t> image(kImageSize, 0);
    uint8_t* bam = image.data() + Ts2Offset(kDirTrack, 0);
    bam[0] = kDirTrack;
    bam[1] = 1;
    bam[2] = 'A';
    for (int t = 1; t <= kTracks; ++t) {
        uint32_t bits = ValidBits(t);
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
    dir[1] = 0xFF;
    return image;
}

// ---- ImageBuilder ------------------------------------------------------------

ImageBuilder::ImageBuilder(std::vector<uint8_t> image) : image_(std::move(image)) {
    RequireImage(image_);
    ReadChain();
}

void ImageBuilder::ReadChain() {
    DirChain chain = WalkDirectory(image_);
    if (!chain.problems.empty()) throw std::runtime_error("builder needs a sound directory: " + chain.problems[0]);
    dirsectors_ = chain.sectors;
    entries_ = 0;
    for (int i = 0; i < int(dirsectors_.size()) * kEntriesPerSector; ++i) {
        if (Entry(i)[2] != 0) entries_ = i + 1;
    }
}

uint8_t* ImageBuilder::Block(int track, int sector) { return image_.data() + Ts2Offset(track, sector); }

uint8_t* ImageBuilder::Entry(int index) {
    if (index < 0 || index >= int(dirsectors_.size()) * kEntriesPerSector)
        throw std::out_of_range("directory does not reach entry " + std::to_string(index));
    BlockAddr sector = dirsectors_[index / kEntriesPerSector];
    return Block(sector.track, sector.sector) + kEntrySize * (index % kEntriesPerSector);
}

uint32_t ImageBuilder::BamEntry(int track) const { return ReadWord(image_, track); }

void ImageBuilder::SetBamEntry(int track, uint32_t entry) {
    uint8_t* p = Block(kDirTrack, 0) + kBamOffset * track;
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(entry >> (24 - 8 * i));
}

bool ImageBuilder::IsFree(int track, int sector) const { return BamEntry(track) & SectorBit(sector); }

void ImageBuilder::MarkUsed(int track, int sector) {
    if (IsFree(track, sector)) SetBamEntry(track, (BamEntry(track) & ~SectorBit(sector)) - 0x1000000);
}

void ImageBuilder::MarkFree(int track, int sector) {
    if (!IsFree(track, sector)) SetBamEntry(track, (BamEntry(track) | SectorBit(sector)) + 0x1000000);
}

void ImageBuilder::GrowDirectory() {
    if (dirsectors_.size() == size_t(kMaxDirSectors)) throw std::runtime_error("directory full");
    for (int sector : kDirOrder) {
        BlockAddr candidate{kDirTrack, sector};
        if (!IsFree(kDirTrack, sector) ||
            std::find(dirsectors_.begin(), dirsectors_.end(), candidate) != dirsectors_.end())
            continue;
        MarkUsed(kDirTrack, sector);
        uint8_t* last = Block(dirsectors_.back().track, dirsectors_.back().sector);
        last[0] = kDirTrack;
        last[1] = uint8_t(sector);
        uint8_t* added = Block(kDirTrack, sector);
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
    size_t from = index % kEntriesPerSector == 0 ? 2 : 0;
    std::copy(raw.begin() + from, raw.end(), entry + from);
    if (entry[2] != 0) entries_ = std::max(entries_, index + 1);
}

BlockAddr ImageBuilder::TakeBlock() {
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
    if (entries_ >= kMaxDirSectors * kEntriesPerSector) throw std::runtime_error("directory full");
    size_t count = std::max<size_t>(1, (data.size() + kDataPerBlock - 1) / kDataPerBlock);
    std::vector<BlockAddr> chain;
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
            block[1] = uint8_t(bytes + 1);
        }
    }
    std::vector<uint8_t> entry(kEntrySize, 0);
    entry[2] = type;
    entry[3] = uint8_t(chain[0].track);
    entry[4] = uint8_t(chain[0].sector);
    std::vector<uint8_t> petname = ToPetscii(name, 16);
    std::copy(petname.begin(), petname.end(), entry.begin() + 5);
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
    DirChain chain = WalkDirectory(image);
    for (size_t k = 0; k < chain.sectors.size(); ++k) {
        const uint8_t* sector = BlockOf(image, chain.sectors[k]);
        for (int e = 0; e < kEntriesPerSector; ++e) {
            const uint8_t* raw = sector + kEntrySize * e;
            DirEntryInfo info;
            info.index = int(k) * kEntriesPerSector + e;
            info.type = raw[2];
            info.first = {raw[3], raw[4]};
            info.name = FromPetscii(raw + 5, 16);
            info.blocks = raw[30] | raw[31] << 8;
            info.live = (raw[2] & 7) != 0 && raw[5] != kFill;
            entries.push_back(info);
        }
    }
    return entries;
}

std::vector<uint8_t> ReadChain(const std::vector<uint8_t>& image, BlockAddr first) {
    RequireImage(image);
    FileChain chain = WalkFile(image, first);
    if (!chain.problem.empty()) throw std::runtime_error("chain from " + Where(first) + ": " + chain.problem);
    return ChainBytes(image, chain);
}

std::vector<uint8_t> ReadFile(const std::vector<uint8_t>& image, const std::string& name) {
    for (const DirEntryInfo& entry : ListDirectory(image)) {
        if (entry.live && entry.name == name) return ReadChain(image, entry.first);
    }
    throw std::runtime_error("no file \"" + name + "\" on the image");
}

CheckReport CheckImageReport(const std::vector<uint8_t>& image) {
    CheckReport report;
    if (image.size() != kImageSize) {
        report.problems.push_back("image is " + std::to_string(image.size()) + " bytes, not 174848");
        return report;
    }
    auto problem = [&](const std::string& text) { report.problems.push_back(text); };

    // Who owns each block: the BAM, the directory, or a file entry.
    std::vector<std::string> owner(kBlocks);
    owner[BlockNumber(kDirTrack, 0)] = "the BAM";

    DirChain dir = WalkDirectory(image);
    for (const std::string& text : dir.problems) problem(text);
    for (BlockAddr sector : dir.sectors) {
        int block = BlockNumber(sector.track, sector.sector);
        if (!owner[block].empty()) problem("directory sector " + Where(sector) + " is also " + owner[block]);
        else owner[block] = "a directory sector";
    }

    for (const DirEntryInfo& entry : ListDirectory(image)) {
        if (!entry.live) continue;
        std::string label = "entry " + std::to_string(entry.index) + " \"" + entry.name + "\"";
        FileChain chain = WalkFile(image, entry.first);
        if (!chain.problem.empty()) problem(label + ": " + chain.problem);
        for (BlockAddr block : chain.blocks) {
            int number = BlockNumber(block.track, block.sector);
            if (!owner[number].empty()) problem(label + ": block " + Where(block) + " is also in " + owner[number]);
            else owner[number] = label;
        }
        if (chain.problem.empty() && int(chain.blocks.size()) != entry.blocks)
            problem(label + ": block count " + std::to_string(entry.blocks) + " but the chain has " +
                    std::to_string(chain.blocks.size()) + " blocks");
    }

    for (int t = 1; t <= kTracks; ++t) {
        uint32_t word = ReadWord(image, t);
        uint32_t bits = word & 0xFFFFFF;
        if (bits & ~ValidBits(t)) problem("track " + std::to_string(t) + ": bits set for sectors it does not have");
        int count = int(word >> 24);
        int set = std::popcount(bits & ValidBits(t));
        if (count != set)
            problem("track " + std::to_string(t) + ": free count " + std::to_string(count) + " but " +
                    std::to_string(set) + " free bits");
        for (int s = 0; s < SectorsOnTrack(t); ++s) {
            const std::string& who = owner[BlockNumber(t, s)];
            bool free = bits & SectorBit(s);
            if (free && !who.empty()) problem("block " + Where({t, s}) + " of " + who + " is marked free");
            if (!free && who.empty()) ++report.unowned;
        }
    }
    return report;
}

std::vector<std::string> CheckImage(const std::vector<uint8_t>& image) { return CheckImageReport(image).problems; }

}  // namespace testkit
