// Lookups through the name index against a walk over the whole table, on
// directories that are hard to index, and after every kind of change.
#include <cstring>
#include <set>

#include "process/process.h"
#include "tests/support/d64_image.h"
#include "tests/volume/volume_env.h"

namespace volumetest {
namespace {

using namespace ombrel;
using testkit::ImageBuilder;
using Slots = std::vector<LONG>;

// What the lookup found before the index: every slot below dirsize whose
// name Stricmp takes for the one asked, in table order.
Slots WalkFor(const std::string& name) {
    Slots slots;
    char entryname[kNameLength + 1];
    for (LONG i = 0; i < dirsize; ++i) {
        copy64name(entryname, DirEntry(i) + kEntryName, kNameLength);
        if (IUtility->Stricmp(entryname, name.c_str()) == 0) slots.push_back(i);
    }
    return slots;
}

Slots IndexFor(const std::string& name) {
    Slots slots;
    for (LONG i = NextEntryNamed(name.c_str(), -1); i >= 0; i = NextEntryNamed(name.c_str(), i)) slots.push_back(i);
    return slots;
}

// Swaps bit 5 of each character in turn: the other case of a letter, and
// for other characters a neighbour that no case folding joins ('@' and '`',
// '[' and '{', '1' and DLE).
std::vector<std::string> Shifted(const std::string& name) {
    std::vector<std::string> variants;
    for (size_t i = 0; i < name.size(); ++i) {
        std::string variant = name;
        variant[i] = static_cast<char>(variant[i] ^ 0x20);
        if (variant[i] != '\0') variants.push_back(variant);
    }
    return variants;
}

// Every name of the table (every slot, files or not), in both cases, with
// each character shifted, cut short and grown; the special names and names
// no slot has.
std::set<std::string> Probes() {
    std::set<std::string> probes = {"$", "$d64", "$OPT", "nothing", "", "________________", "a", "A"};
    char entryname[kNameLength + 1];
    for (int i = 0; i < kDirEntries; ++i) {
        copy64name(entryname, DirEntry(i) + kEntryName, kNameLength);
        std::string name = entryname;
        probes.insert(name);
        std::string upper = name, lower = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        probes.insert(upper);
        probes.insert(lower);
        for (const std::string& variant : Shifted(name)) probes.insert(variant);
        if (!name.empty()) probes.insert(name.substr(0, name.size() - 1));
        probes.insert(name + "x");
    }
    return probes;
}

void ExpectIndexAgreesWithWalk(const char* after) {
    SCOPED_TRACE(after);
    ASSERT_TRUE(NameIndexHolds());
    for (const std::string& name : Probes()) EXPECT_EQ(IndexFor(name), WalkFor(name)) << "\"" << name << "\"";
}

std::vector<uint8_t> Entry(uint8_t type, const std::vector<uint8_t>& name, int track = 1, int sector = 0) {
    std::vector<uint8_t> e(32, 0);
    e[2] = type;
    e[3] = static_cast<uint8_t>(track);
    e[4] = static_cast<uint8_t>(sector);
    std::fill(e.begin() + 5, e.begin() + 21, 0xA0);
    std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 16), e.begin() + 5);
    e[30] = 1;
    return e;
}

std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

// Duplicates, twins in letter case, names the character table folds
// together, deleted and empty slots, a name cut by a fill byte, one of 16
// characters without fill, names a shifted bit apart.
std::vector<uint8_t> AwkwardDisk() {
    ImageBuilder disk(testkit::BlankImage("awkward"));
    struct Slot {
        uint8_t type;
        std::vector<uint8_t> name;
    } slots[] = {
        {0x82, Bytes("DUP")}, {0x82, Bytes("dup")},
        {0x00, Bytes("DUP")},  // deleted, its name kept
        {0x82, Bytes("DUP")},
        {0x82, Bytes("X\x5B")}, {0x82, Bytes("X\x5F")},  // "x[" and "x{"
        {0x82, Bytes("X\x40")},                         // "x@"
        {0x82, Bytes("Y\x60")}, {0x81, Bytes("Y\xC1")}, {0x82, Bytes("Y\x5F")},  // "y_" twice, "y{"
        {0x82, Bytes("AB\xA0" "CD")},                   // reads as "ab"
        {0x82, Bytes("SIXTEEN CHARS!!!")},
        {0x82, {}},                                     // an empty name
        {0x82, std::vector<uint8_t>(16, 0x00)},          // sixteen codes outside the table
        {0x82, Bytes("1")},
        {0x82, Bytes("AB")},
        {0x00, {}},                                     // an empty slot
        {0x82, Bytes("lAST")},
    };
    int index = 0;
    for (const Slot& slot : slots) disk.SetEntry(index++, Entry(slot.type, slot.name));
    return disk.image();
}

// 144 entries: names that differ in one character, case twins and
// duplicates among them.
std::vector<uint8_t> FullDisk() {
    ImageBuilder disk(testkit::BlankImage("full"));
    for (int i = 0; i < kDirEntries; ++i) {
        char name[17];
        std::snprintf(name, sizeof name, i % 7 == 0 ? "F%03d" : "f%03d", i % 100);
        disk.SetEntry(i, Entry(i % 11 == 5 ? 0x00 : 0x82, testkit::ToPetscii(name)));
    }
    return disk.image();
}

using NameIndexTest = VolumeTest;

TEST_F(NameIndexTest, LookupsFindWhatAWalkOverTheTableFinds) {
    for (const std::vector<uint8_t>& image : {AwkwardDisk(), FullDisk()}) {
        Insert(image);
        ASSERT_NE(curvolumenode, nullptr);
        ExpectIndexAgreesWithWalk("insertion");

        // A rename, by the bytes written into the name field.
        asciito64(DirEntry(1) + kEntryName, "dup", kNameLength);
        IndexEntries(1, 1);
        ExpectIndexAgreesWithWalk("rename to a twin");
        asciito64(DirEntry(0) + kEntryName, "X{", kNameLength);
        IndexEntries(0, 1);
        ExpectIndexAgreesWithWalk("rename to a shifted name");

        // A delete changes the type byte only.
        DirEntry(3)[kEntryType] = 0;
        ExpectIndexAgreesWithWalk("delete");

        // An entry appended, where one was before, and the table trimmed.
        if (dirsize < kDirEntries) {
            asciito64(DirEntry(dirsize) + kEntryName, "dup", kNameLength);
            DirEntry(dirsize)[kEntryType] = 0x82;
            IndexEntries(dirsize, 1);
            ++dirsize;
            ExpectIndexAgreesWithWalk("append");
        }
        dirsize -= 2;
        ExpectIndexAgreesWithWalk("fewer slots in use");
        dirsize += 2;

        OptimizeDirectory();
        ExpectIndexAgreesWithWalk("compaction");

        // The table scribbled over, then read again from the disk.
        std::memset(directory, 0x41, sizeof directory);
        ASSERT_TRUE(ReadDirectory());
        ExpectIndexAgreesWithWalk("directory read again");
    }
}

TEST_F(NameIndexTest, AnotherDiskAndAnEmptyDriveLeaveNoStaleSlots) {
    Insert(FullDisk());
    ExpectIndexAgreesWithWalk("full disk");
    Insert(AwkwardDisk());
    ExpectIndexAgreesWithWalk("another disk");
    Eject();
    Insert(testkit::BlankImage("empty"));
    ExpectIndexAgreesWithWalk("an empty disk");
    LONG error = 0;
    EXPECT_EQ(Find("f001", SHARED_LOCK, &error), 0);
    EXPECT_EQ(error, ERROR_OBJECT_NOT_FOUND);
}

// The index leaves bit 5 out of every character: whatever the utility
// library takes as equal must differ in that bit alone.
TEST_F(NameIndexTest, CaseFoldingJoinsOnlyCharactersOneBitApart) {
    for (int a = 1; a < 256; ++a) {
        for (int b = a + 1; b < 256; ++b) {
            const char x[2] = {static_cast<char>(a), 0};
            const char y[2] = {static_cast<char>(b), 0};
            if (IUtility->Stricmp(x, y) != 0) continue;
            EXPECT_EQ(a ^ b, 0x20) << a << " " << b;
        }
    }
}

}  // namespace
}  // namespace volumetest
