// The image kit itself: what it builds must pass its own checker, and the
// checker must see the damage that tests will rely on it to see.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace testkit {
namespace {

// The step of 7 gives a pattern that repeats after 256 bytes, not after the 254 a block holds. The
// next block starts 242 higher (mod 256), so swapped or repeated blocks show up in a comparison.
std::vector<uint8_t> Bytes(size_t count, uint8_t seed) {
    std::vector<uint8_t> data(count);
    for (size_t i = 0; i < count; ++i) data[i] = uint8_t(seed + i * 7);
    return data;
}

// An empty list gives false, so damage that goes unnoticed fails the test just like damage
// reported in other words.
bool Mentions(const std::vector<std::string>& problems, const std::string& text) {
    for (const std::string& p : problems) {
        if (p.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(ImageKit, BlankImageIsConsistentAndEmpty) {
    std::vector<uint8_t> image = BlankImage("my disk", "ab");
    CheckReport report = CheckImageReport(image);
    EXPECT_TRUE(report.ok());
    // The BAM and the first directory sector are marked used but have owners, so even a disk
    // without files must give 0 here.
    EXPECT_EQ(report.unowned, 0);
    const uint8_t* bam = image.data() + Ts2Offset(18, 0);
    EXPECT_EQ(FromPetscii(bam + 144), "my disk");
    EXPECT_EQ(bam[162], 0x41);
    EXPECT_EQ(bam[163], 0x42);
    const uint8_t* dir = image.data() + Ts2Offset(18, 1);
    // Link track 0 ends the directory chain, and byte 1 is then 0xFF, as in a completely used last
    // sector.
    EXPECT_EQ(dir[0], 0);
    EXPECT_EQ(dir[1], 0xFF);
    for (const DirEntryInfo& e : ListDirectory(image)) EXPECT_FALSE(e.live);
}

TEST(ImageKit, FilesReadBackAndChainsEndRight) {
    const struct {
        size_t size;
        size_t blocks;
        uint8_t lastbyte1;
    } cases[] = {{0, 1, 1}, {1, 1, 2}, {254, 1, 255}, {255, 2, 2}, {508, 2, 255}, {3000, 12, 207}};
    // A block holds 254 data bytes after its two link bytes, and byte 1 of the last block is the
    // index of its last used byte. For 3000 bytes, 11 blocks take 2794 and 206 remain, so byte 1
    // is 207. An empty file still takes one block, with byte 1 = 1.
    ImageBuilder builder;
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "file" + std::to_string(n++);
        std::vector<uint8_t> data = Bytes(c.size, uint8_t(n));
        std::vector<BlockAddr> chain = builder.AddFile(name, data);
        ASSERT_EQ(chain.size(), c.blocks) << name;
        EXPECT_EQ(builder.Block(chain.back().track, chain.back().sector)[1], c.lastbyte1) << name;
        EXPECT_EQ(ReadFile(builder.image(), name), data) << name;
    }
    EXPECT_TRUE(CheckImage(builder.image()).empty());
    EXPECT_EQ(CheckImageReport(builder.image()).unowned, 0);
    EXPECT_FALSE(builder.IsFree(1, 0));
    // A missing name throws instead of giving empty data, which could not be told from the empty
    // file0.
    EXPECT_THROW(ReadFile(builder.image(), "nothing"), std::runtime_error);
}

TEST(ImageKit, ByteOneOfTheLastBlockGivesTheLength) {
    // The 600 bytes fill two blocks and put 92 in the third. Byte 1 = 1 leaves nothing of that
    // block, so 508 remain; 255 takes all of it, padding included, so 762.
    for (auto [byte1, length] : {std::pair{1, 508}, std::pair{255, 762}}) {
        ImageBuilder builder;
        std::vector<BlockAddr> chain = builder.AddFile("f", Bytes(600, 1));
        builder.Block(chain[2].track, chain[2].sector)[1] = uint8_t(byte1);
        EXPECT_EQ(ReadChain(builder.image(), chain[0]).size(), size_t(length));
    }
}

TEST(ImageKit, DirectoryGrowsOnTrack18) {
    ImageBuilder builder;
    for (int i = 0; i < 17; ++i) builder.AddFile('f' + std::to_string(i), "x");
    // Eight entries fit in a sector, so 17 files need a third one for the last entry. New sectors
    // are taken three apart: 1, 4, 7.
    EXPECT_EQ(builder.DirSectors(), (std::vector<BlockAddr>{{18, 1}, {18, 4}, {18, 7}}));
    EXPECT_EQ(builder.Block(18, 1)[0], 18);
    EXPECT_EQ(builder.Block(18, 1)[1], 4);
    EXPECT_EQ(builder.Block(18, 7)[0], 0);
    EXPECT_EQ(builder.Block(18, 7)[1], 0xFF);
    EXPECT_FALSE(builder.IsFree(18, 7));
    EXPECT_EQ(builder.EntryCount(), 17);
    EXPECT_TRUE(CheckImage(builder.image()).empty());
    // A builder over the bytes sees the same directory.
    ImageBuilder again(builder.image());
    EXPECT_EQ(again.EntryCount(), 17);
    EXPECT_EQ(again.DirSectors(), builder.DirSectors());
}

// Each case damages a sound image in one way and looks for the matching message. For track 20 the
// count byte 0x12 says 18 while the map has 8 + 8 + 3 = 19 bits set; for track 31 the map has an
// 18th bit, but the track has just 17 sectors.
TEST(ImageKit, CheckerFindsDamage) {
    const struct {
        const char* what;
        std::function<void(ImageBuilder&, const std::vector<BlockAddr>&)> damage;
        const char* problem;
    } cases[] = {
        {"shared block",
         [](ImageBuilder& b, const std::vector<BlockAddr>& c) {
             std::vector<uint8_t> raw(32, 0);
             // The entry starts in the middle of the victim's chain, where two blocks are left, so
             // its count of 2 is right and the sharing is what is wrong.
             raw[2] = 0x82, raw[3] = uint8_t(c[1].track), raw[4] = uint8_t(c[1].sector), raw[30] = 2;
             std::vector<uint8_t> name = ToPetscii("copy");
             std::copy(name.begin(), name.end(), raw.begin() + 5);
             // Slot 1 belonged to the bystander. Its block is left without an owner, which the
             // checker counts but does not report as a problem.
             b.SetEntry(1, raw);
         },
         "is also in"},
        {"loop",
         [](ImageBuilder& b, const std::vector<BlockAddr>& c) {
             b.Block(c[2].track, c[2].sector)[0] = uint8_t(c[0].track);
             b.Block(c[2].track, c[2].sector)[1] = uint8_t(c[0].sector);
         },
         "loops"},
        {"outside the disk", [](ImageBuilder& b, const std::vector<BlockAddr>& c) { b.Block(c[0].track, c[0].sector)[0] = 36; },
         "outside the disk"},
        {"wrong count", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.Entry(0)[30] = 2; }, "block count 2"},
        {"last byte 1", [](ImageBuilder& b, const std::vector<BlockAddr>& c) { b.Block(c[2].track, c[2].sector)[1] = 0; },
         "byte 1 = 0"},
        {"chain block free", [](ImageBuilder& b, const std::vector<BlockAddr>& c) { b.MarkFree(c[1].track, c[1].sector); },
         "marked free"},
        {"directory sector free", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.MarkFree(18, 1); }, "marked free"},
        {"count off", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.SetBamEntry(20, 0x12FFFF07); }, "free count 18"},
        {"missing sector bit", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.SetBamEntry(31, 0x11FFFF03); },
         "sectors it does not have"},
        {"directory loop", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.Block(18, 1)[0] = 18, b.Block(18, 1)[1] = 1; },
         "loops back"},
        {"directory off track 18",
         [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.Block(18, 1)[0] = 19, b.Block(18, 1)[1] = 0; },
         "not on track 18"},
    };
    for (const auto& c : cases) {
        ImageBuilder builder;
        // 600 bytes make three blocks, so c[0] to c[2] exist and c[2] is the last. The cases index
        // the chain without checking, so a shorter file would break them.
        std::vector<BlockAddr> chain = builder.AddFile("victim", Bytes(600, 3));
        builder.AddFile("bystander", Bytes(10, 4));
        // The image must pass before the damage, or a message found afterwards would prove
        // nothing.
        ASSERT_TRUE(CheckImage(builder.image()).empty());
        c.damage(builder, chain);
        std::vector<std::string> problems = CheckImage(builder.image());
        EXPECT_TRUE(Mentions(problems, c.problem)) << c.what << ": got " << ::testing::PrintToString(problems);
    }
}

// What a writer cut off at any moment may leave passes the safe mode; what
// would let the next writer overwrite a file's blocks does not.
TEST(ImageKit, SafeModeLetsPassOnlyWhatAnInterruptedWriterLeaves) {
    auto copyOfEntry = [](ImageBuilder& b, int from, int to, const char* rename) {
        std::vector<uint8_t> raw(b.Entry(from), b.Entry(from) + 32);
        // In the first entry of a sector these two bytes are the link to the next directory
        // sector. Copied along from entry 0 they would put 0 and 0xFF into an entry that has no
        // link.
        raw[0] = raw[1] = 0;
        if (rename) {
            std::vector<uint8_t> name = ToPetscii(rename);
            std::copy(name.begin(), name.end(), raw.begin() + 5);
        }
        b.SetEntry(to, raw);
    };
    const struct {
        const char* what;
        std::function<void(ImageBuilder&, const std::vector<BlockAddr>&)> change;
        // An exact duplicate passes because both entries name the same file. Under another name
        // two files would share blocks, and deleting one would free the blocks of the other.
        const char* unsafe;      // a problem of the safe mode, or null when it passes
        const char* repairable;  // what it passes but lists, or null
    } cases[] = {
        {"count behind the chain", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.Entry(0)[30] = 1; }, nullptr,
         "block count 1 but the chain has 3"},
        {"count ahead of the chain", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.Entry(0)[30] = 9; }, nullptr,
         "block count 9"},
        {"exact duplicate", [&](ImageBuilder& b, const std::vector<BlockAddr>&) { copyOfEntry(b, 0, 2, nullptr); },
         nullptr, "entry 2 \"victim\" repeats entry 0"},
        {"leak", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.MarkUsed(30, 2); }, nullptr, nullptr},
        {"duplicate under another name", [&](ImageBuilder& b, const std::vector<BlockAddr>&) { copyOfEntry(b, 0, 2, "other"); },
         "is also in", nullptr},
        {"chain block free", [](ImageBuilder& b, const std::vector<BlockAddr>& c) { b.MarkFree(c[2].track, c[2].sector); },
         "marked free", nullptr},
        {"directory sector free", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.MarkFree(18, 1); }, "marked free",
         nullptr},
        {"BAM free", [](ImageBuilder& b, const std::vector<BlockAddr>&) { b.MarkFree(18, 0); }, "the BAM is marked free",
         nullptr},
        {"chain through another file",
         [](ImageBuilder& b, const std::vector<BlockAddr>& c) {
             // The victim's last block now links on to the bystander's block, so two entries with
             // different names reach it.
             b.Block(c[2].track, c[2].sector)[0] = uint8_t(c[3].track);
             b.Block(c[2].track, c[2].sector)[1] = uint8_t(c[3].sector);
         },
         "is also in", nullptr},
        {"chain into the directory",
         [](ImageBuilder& b, const std::vector<BlockAddr>& c) {
             b.Block(c[2].track, c[2].sector)[0] = 18;
             b.Block(c[2].track, c[2].sector)[1] = 1;
         },
         "is also in a directory sector", nullptr},
    };
    for (const auto& c : cases) {
        ImageBuilder builder;
        std::vector<BlockAddr> chain = builder.AddFile("victim", Bytes(600, 3));
        std::vector<BlockAddr> other = builder.AddFile("bystander", Bytes(10, 4));
        chain.push_back(other[0]);  // c[3]: the other file's block
        c.change(builder, chain);
        // The safe mode sorts its findings into two lists: problems decide ok(), while repairable
        // holds what it tolerates. The leak case has null for both expectations, so there only
        // ok() is checked.
        d64check::Report safe = d64check::Check(builder.image(), d64check::Mode::kSafe);
        if (c.unsafe) {
            EXPECT_TRUE(Mentions(safe.problems, c.unsafe)) << c.what << ": got " << ::testing::PrintToString(safe.problems);
        } else {
            EXPECT_TRUE(safe.ok()) << c.what << ": got " << ::testing::PrintToString(safe.problems);
        }
        if (c.repairable) {
            EXPECT_TRUE(Mentions(safe.repairable, c.repairable)) << c.what << ": got "
                                                                 << ::testing::PrintToString(safe.repairable);
            // The consistent mode counts it as a problem.
            EXPECT_FALSE(d64check::Check(builder.image()).ok()) << c.what;
        }
    }
}

TEST(ImageKit, LongDirectoryChainIsReported) {
    ImageBuilder builder;
    // Setting a slot beyond the end makes the directory grow. 144 empty entries at 8 per sector
    // fill 18 sectors, all that track 18 has besides the BAM, without adding any file.
    for (int i = 0; i < 144; ++i) builder.SetEntry(i, std::vector<uint8_t>(32, 0));
    ASSERT_EQ(builder.DirSectors().size(), 18u);
    BlockAddr last = builder.DirSectors().back();
    builder.Block(last.track, last.sector)[0] = 19;  // a 19th sector, 19/0
    builder.Block(last.track, last.sector)[1] = 0;
    EXPECT_TRUE(Mentions(CheckImage(builder.image()), "longer than 18"));
}

TEST(ImageKit, UsedBlocksThatNobodyOwnsAreCountedNotReported) {
    ImageBuilder builder;
    builder.AddFile("a", "hello");
    builder.MarkUsed(20, 3);
    builder.MarkUsed(35, 16);
    CheckReport report = CheckImageReport(builder.image());
    EXPECT_TRUE(report.ok());
    // Exactly the two blocks marked by hand: the file's own block, the BAM and the directory
    // sector are used as well but owned.
    EXPECT_EQ(report.unowned, 2);
}

TEST(ImageKit, DeletedAndNamelessEntriesAreNotFiles) {
    ImageBuilder builder;
    std::vector<BlockAddr> chain = builder.AddFile("gone", Bytes(300, 5));
    builder.Entry(0)[2] = 0x80;  // DEL: its chain is no longer owned
    ImageBuilder other;
    other.AddFile("blank", "x");
    // 0xA0 is the padding of a name, so as its first byte it makes the name empty while the type
    // and the chain stay as they were.
    other.Entry(0)[5] = 0xA0;
    for (ImageBuilder* b : {&builder, &other}) {
        CheckReport report = CheckImageReport(b->image());
        EXPECT_TRUE(report.ok());
        EXPECT_GT(report.unowned, 0);
    }
    // Deleting changes the entry, not the blocks: read from its first block, the chain still gives
    // 254 + 46 bytes.
    EXPECT_EQ(ReadChain(builder.image(), chain[0]).size(), 300u);
}

TEST(ImageKit, NamesSwapCaseOnly) {
    // Letters change case by flipping 0x20, so A (0x41) becomes 0x61 and b (0x62) becomes 0x42;
    // the digit and the full stop stay. The rest of the width is filled with 0xA0.
    EXPECT_EQ(ToPetscii("Ab1.", 6), (std::vector<uint8_t>{0x61, 0x42, 0x31, 0x2E, 0xA0, 0xA0}));
    const uint8_t field[] = {0x61, 0x42, 0x31, 0xA0, 0x41};
    // Reading ends at the first 0xA0, so the 0x41 behind it is left out although the field is five
    // bytes wide.
    EXPECT_EQ(FromPetscii(field, 5), "Ab1");
}

}  // namespace
}  // namespace testkit
