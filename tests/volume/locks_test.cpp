// Name resolution, file chains, the lock conflict rules and the lock chain.
#include <cstring>

#include "blockstore/blockstore.h"
#include "host/timer_device.h"
#include "packets/packets.h"
#include "tests/support/d64_image.h"
#include "tests/volume/volume_env.h"

namespace volumetest {
namespace {

using namespace ombrel;
using testkit::BlockAddr;
using testkit::ImageBuilder;

// Runs the Find lookup against disk images built block by block and checks the returned lock, the
// error code, the filled FileState and the handler's globals. A volume test builds an image, takes
// expected keys from the block addresses AddFile returns, calls Insert and only then looks names
// up, because edits to the builder must be in the bytes handed over. Granted locks hang on
// curvolumenode->locklist, so each test frees what it got. StringSearch alone needs no volume.
constexpr LONG kNone = -1;

// Builds a 32-byte directory slot by hand, for type bytes and start blocks an ordinary AddFile
// would not produce. Byte 2 is the type, bytes 3 and 4 the first track and sector, byte 30 the low
// half of the block count. The name is copied from byte 5 without a bound, so it must convert to
// at most 16 bytes to stay inside its field.
std::vector<uint8_t> RawEntry(uint8_t type, const std::string& name, int track, int sector) {
    std::vector<uint8_t> e(32, 0);
    e[2] = type;
    e[3] = static_cast<uint8_t>(track);
    e[4] = static_cast<uint8_t>(sector);
    std::vector<uint8_t> petscii = testkit::ToPetscii(name);
    std::copy(petscii.begin(), petscii.end(), e.begin() + 5);
    e[30] = 1;
    return e;
}

// The lock must not be 0, as the key is read straight through the converted pointer.
LONG KeyOf(BPTR lock) { return static_cast<FileLock*>(BADDR(lock))->fl_Key; }
// A file's key is the address of its first block: 17/3 gives 17 * 256 + 3 = 4355. Sectors stay
// below 256, so two blocks cannot share a key.
LONG KeyOf(BlockAddr b) { return b.track * 256 + b.sector; }

using LocksTest = VolumeTest;

TEST_F(LocksTest, NamesResolveFromTheRootOfTheMountedVolume) {
    ImageBuilder disk(testkit::BlankImage("work"));
    LONG hello = KeyOf(disk.AddFile("hello", "hi")[0]);
    // Sixteen characters fill the name field exactly, so the longer names in the table must be cut
    // to this one to match.
    LONG sixteen = KeyOf(disk.AddFile("abcdefghijklmnop", "x")[0]);
    Insert(disk.image());
    // A slash is refused on either side of the colon. The root can be locked shared only, and not
    // at all when rootallowed is 0.
    struct Case {
        const char* name;
        LONG access;
        WORD rootallowed;
        LONG error;
        LONG key;  // kNone: no lock
        // The text after the last colon, cut to 16 characters with its case kept; nullptr where
        // the name is refused before namebuf is written.
        const char* namepart;
    } cases[] = {
        {"DF0:Hello", SHARED_LOCK, 1, 0, hello, "Hello"},
        {"Work:hello", SHARED_LOCK, 0, 0, hello, "hello"},
        {"HELLO", EXCLUSIVE_LOCK, 0, 0, hello, "HELLO"},
        {"x:y:hello", SHARED_LOCK, 0, 0, hello, "hello"},
        {"abcdefghijklmnopqrst", SHARED_LOCK, 0, 0, sixteen, "abcdefghijklmnop"},
        {"DF0:abcdefghijklmnopXYZ", SHARED_LOCK, 0, 0, sixteen, "abcdefghijklmnop"},
        {"df0/x:hello", SHARED_LOCK, 1, ERROR_INVALID_COMPONENT_NAME, kNone, nullptr},
        {"df0:a/b", SHARED_LOCK, 1, ERROR_INVALID_COMPONENT_NAME, kNone, nullptr},
        {"hello/", SHARED_LOCK, 1, ERROR_INVALID_COMPONENT_NAME, kNone, nullptr},
        {"DF0:", SHARED_LOCK, 1, 0, kKeyRoot, ""},
        {"", SHARED_LOCK, 1, 0, kKeyRoot, ""},
        {"DF0:", EXCLUSIVE_LOCK, 1, ERROR_OBJECT_IN_USE, kNone, ""},
        {"DF0:", SHARED_LOCK, 0, ERROR_OBJECT_WRONG_TYPE, kNone, ""},
        {"hell", SHARED_LOCK, 0, ERROR_OBJECT_NOT_FOUND, kNone, "hell"},
        {"$", SHARED_LOCK, 0, 0, kKeyListing, "$"},
        {"work:$D64", EXCLUSIVE_LOCK, 0, 0, kKeyImage, "$D64"},
        {"$d64", SHARED_LOCK, 0, 0, kKeyImage, "$d64"},
        {"$Opt", SHARED_LOCK, 0, 0, kKeyOptimize, "$Opt"},
        {"$x", SHARED_LOCK, 0, ERROR_OBJECT_NOT_FOUND, kNone, "$x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(namebuf, "unchanged");
        // Starts at a value no row expects, so a successful lookup has to store 0 itself.
        LONG error = -1;
        BPTR lock = Find(c.name, c.access, &error, nullptr, c.rootallowed);
        EXPECT_EQ(error, c.error);
        EXPECT_STREQ(namebuf, c.namepart ? c.namepart : "unchanged");
        if (c.key == kNone) {
            EXPECT_EQ(lock, 0);
            continue;
        }
        ASSERT_NE(lock, 0);
        FileLock* fl = static_cast<FileLock*>(BADDR(lock));
        EXPECT_EQ(fl->fl_Key, c.key);
        EXPECT_EQ(fl->fl_Access, c.access);
        EXPECT_EQ(fl->fl_Port, ourport);
        EXPECT_EQ(fl->fl_Volume, MKBADDR(curdoslist));
        EXPECT_EQ(fl->fl_Reserved[0], 0);
        EXPECT_EQ(fl->fl_Reserved[1], 0);
        Free(lock);
    }
    // Every granted lock was freed in its own round, so the volume's chain must be empty again.
    EXPECT_EQ(curvolumenode->locklist, nullptr);
}

TEST_F(LocksTest, LookupFillsTheRecord) {
    ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("first", "x");
    // 508 bytes fill two blocks of 254 and the last 10 go into a third, hence size 518 and 3
    // blocks below.
    std::vector<BlockAddr> chain = disk.AddFile("three", std::string(254 * 2 + 10, 'y'));
    Insert(disk.image());

    FileState state{};
    state.pos = 77;  // left alone by a lookup
    LONG error = -1;
    BPTR lock = Find("three", SHARED_LOCK, &error, &state);
    ASSERT_NE(lock, 0);
    EXPECT_EQ(state.lock, lock);
    EXPECT_EQ(state.size, 518u);
    EXPECT_EQ(state.origsize, 518u);
    EXPECT_EQ(state.blocks, 3);
    EXPECT_EQ(state.firsttrack, chain[0].track);
    EXPECT_EQ(state.firstsector, chain[0].sector);
    EXPECT_EQ(state.track, chain[0].track);
    EXPECT_EQ(state.sector, chain[0].sector);
    // Slots count from 0, and "first" holds slot 0.
    EXPECT_EQ(state.dirindex, 1);
    EXPECT_EQ(state.pos, 77u);

    FileState special{};
    BPTR listing = Find("$", SHARED_LOCK, &error, &special);
    EXPECT_EQ(special.dirindex, kNoDirIndex);
    EXPECT_EQ(special.size, ListingSize(curvolumenode));
    BPTR image = Find("$d64", SHARED_LOCK, &error, &special);
    // The raw image counts whole blocks, link bytes included: 683 * 256 = 174848.
    EXPECT_EQ(special.size, 174848u);
    EXPECT_EQ(special.origsize, 174848u);

    FileState root{};
    // Any nonzero value would do; it only has to be seen unchanged after the root lookup.
    root.lock = 5;
    BPTR rootlock = Find("", SHARED_LOCK, &error, &root);
    EXPECT_EQ(root.lock, 5);  // the root fills nothing
    for (BPTR l : {lock, listing, image, rootlock}) Free(l);
}

// The size is 254 for each block before the last, plus byte 1 of the last block less one. Three
// blocks ending in 0xFF give 2 * 254 + 254 = 762. A byte 1 of zero counts as no data, not as minus
// one, so the same chain then gives 508.
TEST_F(LocksTest, ChainLengthsAndLastBlockBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> lastlink;  // bytes 0-1 of the last block
        int blocks;
        ULONG size;
    } cases[] = {
        {"empty one-block file", {0x00, 0x01}, 1, 0},
        {"full one-block file", {0x00, 0xFF}, 1, 254},
        {"last block byte 1 zero", {0x00, 0x00}, 1, 0},
        {"three blocks, full last", {0x00, 0xFF}, 3, 762},
        {"three blocks, last byte 1 zero", {0x00, 0x00}, 3, 508},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageBuilder disk(testkit::BlankImage("work"));
        // One byte more than the earlier blocks can hold forces the wanted length: for 3 blocks,
        // 509 bytes.
        std::vector<BlockAddr> chain = disk.AddFile("f", std::string(254 * (c.blocks - 1) + 1, 'z'));
        ASSERT_EQ(int(chain.size()), c.blocks);
        uint8_t* last = disk.Block(chain.back().track, chain.back().sector);
        // Byte 0 stays zero, which marks the end of the chain; only the count in byte 1 varies.
        last[0] = c.lastlink[0];
        last[1] = c.lastlink[1];
        Insert(disk.image());
        FileState state{};
        LONG error = -1;
        BPTR lock = Find("f", SHARED_LOCK, &error, &state);
        ASSERT_NE(lock, 0);
        EXPECT_EQ(state.blocks, c.blocks);
        EXPECT_EQ(state.size, c.size);
        Free(lock);
    }
}

// A file through every block of the disk in block order: the BAM block
// already links to 18/1, which then links on like any file block.
std::vector<uint8_t> WholeDiskChain(bool endsProperly) {
    ImageBuilder disk(testkit::BlankImage("work"));
    disk.SetEntry(0, RawEntry(0x82, "big", 1, 0));
    // Blocks are numbered through the tracks from 1/0. Tracks 1 to 17 have 21 sectors each, so 17
    // * 21 = 357 is 18/0 and 358 is 18/1.
    for (int b = 0; b < 683; ++b) {
        int track = 1, sector = b;
        while (sector >= testkit::SectorsOnTrack(track)) sector -= testkit::SectorsOnTrack(track++);
        uint8_t* block = disk.Block(track, sector);
        if (b == 682) {
            // Zero ends the chain with a full block; otherwise the link leads back to 1/0, the
            // file's own start.
            block[0] = endsProperly ? 0 : 1;
            block[1] = endsProperly ? 0xFF : 0;
        } else if (b != 357) {
            int nt = 1, ns = b + 1;
            while (ns >= testkit::SectorsOnTrack(nt)) ns -= testkit::SectorsOnTrack(nt++);
            // Block 358 holds the directory entry of "big", so only its link may change. Zeroing
            // the others leaves type byte 0 in the blocks the directory chain now runs into.
            if (b != 358) std::fill(block + 2, block + 256, 0);
            block[0] = static_cast<uint8_t>(nt);
            block[1] = static_cast<uint8_t>(ns);
        }
    }
    return disk.image();
}

TEST_F(LocksTest, ChainOf683BlocksIsAcceptedAndALoopIsNot) {
    Insert(WholeDiskChain(true));
    ASSERT_NE(curvolumenode, nullptr);
    FileState state{};
    LONG error = -1;
    BPTR lock = Find("big", SHARED_LOCK, &error, &state);
    ASSERT_NE(lock, 0) << error;
    // The directory entry claims one block, so this number can only come from following the chain.
    EXPECT_EQ(state.blocks, 683);
    EXPECT_EQ(state.size, 682u * 254 + 254);
    Free(lock);

    Insert(WholeDiskChain(false));  // the 683rd block links on to 1/0
    ASSERT_NE(curvolumenode, nullptr);
    // A chain still linking on after 683 blocks must repeat one. The lookup ends and treats the
    // entry as if it were absent.
    EXPECT_EQ(Find("big", SHARED_LOCK, &error), 0);
    EXPECT_EQ(error, ERROR_OBJECT_NOT_FOUND);
}

TEST_F(LocksTest, EntriesThatAreNoFilesArePassedOver) {
    ImageBuilder disk(testkit::BlankImage("work"));
    // Supplies a valid data block; the entry made with it, in slot 0, is overwritten next.
    BlockAddr live = disk.AddFile("abc", "live")[0];
    disk.SetEntry(0, RawEntry(0x00, "abc", live.track, live.sector));  // deleted, same block
    disk.SetEntry(1, RawEntry(0x80, "abc", live.track, live.sector));  // DEL file
    // A broken chain must not end the search, since a later slot with the same name may be good.
    disk.SetEntry(2, RawEntry(0x82, "abc", 40, 0));                    // chain off the disk
    disk.SetEntry(3, RawEntry(0x82, "abc", live.track, live.sector));
    Insert(disk.image());
    FileState state{};
    LONG error = -1;
    BPTR lock = Find("abc", SHARED_LOCK, &error, &state);
    ASSERT_NE(lock, 0);
    EXPECT_EQ(state.dirindex, 3);
    Free(lock);
}

// A disk file named like a special file must not stand in for it: the
// listing and the raw image are what every reader of the disk trusts.
TEST_F(LocksTest, SpecialNamesMeanTheSpecialFilesWhateverTheDirectoryHolds) {
    ImageBuilder disk(testkit::BlankImage("work"));
    for (const char* name : {"$", "$D64", "$opt"}) disk.AddFile(name, "fake");
    Insert(disk.image());
    const struct {
        const char* name;
        LONG key;
    } cases[] = {{"$", kKeyListing}, {"work:$d64", kKeyImage}, {"$OPT", kKeyOptimize}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileState state{};
        LONG error = -1;
        BPTR lock = Find(c.name, SHARED_LOCK, &error, &state);
        ASSERT_NE(lock, 0);
        EXPECT_EQ(error, 0);
        // The key tells the two apart: a lock on the fake file would carry its first block's
        // address.
        EXPECT_EQ(KeyOf(lock), c.key);
        EXPECT_EQ(state.dirindex, kNoDirIndex);
        Free(lock);
    }
}

TEST_F(LocksTest, ConflictMatrix) {
    ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("file", "x");
    Insert(disk.image());
    // An exclusive lock conflicts with any other on the same file, while special files can be
    // locked exclusively twice.
    struct Case {
        const char* name;
        LONG held;
        LONG wanted;
        LONG error;
    } cases[] = {
        {"file", SHARED_LOCK, SHARED_LOCK, 0},
        {"file", SHARED_LOCK, EXCLUSIVE_LOCK, ERROR_OBJECT_IN_USE},
        {"file", EXCLUSIVE_LOCK, SHARED_LOCK, ERROR_OBJECT_IN_USE},
        {"file", EXCLUSIVE_LOCK, EXCLUSIVE_LOCK, ERROR_OBJECT_IN_USE},
        {"file", 5, SHARED_LOCK, 0},  // only -1 is exclusive
        {"$d64", EXCLUSIVE_LOCK, EXCLUSIVE_LOCK, 0},
        {"$", EXCLUSIVE_LOCK, SHARED_LOCK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.held) + " " + std::to_string(c.wanted));
        LONG error = -1;
        BPTR held = Find(c.name, c.held, &error);
        ASSERT_NE(held, 0);
        BPTR wanted = Find(c.name, c.wanted, &error);
        EXPECT_EQ(error, c.error);
        // A refusal must give both no lock and an error, a grant both a lock and 0.
        EXPECT_EQ(wanted != 0, c.error == 0);
        if (wanted) Free(wanted);
        Free(held);
        // With the first lock gone the second is granted.
        BPTR again = Find(c.name, c.wanted, &error);
        EXPECT_NE(again, 0);
        Free(again);
    }
}

TEST_F(LocksTest, LockChainNewestFirstAndForeignLocksIgnored) {
    ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("file", "x");
    Insert(disk.image());
    LONG error = -1;
    BPTR first = Find("file", SHARED_LOCK, &error);
    BPTR second = Find("", SHARED_LOCK, &error);
    FileLock* newest = curvolumenode->locklist;
    ASSERT_EQ(MKBADDR(newest), second);
    // fl_Link holds the plain address of the next lock, not its BPTR form.
    EXPECT_EQ(newest->fl_Link, reinterpret_cast<BPTR>(BADDR(first)));

    // Never entered in the chain, so freelock must leave the list alone. The object is still the
    // test's to release afterwards.
    FileLock* stranger = static_cast<FileLock*>(IDOS->AllocDosObject(DOS_LOCK, nullptr));
    freelock(stranger);
    EXPECT_EQ(curvolumenode->locklist, newest);
    IDOS->FreeDosObject(DOS_LOCK, stranger);

    Free(first);  // from the middle of the chain
    EXPECT_EQ(curvolumenode->locklist, newest);
    // The first lock was the oldest and ended the chain, so its removal leaves the newest without
    // a successor.
    EXPECT_EQ(newest->fl_Link, 0);
    Free(second);
    EXPECT_EQ(curvolumenode->locklist, nullptr);
}

TEST_F(LocksTest, OptLookupCompactsOnAWritableVolumeOnly) {
    ImageBuilder disk(testkit::BlankImage("work"));
    disk.AddFile("one", "1");
    disk.AddFile("two", "2");
    disk.AddFile("three", "3");
    // Clearing the type byte deletes the entry but keeps its slot, so dirsize stays 3 until a
    // compaction.
    disk.Entry(1)[2] = 0;  // "two" deleted
    std::vector<uint8_t> image = disk.image();

    Insert(image, /*readOnly=*/true);
    LONG error = -1;
    EXPECT_EQ(Find("$opt", SHARED_LOCK, &error), 0);
    EXPECT_EQ(error, ERROR_DISK_WRITE_PROTECTED);
    // The refused lookup must leave the table as it was and schedule no write.
    EXPECT_EQ(dirsize, 3);
    EXPECT_EQ(host::PendingTimerRequests(), 0);

    Insert(image);
    BPTR lock = Find("$OPT", EXCLUSIVE_LOCK, &error);
    ASSERT_NE(lock, 0);
    EXPECT_EQ(dirsize, 2);
    EXPECT_EQ(TableNames(), (std::vector<std::string>{"one", "three"}));
    // Written at once: a change made in the next second to an entry it
    // moved would otherwise reach the disk beside the entry's old copy.
    EXPECT_EQ(host::PendingTimerRequests(), 0);
    Free(lock);
    // One directory sector has 256 / 32 = 8 slots, live or not.
    EXPECT_EQ(testkit::ListDirectory(Disk()).size(), 8u);
    EXPECT_EQ(testkit::ListDirectory(Disk())[1].name, "three");
}

TEST(StringSearch, FirstAndLastOccurrence) {
    const char* text = "a:b:c";
    // Searching for 0 finds the terminator, at index 5 of this five-character text.
    struct Case {
        int c;
        int first;  // -1: not found
        int last;
    } cases[] = {{':', 1, 3}, {'a', 0, 0}, {'x', -1, -1}, {0, 5, 5}};
    for (const Case& c : cases) {
        // Qualified because the C library's functions of the same name are visible too.
        char* first = ombrel::strchr(text, c.c);
        char* last = ombrel::strrchr(text, c.c);
        EXPECT_EQ(first ? first - text : -1, c.first) << c.c;
        EXPECT_EQ(last ? last - text : -1, c.last) << c.c;
    }
}

}  // namespace
}  // namespace volumetest
