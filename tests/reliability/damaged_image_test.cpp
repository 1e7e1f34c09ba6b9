// Damaged disks, each a small patch of a generated image: every row gets
// its documented answer, reading (and writing that is refused) leaves the
// disk byte for byte as it was, nothing reads past the disk's blocks, and the files the damage does not
// reach stay readable.
#include <gmock/gmock.h>

#include <functional>
#include <set>

#include "host/disk_device.h"
#include "host/requester.h"
#include "tests/reliability/sweep_kit.h"
#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace sweep {
namespace {

using testkit::BlockAddr;

// The most a chain can hold if it visits each of the 683 blocks once: 254 data bytes per block,
// since the first two bytes are the link. Read passes it on as the limit for a whole-file read.
constexpr size_t kMostFileBytes = 683 * 254;
constexpr LONG kUnreadableDisk = 0x42414400;  // 'BAD\0'

// The undamaged disk, and what the rows measure against: the image, each file's bytes, and each
// file's blocks in chain order, both by name.
struct Base {
    std::vector<uint8_t> image;
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, std::vector<BlockAddr>> chains;
};

// Seven files in directory order a..g: 0, 1, 254, 255, 508, 1500 and 3000
// bytes, in consecutive blocks from 1/0 on; one directory sector.
const Base& TheBase() {
    // Built on the first call and then shared by the patches, the rows and the test, so it has to
    // stay const. Patches work on a copy of the image.
    static const Base base = [] {
        Base made;
        testkit::ImageBuilder disk(testkit::BlankImage("damaged"));
        // The sizes sit on block edges: 254 bytes just fill one block, 255 need a second, 508 fill
        // two. The empty file takes a block too, so the blocks are 1+1+1+2+2+6+12 = 25, the 25 in
        // the rows that check the used count.
        const std::pair<const char*, size_t> files[] = {{"a", 0},   {"b", 1},    {"c", 254}, {"d", 255},
                                                        {"e", 508}, {"f", 1500}, {"g", 3000}};
        unsigned seed = 0;
        for (const auto& [name, size] : files) {
            made.files[name] = Data(size, ++seed);
            // The order of these calls fixes the directory slots the rows patch by number: a is
            // Entry(0) and g is Entry(6). It also puts f at 1/7 to 1/12 and g at 1/13 to 1/20,
            // then 2/0 to 2/3.
            made.chains[name] = disk.AddFile(name, made.files[name]);
        }
        made.image = disk.image();
        return made;
    }();
    return base;
}

// A damage is applied to a copy of the base through the builder.
struct Patch {
    testkit::ImageBuilder disk;
    // Appended after the blocks when the disk is inserted, so an image of 174848 bytes becomes
    // 175531. The index is the block number.
    std::vector<uint8_t> errors;  // one byte per block when not empty
    uint8_t* Block(BlockAddr b) { return disk.Block(b.track, b.sector); }
    // Both lookups use at(), so a row naming a file or block the base lacks throws instead of
    // patching some other block.
    BlockAddr Chain(const std::string& file, size_t i) { return TheBase().chains.at(file).at(i); }
    // Changes only the two link bytes; the block's data stays. With track 0 the block is the last
    // one and the second byte is the index of its last used byte, so Link(block, 0, 100) leaves
    // bytes 2 to 100, which is 99 bytes.
    void Link(uint8_t* block, int track, int sector) {
        block[0] = uint8_t(track);
        block[1] = uint8_t(sector);
    }
};

// What the row looks at once the disk is mounted.
struct Probe {
    fuzzing::HandlerSession& session;
    std::map<std::string, std::pair<LONG, LONG>> listed;  // name -> size, blocks (first of a name)
    // Counts every entry, including repeated names that listed drops, so it can exceed
    // listed.size().
    long listedCount = 0;
    host::DosClient& dos() { return session.dos(); }
    std::vector<uint8_t> Read(const std::string& name, SIPTR* error) {
        return fuzzing::ReadAll(dos(), name, kMostFileBytes, error);
    }
    // Gives 0 when the name can be locked, and releases that lock at once so that no probe holds
    // one.
    SIPTR LockError(const std::string& name) {
        BPTR lock = dos().Lock(name, SHARED_LOCK);
        SIPTR error = lock ? 0 : dos().LastError();
        if (lock) dos().UnLock(lock);
        return error;
    }
    // A write of n bytes at pos through ACTION_FINDUPDATE: what it answered
    // and the error.
    std::pair<SIPTR, SIPTR> WriteAt(const std::string& name, SIPTR pos, SIPTR n) {
        FileHandle* fh = dos().Open(name, ACTION_FINDUPDATE);
        // A first value of -2 means no write was attempted, which keeps it apart from a refused
        // write that answers 0. A failed open carries its error; a failed seek leaves -2 with 0.
        if (!fh) return {-2, dos().LastError()};
        std::vector<uint8_t> bytes(size_t(n), 0x5A);
        std::pair<SIPTR, SIPTR> answer{-2, 0};
        if (dos().Seek(fh, pos, OFFSET_BEGINNING) != -1) {
            answer.first = dos().Write(fh, bytes.data(), n);
            // Taken before Close, whose own packet could replace the write's error.
            answer.second = dos().LastError();
        }
        EXPECT_TRUE(dos().Close(fh));
        return answer;
    }
    // What truncating and deleting a file answer.
    void ExpectCannotCutOrDelete(const std::string& name) {
        // ACTION_FINDOUTPUT would empty an existing file, so the refusal has to come at the open.
        // No handle is returned, so there is none to close.
        EXPECT_EQ(dos().Open(name, ACTION_FINDOUTPUT), nullptr);
        EXPECT_EQ(dos().LastError(), ERROR_WRITE_PROTECTED);
        EXPECT_FALSE(dos().Delete(name));
        EXPECT_EQ(dos().LastError(), ERROR_DELETE_PROTECTED);
    }
    InfoData Info() {
        InfoData* info = host::DosClient::NewInfo();
        dos().DiskInfo(info);
        // Copied out before the block is freed, so callers hold a plain value and have nothing to
        // release.
        InfoData copy = *info;
        host::DosClient::Free(info);
        return copy;
    }
};

// The test applies damage before the disk is mounted and runs expect after the directory has been
// listed. A file not named in reached must still read back exactly, whenever the root can be
// locked.
struct Row {
    const char* name;
    std::function<void(Patch&)> damage;
    std::set<std::string> reached;  // files the damage reaches
    std::function<void(Probe&)> expect;
};

// The range must lie within data: from + length may equal its size but not exceed it.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, size_t from, size_t length) {
    return std::vector<uint8_t>(data.begin() + from, data.begin() + from + length);
}

// A local static, because the test instantiation asks for the number of rows during static
// initialization. The lambdas call TheBase() only when a row runs.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"a file chain that loops to itself",
         [](Patch& p) { p.Link(p.Block(p.Chain("f", 2)), 1, p.Chain("f", 2).sector); }, {"f"},
         [](Probe& p) {
             EXPECT_EQ(p.LockError("f"), ERROR_OBJECT_NOT_FOUND);
             // The broken file is also left out of the listing, not shown with a guessed size.
             EXPECT_EQ(p.listed.count("f"), 0u);
         }},
        {"a file chain that loops to its start",
         [](Patch& p) {
             BlockAddr first = p.Chain("g", 0);
             // Index 11 is the last of g's 12 blocks, so the chain passes through every block of
             // the file before it repeats, unlike the row above, where a block links to itself.
             p.Link(p.Block(p.Chain("g", 11)), first.track, first.sector);
         },
         {"g"}, [](Probe& p) { EXPECT_EQ(p.LockError("g"), ERROR_OBJECT_NOT_FOUND); }},
        {"a link to track 0 with a sector ends the file there",
         [](Patch& p) { p.Link(p.Block(p.Chain("f", 1)), 0, 100); }, {"f"},
         [](Probe& p) {
             // Block 0 gives 254 bytes and block 1, ending at byte 100, gives 99: 353 bytes in two
             // blocks.
             EXPECT_EQ(p.listed["f"], std::make_pair(LONG(254 + 99), LONG(2)));
             SIPTR error = 0;
             EXPECT_EQ(p.Read("f", &error), Slice(TheBase().files.at("f"), 0, 353));
         }},
        {"a link to track 36", [](Patch& p) { p.Link(p.Block(p.Chain("f", 1)), 36, 0); }, {"f"},
         [](Probe& p) { EXPECT_EQ(p.LockError("f"), ERROR_OBJECT_NOT_FOUND); }},
        {"a link to track 200", [](Patch& p) { p.Link(p.Block(p.Chain("f", 1)), 200, 3); }, {"f"},
         [](Probe& p) { EXPECT_EQ(p.LockError("f"), ERROR_OBJECT_NOT_FOUND); }},
        {"a link to a sector past the track's end", [](Patch& p) { p.Link(p.Block(p.Chain("g", 3)), 1, 21); },
         {"g"}, [](Probe& p) { EXPECT_EQ(p.LockError("g"), ERROR_OBJECT_NOT_FOUND); }},
        {"a link to sector 19 of track 18", [](Patch& p) { p.Link(p.Block(p.Chain("g", 3)), 18, 19); }, {"g"},
         [](Probe& p) { EXPECT_EQ(p.LockError("g"), ERROR_OBJECT_NOT_FOUND); }},
        {"a link into the BAM runs on through the directory",
         [](Patch& p) { p.Link(p.Block(p.Chain("f", 1)), 18, 0); }, {"f"},
         [](Probe& p) {
             // f's two blocks, the BAM (linking 18/1), the directory sector (last, 254 bytes).
             EXPECT_EQ(p.listed["f"], std::make_pair(LONG(4 * 254), LONG(4)));
             SIPTR error = 0;
             std::vector<uint8_t> expected = Slice(TheBase().files.at("f"), 0, 508);
             const std::vector<uint8_t>& image = TheBase().image;
             // Tracks 1 to 17 have 21 sectors each, so 18/0 is block 17 * 21 = 357 and 18/1 is
             // 358. The first two bytes of each are skipped as the link.
             for (size_t block : {357u, 358u}) {
                 expected.insert(expected.end(), image.begin() + block * 256 + 2, image.begin() + block * 256 + 256);
             }
             std::vector<uint8_t> read = p.Read("f", &error);
             // The directory sector as read: f's link bytes are f's own, not changed on the disk.
             EXPECT_EQ(read.size(), expected.size());
             // Compares f's two blocks and the BAM, 762 bytes. The last 254 bytes, from the
             // directory sector, are checked by length only.
             EXPECT_EQ(Slice(read, 0, 508 + 254), Slice(expected, 0, 508 + 254));
         }},
        {"a write into a chain that runs into the BAM and the directory is refused",
         [](Patch& p) { p.Link(p.Block(p.Chain("f", 1)), 18, 0); }, {"f"},
         [](Probe& p) {
             // f's chain is 508 bytes of its own, then the BAM, then 18/1;
             // at its end a new block would be linked from 18/1.
             for (SIPTR pos : {508, 600, 508 + 254, 4 * 254}) {
                 SCOPED_TRACE(pos);
                 // A refused write reports 0 bytes written, not -1.
                 EXPECT_EQ(p.WriteAt("f", pos, 10), std::make_pair(SIPTR(0), SIPTR(ERROR_WRITE_PROTECTED)));
             }
             p.ExpectCannotCutOrDelete("f");
             EXPECT_EQ(p.listed["f"], std::make_pair(LONG(4 * 254), LONG(4)));
         }},
        {"an entry that starts at the BAM is neither written nor cut",
         [](Patch& p) {
             // Bytes 3 and 4 of an entry are the track and sector of the file's first block. Here
             // the very first block is foreign, so even a write at position 0 must be refused.
             p.disk.Entry(0)[3] = 18;
             p.disk.Entry(0)[4] = 0;
         },
         {"a"},
         [](Probe& p) {
             EXPECT_EQ(p.WriteAt("a", 0, 10), std::make_pair(SIPTR(0), SIPTR(ERROR_WRITE_PROTECTED)));
             p.ExpectCannotCutOrDelete("a");
         }},
        {"an entry that starts at the directory is neither written nor cut",
         [](Patch& p) {
             // 18/1 is the sector that holds this entry and the other six, so writing to a would
             // overwrite the directory itself.
             p.disk.Entry(0)[3] = 18;
             p.disk.Entry(0)[4] = 1;
         },
         {"a"},
         [](Probe& p) {
             EXPECT_EQ(p.WriteAt("a", 0, 10), std::make_pair(SIPTR(0), SIPTR(ERROR_WRITE_PROTECTED)));
             p.ExpectCannotCutOrDelete("a");
             EXPECT_EQ(p.listedCount, 7);
         }},
        {"a last block whose byte 1 is 1 holds no data", [](Patch& p) { p.Block(p.Chain("e", 1))[1] = 1; }, {"e"},
         [](Probe& p) {
             // The last byte used is at index 1, before the data starts at 2, so the block adds
             // nothing to the size but still counts as one of the two.
             EXPECT_EQ(p.listed["e"], std::make_pair(LONG(254), LONG(2)));
             SIPTR error = 0;
             EXPECT_EQ(p.Read("e", &error), Slice(TheBase().files.at("e"), 0, 254));
         }},
        {"a last block whose byte 1 is 0", [](Patch& p) {
             // Taking 1 from this byte to get the data length would go below zero. The limits
             // checked below are 254 bytes for b's one block and 508 for e's two.
             p.Block(p.Chain("b", 0))[1] = 0;
             p.Block(p.Chain("e", 1))[1] = 0;
         },
         {"b", "e"},
         [](Probe& p) {
             // Whatever the handler makes of it, a read stays inside the chain.
             for (const char* name : {"b", "e"}) {
                 SIPTR error = 0;
                 std::vector<uint8_t> read = p.Read(name, &error);
                 EXPECT_LE(read.size(), TheBase().chains.at(name).size() * 254) << name;
             }
         }},
        {"a block count that disagrees with the chain", [](Patch& p) { p.disk.Entry(6)[30] = 5; }, {},
         [](Probe& p) { EXPECT_EQ(p.listed["g"], std::make_pair(LONG(3000), LONG(12))); }},
        {"a BAM with wrong free counts",
         [](Patch& p) {
             p.disk.SetBamEntry(1, p.disk.BamEntry(1) & 0xFFFFFF);
             // The top byte of a BAM entry is the free count and the lower 24 bits are the sector
             // map. Track 5 is wholly free, with 21 sectors, but now claims 3. The used count must
             // still be 44: the 19 sectors of track 18 and 25 file blocks.
             p.disk.SetBamEntry(5, (p.disk.BamEntry(5) & 0xFFFFFF) | 3u << 24);
         },
         {}, [](Probe& p) { EXPECT_EQ(p.Info().id_NumBlocksUsed, 19 + 25); }},
        {"a BAM with bits for sectors a track does not have",
         [](Patch& p) {
             // One track from each zone, with 21, 19, 18 and 17 sectors. The extra bits mark
             // sectors that do not exist as free; counting them would bring the used blocks below
             // 44.
             for (int track : {1, 20, 25, 35})
                 p.disk.SetBamEntry(track, p.disk.BamEntry(track) | (0xFFFFFF & ~d64check::ValidBits(track)));
         },
         {}, [](Probe& p) { EXPECT_EQ(p.Info().id_NumBlocksUsed, 19 + 25); }},
        {"a BAM with track 18 free", [](Patch& p) { p.disk.SetBamEntry(18, 0x13FFFF07); }, {},
         [](Probe& p) { EXPECT_EQ(p.Info().id_NumBlocksUsed, 19 + 25); }},
        {"a BAM of another DOS version", [](Patch& p) { p.disk.Block(18, 0)[2] = 'B'; }, {},
         [](Probe& p) { EXPECT_EQ(p.Info().id_DiskState, ID_VALIDATING); }},
        {"a directory chain that loops", [](Patch& p) { p.Link(p.disk.Block(18, 1), 18, 1); }, {},
         [](Probe& p) { EXPECT_EQ(p.listedCount, 7); }},
        {"a directory chain that leaves track 18",
         [](Patch& p) { p.Link(p.disk.Block(18, 1), 2, 10); }, {},
         [](Probe& p) { EXPECT_EQ(p.listedCount, 7); }},
        {"a directory chain that leaves the disk ends there", [](Patch& p) { p.Link(p.disk.Block(18, 1), 40, 0); },
         {},
         [](Probe& p) {
             EXPECT_EQ(p.listedCount, 7);
             // The bad link ends the directory but does not make the disk unrecognized.
             EXPECT_EQ(p.Info().id_DiskType, ID_CBM_DISK);
         }},
        {"a directory chain that links past its track's end ends there",
         [](Patch& p) { p.Link(p.disk.Block(18, 1), 18, 19); }, {},
         [](Probe& p) { EXPECT_EQ(p.listedCount, 7); }},
        {"a directory chain longer than 18 sectors",
         [](Patch& p) {
             // Links 18/1 to 18/18 into one chain of 18 sectors, the whole of track 18 except the
             // BAM. With 8 entries a sector that makes 144 slots, the bound used in the test body.
             for (int sector = 1; sector < 18; ++sector) p.Link(p.disk.Block(18, sector), 18, sector + 1);
             // The 19th would be file c's data, read as entries.
             p.Link(p.disk.Block(18, 18), 1, 2);
         },
         {}, [](Probe& p) { EXPECT_EQ(p.listedCount, 7); }},
        {"an error byte on a file block",
         [](Patch& p) {
             p.errors.assign(683, 0x01);
             // The third block of f is 1/9, so this is entry 9 of the error bytes; all the others
             // stay at 1, which reads fine.
             p.errors[testkit::BlockNumber(p.Chain("f", 2).track, p.Chain("f", 2).sector)] = 0x05;
         },
         {"f"},
         [](Probe& p) {
             // Aborted, not missing: a creation must not put a second f beside it.
             EXPECT_EQ(p.LockError("f"), ERROR_BLOCK_UNAVAILABLE);
             // The listing and the lock both need the bad block, yet only one request may appear.
             // ASSERT leaves this lambda at once, so the next line never indexes an empty list.
             ASSERT_EQ(host::RequestsShown().size(), 1u);
             EXPECT_THAT(host::RequestsShown()[0].text, ::testing::HasSubstr("track 1, sector 9."));
         }},
        {"an error byte on the BAM",
         [](Patch& p) {
             p.errors.assign(683, 0x00);
             // Block 357 is 18/0.
             p.errors[357] = 0x17;
         },
         {},
         [](Probe& p) {
             // The root lock fails as well, so the test skips the listing and the check of
             // untouched files. That is why the row can leave reached empty.
             EXPECT_EQ(p.LockError("a"), ERROR_NOT_A_DOS_DISK);
             EXPECT_EQ(p.Info().id_DiskType, kUnreadableDisk);
         }},
        {"error bytes 0 and 1 read fine",
         [](Patch& p) {
             p.errors.assign(683, 0x00);
             for (size_t i = 0; i < p.errors.size(); i += 2) p.errors[i] = 0x01;
         },
         {}, [](Probe& p) { EXPECT_EQ(p.listedCount, 7); }},
    };
    return rows;
}

class DamagedImage : public SweepTest, public ::testing::WithParamInterface<int> {};

TEST_P(DamagedImage, GivesTheDocumentedAnswerAndChangesNothing) {
    const Row& row = Rows()[GetParam()];
    SCOPED_TRACE(row.name);
    Patch patch{testkit::ImageBuilder(TheBase().image), {}};
    row.damage(patch);
    // Taken after the damage and without the error bytes, as this is what the drive's image is
    // compared with at the end.
    const std::vector<uint8_t> damaged = patch.disk.image();
    std::vector<uint8_t> medium = damaged;
    medium.insert(medium.end(), patch.errors.begin(), patch.errors.end());

    fuzzing::HandlerSession session(medium);
    ASSERT_TRUE(session.running());
    Probe probe{session, {}, 0};
    BPTR root = session.dos().Lock("", SHARED_LOCK);
    if (root != 0) {
        FileInfoBlock* fib = host::DosClient::NewFib();
        if (session.dos().Examine(root, fib)) {
            // A directory that never ends stops here with the count at 145, so the check below
            // fails instead of the test hanging.
            while (session.dos().ExNext(root, fib) && probe.listedCount <= 144) {
                ++probe.listedCount;
                probe.listed.insert({host::DosClient::FibName(fib), {fib->fib_Size, fib->fib_NumBlocks}});
            }
        }
        EXPECT_LE(probe.listedCount, 144);
        host::DosClient::Free(fib);
        session.dos().UnLock(root);
    }
    // Runs before the reads below, so requests a row counts come only from mounting, listing and
    // its own calls.
    row.expect(probe);
    // Every listed file reads within the disk's size; the untouched ones exactly.
    for (const auto& [name, sizes] : probe.listed) {
        SIPTR error = 0;
        // Read for its effect alone: a damaged file may fail or come up short, so neither bytes
        // nor error are checked here.
        probe.Read(name, &error);
    }
    if (root != 0) {
        for (const auto& [name, data] : TheBase().files) {
            if (row.reached.count(name)) continue;
            SIPTR error = 0;
            // Compared as a bool so that a failure prints the name and not thousands of bytes.
            EXPECT_TRUE(probe.Read(name, &error) == data) << name << " is not read as it is on the disk";
        }
        SIPTR error = 0;
        probe.Read("$", &error);
        EXPECT_EQ(error, 0);
    }
    // Stopped before the comparison, so a write made while shutting down would show up too.
    session.Stop();
    EXPECT_TRUE(host::Drive(0).Image() == damaged) << "reading changed the disk";
    // Each block is read once per disk unless it fails.
    if (patch.errors.empty()) {
        EXPECT_LE(host::Drive(0).TotalReads(), 683);
    }
}

// The range excludes its end, so a row added to Rows() gets its test without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, DamagedImage, ::testing::Range(0, int(Rows().size())));

// Only the two sizes of a 1541 image go into the drive; the handler then
// sees an empty drive.
TEST_F(SweepTest, ImagesOfOtherSizesAreRefused) {
    const struct {
        size_t size;
        bool accepted;
    } cases[] = {{174848, true},  {175531, true},  {196608, false}, {197376, false}, {0, false},
                 {174847, false}, {174849, false}, {175530, false}, {175532, false}, {349696, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> bytes = testkit::BlankImage("sized");
        // The fill value is used only when the image grows, where it supplies error bytes that
        // read fine; a smaller size just cuts the image.
        bytes.resize(c.size, c.size > 174848 ? 0x01 : 0x00);
        host::DiskDrive& drive = host::Drive(0);
        drive.Eject();
        // An empty answer from InsertBytes means the image was accepted.
        EXPECT_EQ(drive.InsertBytes(bytes).empty(), c.accepted);
        EXPECT_EQ(drive.HasDisk(), c.accepted);
        drive.Eject();
    }
}

}  // namespace
}  // namespace sweep
