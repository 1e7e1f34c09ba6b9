// The image fuzzer: damaged track 18 and chain links, mounted and read.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "format/format.h"
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/link_input.h"
#include "host/disk_device.h"
#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace fuzzing {

namespace {

using d64check::BlockAddr;

constexpr int kBamBlock = 357;
// A file is never longer than the disk's data bytes.
constexpr size_t kMostFileBytes = 683 * 254;
constexpr size_t kMostListingBytes = 4380;

struct Seed {
    std::vector<uint8_t> image;
    std::vector<BlockAddr> chainBlocks;  // every file's blocks, file by file
};

std::vector<uint8_t> Bytes(size_t length, unsigned seed) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(i * 31 + seed * 7 + (i >> 8));
    return data;
}

const Seed& TheSeed() {
    static const Seed seed = [] {
        Seed made;
        testkit::ImageBuilder disk(testkit::BlankImage("fuzz", "ab"));
        struct File {
            const char* name;
            size_t length;
            uint8_t type;
        };
        const File files[] = {{"empty", 0, 0x82}, {"one", 1, 0x82},   {"full", 254, 0x81},
                              {"two", 255, 0x82}, {"more", 508, 0xC2}, {"long", 3000, 0x83}};
        unsigned number = 0;
        for (const File& file : files) {
            for (testkit::BlockAddr block : disk.AddFile(file.name, Bytes(file.length, ++number), file.type))
                made.chainBlocks.push_back({block.track, block.sector});
        }
        // A deleted entry between the files.
        disk.Entry(2)[2] = 0x00;
        made.image = disk.image();
        return made;
    }();
    return seed;
}

std::vector<uint8_t> ApplyInput(const uint8_t* data, size_t size) {
    const Seed& seed = TheSeed();
    std::vector<uint8_t> image = seed.image;
    ApplyLinkInput(data, size, 0, seed.chainBlocks, &image);
    return image;
}

// ---- What the handler should find, read from the image on its own rules --

// The image as the handler holds it once the disk is in: each BAM entry
// keeps only the bits of sectors its track has, under a free count equal to
// them. The directory is read after this, so a directory chain through 18/0
// reads these bytes.
std::vector<uint8_t> HeldImage(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> held = image;
    uint8_t* bam = held.data() + size_t(kBamBlock) * 256;
    for (int track = 1; track <= 35; ++track) {
        uint32_t bits = d64check::BamWord(held.data(), track) & d64check::ValidBits(track);
        uint32_t word = uint32_t(__builtin_popcount(bits)) << 24 | bits;
        for (int i = 0; i < 4; ++i) bam[4 * track + i] = uint8_t(word >> (24 - 8 * i));
    }
    return held;
}

struct Slot {
    const uint8_t* raw;  // 32 bytes
};

// The directory as the handler reads it: up to 18 sectors from 18/1,
// following any link that names a block; a link that names none ends it,
// as a link track of 0 does. False when the disk has no volume.
bool ReadTable(const std::vector<uint8_t>& image, std::vector<Slot>* table) {
    BlockAddr at{18, 1};
    for (int sectors = 0; sectors < 18; ++sectors) {
        int block = d64check::BlockNumber(at.track, at.sector);
        if (block < 0) return false;
        const uint8_t* sector = image.data() + size_t(block) * 256;
        for (int e = 0; e < 8; ++e) table->push_back({sector + 32 * e});
        if (sector[0] == 0) break;
        at = {sector[0], sector[1]};
        if (d64check::BlockNumber(at.track, at.sector) < 0) break;
    }
    while (!table->empty() && table->back().raw[2] == 0) table->pop_back();
    return true;
}

std::string DosName(const uint8_t* field) {
    char name[17];
    ombrel::copy64name(name, field, 16);
    return name;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Whether the handler accepts the entry: a file entry whose chain of at
// most 683 blocks can be followed.
bool Accepted(const std::vector<uint8_t>& image, const uint8_t* raw) {
    if (raw[5] == 0xA0 || (raw[2] & 7) == 0) return false;
    BlockAddr at{raw[3], raw[4]};
    for (int links = 0;; ++links) {
        int block = d64check::BlockNumber(at.track, at.sector);
        if (block < 0) return false;
        const uint8_t* bytes = image.data() + size_t(block) * 256;
        if (bytes[0] == 0) return true;
        if (links + 1 >= 683) return false;
        at = {bytes[0], bytes[1]};
    }
}

// The bytes a read of name must give, when the file it reaches has a sound
// chain the handler serves unchanged; false when no exact answer is owed.
bool ExpectedBytes(const std::vector<uint8_t>& image, const std::vector<Slot>& table, const std::string& name,
                   std::vector<uint8_t>* expected) {
    for (const Slot& slot : table) {
        if (!SameName(DosName(slot.raw + 5), name) || !Accepted(image, slot.raw)) continue;
        d64check::FileChain chain = d64check::WalkFile(image.data(), {slot.raw[3], slot.raw[4]});
        if (!chain.problem.empty()) return false;
        *expected = d64check::ChainBytes(image.data(), chain);
        return true;
    }
    return false;
}

void WalkVolume(HandlerSession& session, const std::vector<uint8_t>& disk) {
    host::DosClient& dos = session.dos();
    const std::vector<uint8_t> image = HeldImage(disk);
    std::vector<Slot> table;
    bool mounted = ReadTable(image, &table);
    BPTR root = dos.Lock("", SHARED_LOCK);
    if (root == 0) {
        if (mounted || dos.LastError() != ERROR_NOT_A_DOS_DISK)
            Fail("no root lock: " + std::to_string(dos.LastError()));
        return;
    }
    if (!mounted) Fail("a disk whose directory links out of the disk has a volume");
    std::vector<std::string> names;
    FileInfoBlock* fib = host::DosClient::NewFib();
    if (dos.Examine(root, fib)) {
        while (dos.ExNext(root, fib)) {
            names.push_back(host::DosClient::FibName(fib));
            if (names.size() > 144) {
                Fail("the directory walk gave more than 144 entries");
                break;
            }
        }
        if (dos.LastError() != ERROR_NO_MORE_ENTRIES)
            Fail("the directory walk ended with " + std::to_string(dos.LastError()));
    } else {
        Fail("examining the root failed: " + std::to_string(dos.LastError()));
    }
    host::DosClient::Free(fib);
    dos.UnLock(root);

    for (const std::string& name : names) {
        if (name.find_first_of(":/") != std::string::npos) continue;
        SIPTR error = 0;
        std::vector<uint8_t> data = ReadAll(dos, name, kMostFileBytes, &error);
        std::vector<uint8_t> expected;
        if (error == 0 && ExpectedBytes(image, table, name, &expected) && data != expected)
            Fail("file " + name + " read " + std::to_string(data.size()) + " bytes, not its " +
                 std::to_string(expected.size()));
    }
    SIPTR error = 0;
    ReadAll(dos, "$", kMostListingBytes, &error);
    if (error != 0) Fail("reading \"$\" failed with " + std::to_string(error));
    std::vector<uint8_t> raw = ReadAll(dos, "$d64", d64check::kImageSize, &error);
    if (error != 0) Fail("reading \"$d64\" failed with " + std::to_string(error));
    if (error == 0) {
        for (int block = 0; block < 683 && raw.size() == d64check::kImageSize; ++block) {
            if (std::memcmp(raw.data() + block * 256, image.data() + block * 256, 256) != 0) {
                Fail("\"$d64\" differs from the disk in block " + std::to_string(block));
                break;
            }
        }
        if (raw.size() != d64check::kImageSize) Fail("\"$d64\" gave " + std::to_string(raw.size()) + " bytes");
    }
}

}  // namespace

std::vector<uint8_t> ImageSeedInput() {
    const Seed& seed = TheSeed();
    return LinkInputOf(seed.image, seed.chainBlocks);
}

int FuzzImage(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image = ApplyInput(data, size);
    HandlerSession session(image);
    if (!session.running()) return 0;
    WalkVolume(session, image);
    session.Stop();
    if (host::Drive(0).Image() != image) Fail("reading the disk changed it");
    return 0;
}

}  // namespace fuzzing
