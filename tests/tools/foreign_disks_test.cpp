// Disks other programs wrote: relative files, GEOS files, loop files,
// error bytes, damage and images that are no disk, each made as that
// program makes it (cbmconvert and cc1541 run here) or byte by byte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>

#include "tests/support/d64_image.h"
#include "tool_runner.h"

extern char** environ;

namespace tooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ForeignDisksTest = ToolTest;

const char kSound[] = "consistent\n0 used blocks owned by nothing\n";

std::string AsText(const std::vector<uint8_t>& image) { return std::string(image.begin(), image.end()); }

// Runs another program in folder dir, its output discarded; its exit status.
int RunProgram(const std::vector<std::string>& args, const std::string& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
#endif
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A relative file of 20-byte records, written by cbmconvert from a PC64
// .R00 file: its side sector is on the disk, its 7-letter name padded
// with NUL bytes as the .R00 file pads it.
std::string RelativeDisk(const std::string& dir) {
    std::string header = std::string("C64File\0", 8) + std::string("RELFILE") + std::string(9, '\0') +
                         std::string(1, '\0') + std::string(1, '\x14');
    WriteFile(dir + "/relfile.r00", header + Pattern(20 * 300, 7));
    EXPECT_EQ(RunProgram({"cbmconvert", "-D4", "rel.d64", "-p", "relfile.r00"}, dir), 0);
    return dir + "/rel.d64";
}
const char kRelName[] = "relfile#00#00#00#00#00#00#00#00#00";

// A GEOS VLIR application in the exchange form, as the format notes lay
// it out: the signature block, the info block, the record block (each
// record's block count and the bytes used in its last block, 0x00 0xFF
// for an empty record), then the records, each padded to whole blocks
// but the last. cbmconvert writes it onto a plain disk.
std::string GeosDisk(const std::string& dir) {
    std::string first = Pattern(300, 1), third = Pattern(10, 2);
    // Record 0: two blocks, 46 bytes in the last; record 1 empty; record 2:
    // one block of 10 bytes. Five blocks: info, index and three record blocks.
    std::string data = first + std::string(2 * 254 - first.size(), '\0') + third;
    WriteFile(dir + "/geoapp.cvt", GeosExchangeForm({{2, 300 - 254 + 1}, {0, 0xFF}, {1, 11}}, data, 5));
    EXPECT_EQ(RunProgram({"cbmconvert", "-D4", "geos.d64", "-n", "geoapp.cvt"}, dir), 0);
    return dir + "/geos.d64";
}

// A file and a loop file naming its first block, as cc1541 -l writes them.
std::string LoopDisk(const std::string& dir) {
    WriteFile(dir + "/demo.prg", Pattern(1000, 3));
    EXPECT_EQ(RunProgram({"cc1541", "-n", "loops", "-f", "demo", "-w", "demo.prg", "-f", "alias", "-l", "demo",
                          "loop.d64"},
                         dir),
              0);
    return dir + "/loop.d64";
}

// Other programs' structures are told truly and kept by every command:
// check finds the disk sound, validate changes nothing, files put until
// the disk is full take none of their blocks, and deleting the files
// frees all they owned.
TEST_F(ForeignDisksTest, StructuresOfOtherProgramsAreKeptAndFreedWithTheirFiles) {
    struct Case {
        const char* what;
        std::string (*make)(const std::string& dir);
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"relative file", RelativeDisk, {kRelName}},
        {"GEOS VLIR file", GeosDisk, {"geoapp"}},
        {"loop file", LoopDisk, {"demo", "alias"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = c.make(dir_);
        ASSERT_TRUE(FileExists(image));
        const std::string made = ReadFile(image);
        Result check = RunTool({"check", image});
        EXPECT_TRUE(Exited(check, 0));
        EXPECT_EQ(check.out, kSound);
        Result validate = RunTool({"validate", image});
        EXPECT_TRUE(Exited(validate, 0));
        EXPECT_EQ(validate.out, "nothing to repair\n");
        EXPECT_TRUE(ReadFile(image) == made);

        // Fill the disk: a block the structure owns but the chain does not
        // would go to a new file and show as shared.
        WriteFile(Path("part"), Pattern(60 * 254, 4));
        for (int i = 0; i < 20; ++i) {
            if (RunTool({"put", image, Path("part"), "part" + std::to_string(i)}).status != 0) break;
        }
        EXPECT_EQ(RunTool({"check", image}).out, kSound);
        for (int i = 0; i < 20; ++i) RunTool({"rm", image, "part" + std::to_string(i)});

        for (const std::string& file : c.files) {
            ASSERT_TRUE(Exited(RunTool({"rm", image, file}), 0)) << file;
            EXPECT_EQ(RunTool({"check", image}).out, kSound) << "after rm " << file;
            if (c.files.size() > 1 && file == c.files[0]) {
                // The alias keeps the blocks and reads the data still.
                EXPECT_EQ(RunTool({"get", image, c.files[1], "-"}).out, Pattern(1000, 3));
            }
        }
    }
}

// A disk with a looping directory: 18/1 links back to itself.
std::string LoopingDirectory(const std::string& path) {
    testkit::ImageBuilder disk(testkit::BlankImage("looping"));
    disk.AddFile("one", std::string(600, 'a'));
    disk.AddFile("two", std::string(300, 'b'));
    disk.AddFile("three", std::string(10, 'c'));
    disk.Block(18, 1)[0] = 18;
    disk.Block(18, 1)[1] = 1;
    WriteFile(path, AsText(disk.image()));
    return path;
}

// Damage a write would spread is refused whatever cannot be read, and the
// image stays as it was; validate ends a looping directory at the repeat.
TEST_F(ForeignDisksTest, TheGuardRefusesDamageAWriteWouldSpread) {
    WriteFile(Path("src"), "new data");
    // "two" runs into the last block of "one"; 683 error bytes, one of
    // them flagging a block no file uses.
    testkit::ImageBuilder crossed(testkit::BlankImage("crossed"));
    std::vector<testkit::BlockAddr> one = crossed.AddFile("one", std::string(600, 'a'));
    std::vector<testkit::BlockAddr> two = crossed.AddFile("two", std::string(300, 'b'));
    crossed.Block(two[0].track, two[0].sector)[0] = uint8_t(one[2].track);
    crossed.Block(two[0].track, two[0].sector)[1] = uint8_t(one[2].sector);
    std::string errors(683, '\x01');
    errors[600] = '\x05';
    WriteFile(Path("crossed.d64"), AsText(crossed.image()) + errors);
    // A chain that leaves the disk.
    testkit::ImageBuilder broken(testkit::BlankImage("broken"));
    std::vector<testkit::BlockAddr> chain = broken.AddFile("broken", std::string(600, 'x'));
    broken.Block(chain[0].track, chain[0].sector)[0] = 40;
    WriteFile(Path("broken.d64"), AsText(broken.image()));

    // A directory sector that cannot be read: the handler finds no volume
    // there and refuses the write itself.
    testkit::ImageBuilder hidden(testkit::BlankImage("hidden"));
    hidden.AddFile("one", std::string(600, 'a'));
    std::string unreadable(683, '\x01');
    unreadable[358] = '\x05';  // 18/1
    WriteFile(Path("hidden.d64"), AsText(hidden.image()) + unreadable);

    struct Case {
        std::string image;
        std::string said;
    };
    const Case cases[] = {
        {LoopingDirectory(Path("looping.d64")), "directory chain loops back to 18/1"},
        {Path("hidden.d64"), "block 18/1 (a directory sector) cannot be read"},
        {Path("crossed.d64"), "entry 1 \"two\": block " + std::to_string(one[2].track) + "/" +
                                  std::to_string(one[2].sector) + " is also in entry 0 \"one\""},
        {Path("broken.d64"), "entry 0 \"broken\": block 40/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string before = ReadFile(c.image);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"put", c.image, Path("src"), "new"}, {"rm", c.image, "one"},
              {"mv", c.image, "two", "moved"}}) {
            Result refused = RunTool(args);
            EXPECT_TRUE(Exited(refused, 1)) << args[0];
            EXPECT_THAT(refused.err, HasSubstr(c.said)) << args[0];
            if (c.image != Path("hidden.d64")) {
                EXPECT_THAT(refused.err, HasSubstr("would spread the damage")) << args[0];
            }
        }
        EXPECT_TRUE(ReadFile(c.image) == before);
    }

    // The loop ends where the directory repeats: three files, once each.
    std::string looping = Path("looping.d64");
    Result validate = RunTool({"validate", looping});
    EXPECT_TRUE(Exited(validate, 0));
    EXPECT_THAT(validate.out, HasSubstr("directory chain loops back to 18/1: the directory now ends at 18/1\n"));
    EXPECT_EQ(RunTool({"check", looping}).out, kSound);
    EXPECT_EQ(RunTool({"ls", looping}).out, "one\ntwo\nthree\n");
    EXPECT_TRUE(Exited(RunTool({"put", looping, Path("src"), "new"}), 0));
    EXPECT_EQ(RunTool({"check", looping}).out, kSound);
}

// Error bytes end to end: check reads on and names what cannot be read,
// ls lists the file it cannot size, export keeps the error bytes, import
// takes the blocks and says what becomes of the flags.
TEST_F(ForeignDisksTest, ErrorBytesAreReadPastReportedAndKept) {
    testkit::ImageBuilder disk(testkit::BlankImage("errors"));
    std::vector<testkit::BlockAddr> bad = disk.AddFile("bad", Pattern(600, 5));
    disk.AddFile("good", Pattern(300, 6));
    std::string errors(683, '\x01');
    errors[size_t(testkit::Ts2Offset(bad[1].track, bad[1].sector) / 256)] = '\x05';
    errors[600] = '\x05';  // a block no file uses
    std::string image = AsText(disk.image()) + errors;
    WriteFile(image_, image);

    Result check = RunTool({"check", image_, "--on-error=abort"});
    EXPECT_TRUE(Exited(check, 1));
    std::string badBlock = std::to_string(bad[1].track) + "/" + std::to_string(bad[1].sector);
    EXPECT_THAT(check.out, HasSubstr("block " + badBlock + " of entry 0 \"bad\" cannot be read\n"));
    EXPECT_THAT(check.out, HasSubstr("cannot be read; no file uses it\n"));
    EXPECT_THAT(check.out, HasSubstr("1 problem\n"));

    Result ls = RunTool({"ls", image_});
    EXPECT_TRUE(Exited(ls, 1));
    EXPECT_EQ(ls.out, "bad\ngood\n");
    EXPECT_THAT(ls.err, HasSubstr("bad: entry 0: block " + badBlock + " cannot be read"));

    Result exported = RunTool({"export", image_, Path("out.d64")});
    EXPECT_TRUE(Exited(exported, 0));
    EXPECT_TRUE(ReadFile(Path("out.d64")) == image);

    NewImage(Path("fresh.d64"), "fresh");
    Result imported = RunTool({"import", Path("fresh.d64"), image_});
    EXPECT_TRUE(Exited(imported, 0));
    EXPECT_THAT(imported.err, HasSubstr("an image with error bytes"));
    EXPECT_EQ(RunTool({"get", Path("fresh.d64"), "bad", "-"}).out, Pattern(600, 5));
    EXPECT_EQ(RunTool({"check", Path("fresh.d64")}).out, kSound);
}

// A record longer than the exchange form can give (its block count is one
// byte) is refused by get, not written with its length cut.
TEST_F(ForeignDisksTest, ARecordTooLongForTheExchangeFormIsNotGivenOut) {
    GeosDisk(dir_);
    std::string cvt = ReadFile(Path("geoapp.cvt")).substr(0, 2 * 254);
    std::string records(254, '\0');
    records[0] = char(200);  // two records of 200 whole blocks
    records[1] = '\xFF';
    records[2] = char(200);
    records[3] = '\xFF';
    WriteFile(Path("two.cvt"), cvt + records + Pattern(400 * 254, 9));
    const std::string disk = Path("long.d64");
    NewImage(disk, "long");
    ASSERT_TRUE(Exited(RunTool({"put", disk, Path("two.cvt")}), 0));

    // Record 0 runs on into record 1's blocks, record 1 becomes empty: a
    // sound file of one record of 400 blocks.
    std::string image = ReadFile(disk);
    auto at = [&](int track, int sector) { return size_t(testkit::Ts2Offset(track, sector)); };
    size_t slot = at(18, 1);
    size_t index = at(uint8_t(image[slot + 3]), uint8_t(image[slot + 4]));
    size_t block = at(uint8_t(image[index + 2]), uint8_t(image[index + 3]));
    while (image[block] != 0) block = at(uint8_t(image[block]), uint8_t(image[block + 1]));
    image[block] = image[index + 4];
    image[block + 1] = image[index + 5];
    image[index + 4] = 0;
    image[index + 5] = '\xFF';
    WriteFile(disk, image);
    ASSERT_EQ(RunTool({"check", disk}).out, kSound);

    Result got = RunTool({"get", disk, "geoapp", Path("out.cvt")});
    EXPECT_TRUE(Exited(got, 1));
    EXPECT_THAT(got.err, HasSubstr("record 0 has 400 blocks"));
    EXPECT_FALSE(FileExists(Path("out.cvt")));
}

// A GEOS file whose info block cannot be read may be a VLIR file: check
// says what cannot be read, not that its block count is wrong, and
// validate leaves its entry as it is.
TEST_F(ForeignDisksTest, AGeosFileWhoseInfoBlockCannotBeReadIsKeptAsItIs) {
    std::string disk = ReadFile(GeosDisk(dir_));
    const size_t slot = (357 + 1) * 256;
    int track = uint8_t(disk[slot + 0x15]), sector = uint8_t(disk[slot + 0x16]);
    std::string errors(683, '\x01');
    errors[size_t(testkit::Ts2Offset(track, sector) / 256)] = '\x05';
    const std::string image = disk + errors;
    WriteFile(image_, image);

    Result check = RunTool({"check", image_, "--on-error=ignore-all"});
    EXPECT_TRUE(Exited(check, 1));
    std::string info = std::to_string(track) + "/" + std::to_string(sector);
    EXPECT_THAT(check.out, HasSubstr("block " + info + " of "));
    EXPECT_THAT(check.out, HasSubstr("\"geoapp\": block " + info + " cannot be read; the file is kept as it is"));
    EXPECT_THAT(check.out, Not(HasSubstr("block count")));
    Result validate = RunTool({"validate", image_, "--on-error=ignore-all"});
    EXPECT_THAT(validate.out, Not(HasSubstr("corrected")));
    EXPECT_TRUE(ReadFile(image_) == image);
    // Its records cannot be found: extract says so instead of copying the
    // index block as the file.
    Result extract = RunTool({"extract", image_, Path("out"), "--on-error=ignore-all"});
    EXPECT_TRUE(Exited(extract, 1));
    EXPECT_THAT(extract.err, HasSubstr("geoapp: block " + info + " cannot be read"));
    EXPECT_FALSE(FileExists(Path("out/geoapp.usr")));
}

// A VLIR index that names its first record's chain again in place of its
// third record: the file's blocks are counted once (its entry and the BAM
// say 4), check calls the repeat damage, and validate keeps it all as it
// is, its count too.
TEST_F(ForeignDisksTest, AVlirIndexThatNamesARecordTwiceIsDamageCountedOnce) {
    std::string made = ReadFile(GeosDisk(dir_));
    testkit::ImageBuilder disk(std::vector<uint8_t>(made.begin(), made.end()));
    uint8_t* entry = disk.Entry(0);
    uint8_t* index = disk.Block(entry[3], entry[4]);
    ASSERT_EQ(index[4], 0);  // record 1 is empty
    int third = index[6], thirdSector = index[7];
    index[6] = index[2];
    index[7] = index[3];
    disk.MarkFree(third, thirdSector);
    entry[30] = 4;
    const std::string image = AsText(disk.image());
    WriteFile(image_, image);
    const std::string record = std::to_string(index[2]) + "/" + std::to_string(index[3]);

    Result check = RunTool({"check", image_});
    EXPECT_TRUE(Exited(check, 1));
    EXPECT_THAT(check.out, HasSubstr("\"geoapp\": its index names the record chain at " + record + " twice"));
    EXPECT_THAT(check.out, Not(HasSubstr("block count")));
    Result validate = RunTool({"validate", image_});
    EXPECT_THAT(validate.out, HasSubstr("names the record chain at " + record + " twice: left alone"));
    EXPECT_THAT(validate.out, Not(HasSubstr("corrected")));
    EXPECT_THAT(validate.out, Not(HasSubstr("a block with")));
    EXPECT_TRUE(ReadFile(image_) == image);
}

// A relative file whose side-sector chain runs on into its own data chain:
// validate tells it as a cross-link within the file and leaves it.
TEST_F(ForeignDisksTest, AFileThatReachesItsOwnBlockTwiceIsToldSo) {
    std::string made = ReadFile(RelativeDisk(dir_));
    testkit::ImageBuilder disk(std::vector<uint8_t>(made.begin(), made.end()));
    uint8_t* entry = disk.Entry(0);
    uint8_t* first = disk.Block(entry[3], entry[4]);
    uint8_t* side = disk.Block(entry[0x15], entry[0x16]);
    ASSERT_EQ(side[0], 0);  // one side sector
    side[0] = first[0];
    side[1] = first[1];
    const std::string image = AsText(disk.image());
    WriteFile(image_, image);
    const std::string again = std::to_string(first[0]) + "/" + std::to_string(first[1]);
    Result validate = RunTool({"validate", image_});
    EXPECT_THAT(validate.out, HasSubstr("block " + again + " is reached twice within the file: left alone"));
    EXPECT_THAT(validate.out, Not(HasSubstr("a block with")));
    EXPECT_TRUE(ReadFile(image_) == image);
}

// A disk whose BAM or a directory sector cannot be read makes no volume:
// check and the other commands say which block it is and that the disk
// cannot be judged, never that it is no DOS disk.
TEST_F(ForeignDisksTest, AnUnreadableBamOrDirectorySectorIsToldAsSuch) {
    testkit::ImageBuilder disk(testkit::BlankImage("unjudged"));
    for (int i = 0; i < 9; ++i) disk.AddFile("file" + std::to_string(i), Pattern(100, i));
    ASSERT_GE(disk.DirSectors().size(), 2u);
    const testkit::BlockAddr second = disk.DirSectors()[1];
    struct Case {
        testkit::BlockAddr block;
        std::string said;
    };
    const Case cases[] = {
        {{18, 0}, "block 18/0 (the BAM) cannot be read: the disk cannot be judged"},
        {second, "block " + std::to_string(second.track) + "/" + std::to_string(second.sector) +
                     " (a directory sector) cannot be read: the disk cannot be judged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        std::string errors(683, '\x01');
        errors[size_t(testkit::Ts2Offset(c.block.track, c.block.sector) / 256)] = '\x05';
        WriteFile(image_, AsText(disk.image()) + errors);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"check", image_}, {"check", image_, "--on-error=ignore-all"}, {"ls", image_}}) {
            Result result = RunTool(args);
            EXPECT_TRUE(Exited(result, 1)) << args[0];
            EXPECT_THAT(result.err, HasSubstr(c.said)) << args[0];
            EXPECT_THAT(result.err, Not(HasSubstr("not a DOS disk"))) << args[0];
        }
    }
}

// Images that are no 1541 DOS disk are said to be so and imported only
// with --force.
TEST_F(ForeignDisksTest, AnImageThatIsNoDiskIsSaidToBeOne) {
    WriteFile(Path("zeros.d64"), std::string(174848, '\0'));
    Result check = RunTool({"check", Path("zeros.d64")});
    EXPECT_TRUE(Exited(check, 1));
    EXPECT_THAT(check.out, HasSubstr("no 1541 DOS disk: the BAM's DOS version byte is 0x00"));
    EXPECT_THAT(check.out, Not(HasSubstr("consistent")));
    const std::string before = ReadFile(image_);
    Result refused = RunTool({"import", image_, Path("zeros.d64")});
    EXPECT_TRUE(Exited(refused, 1));
    EXPECT_THAT(refused.err, HasSubstr("--force imports it all the same"));
    EXPECT_TRUE(ReadFile(image_) == before);
    EXPECT_TRUE(Exited(RunTool({"import", "--force", image_, Path("zeros.d64")}), 0));
}

// A VLIR file goes out in its exchange form, which cbmconvert and put
// take back.
TEST_F(ForeignDisksTest, AVlirFileGoesOutInItsExchangeForm) {
    std::string image = GeosDisk(dir_);
    const std::string cvt = ReadFile(Path("geoapp.cvt"));
    Result got = RunTool({"get", image, "geoapp", Path("out.cvt")});
    ASSERT_TRUE(Exited(got, 0));
    std::string out = ReadFile(Path("out.cvt"));
    ASSERT_EQ(out.size(), cvt.size());
    EXPECT_EQ(out.substr(30, 28), "PRG formatted GEOS file V1.0");
    EXPECT_TRUE(out.substr(254) == cvt.substr(254));  // info block, record block, records
    std::remove(Path("geos.d64").c_str());
    ASSERT_EQ(RunProgram({"cbmconvert", "-D4", "again.d64", "-n", "out.cvt"}, dir_), 0);
    EXPECT_EQ(RunTool({"check", Path("again.d64")}).out, kSound);
    EXPECT_TRUE(RunTool({"get", Path("again.d64"), "geoapp", "-"}).out.substr(254) == cvt.substr(254));
    // extract gives it in that form too, not its index block alone.
    ASSERT_TRUE(Exited(RunTool({"extract", Path("again.d64"), Path("out")}), 0));
    EXPECT_TRUE(ReadFile(Path("out/geoapp.usr")).substr(254) == cvt.substr(254));

    // put lays it out again, on a disk without the GEOS signature too (and
    // says what that means); it is owned whole and freed whole.
    NewImage(Path("plain.d64"), "plain");
    Result put = RunTool({"put", Path("plain.d64"), Path("out.cvt")});
    EXPECT_TRUE(Exited(put, 0));
    EXPECT_THAT(put.err, HasSubstr("does not say \"GEOS format\""));
    EXPECT_EQ(RunTool({"check", Path("plain.d64")}).out, kSound);
    EXPECT_TRUE(RunTool({"get", Path("plain.d64"), "geoapp", "-"}).out.substr(254) == cvt.substr(254));
    EXPECT_TRUE(Exited(RunTool({"put", Path("plain.d64"), Path("out.cvt")}), 1));  // the name is there
    EXPECT_TRUE(Exited(RunTool({"rm", Path("plain.d64"), "geoapp"}), 0));
    EXPECT_EQ(RunTool({"check", Path("plain.d64")}).out, kSound);
}

// A Convert file whose entry, info block or records the disk's rules
// would not read as a GEOS VLIR file is refused before anything is
// written; an entry left open is written closed, as the file is whole.
TEST_F(ForeignDisksTest, AConvertFileThatLiesIsRefusedAndTheDiskKept) {
    GeosDisk(dir_);
    const std::string good = ReadFile(Path("geoapp.cvt"));
    struct Case {
        const char* what;
        size_t at;
        std::string bytes;
        size_t keep = std::string::npos;  // where the file is cut
    };
    const Case cases[] = {
        {"a deleted entry", 0, std::string(1, '\0')},
        {"a relative entry", 0, "\x84"},
        {"no GEOS file type", 22, std::string(1, '\0')},
        {"no info block", 254, std::string(3, '\0')},
        {"a special name", 3, "$\xA0"},
        {"records past its end", 0, std::string(1, '\x83'), 3 * 254 + 300},
        {"records the disk has no room for", 2 * 254, std::string(254, '\xFF')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string cvt = good.substr(0, c.keep);
        cvt.replace(c.at, c.bytes.size(), c.bytes);
        WriteFile(Path("lie.cvt"), cvt);
        NewImage(Path("plain.d64"), "plain");
        const std::string before = ReadFile(Path("plain.d64"));
        Result put = RunTool({"put", Path("plain.d64"), Path("lie.cvt")});
        EXPECT_TRUE(Exited(put, 1));
        EXPECT_THAT(put.err, HasSubstr("nothing was changed"));
        EXPECT_TRUE(ReadFile(Path("plain.d64")) == before);
        std::remove(Path("plain.d64").c_str());
    }

    std::string open = good;
    open[0] = '\x03';
    WriteFile(Path("open.cvt"), open);
    NewImage(Path("plain.d64"), "plain");
    EXPECT_TRUE(Exited(RunTool({"put", Path("plain.d64"), Path("open.cvt")}), 0));
    EXPECT_EQ(uint8_t(ReadFile(Path("plain.d64"))[(357 + 1) * 256 + 2]), 0x83);
    EXPECT_EQ(RunTool({"check", Path("plain.d64")}).out, kSound);
}

// Directory art and names as other programs leave them: ls -l shows DEL
// entries and empty names; messages show a name's NUL bytes escaped.
// ls -l and ls --json count the blocks of a structure the handler does not
// follow as the directory does, and give a VLIR file the size of what get
// gives of it.
TEST_F(ForeignDisksTest, ListingsCountTheBlocksOfWholeStructures) {
    struct Case {
        const char* what;
        std::string (*make)(const std::string& dir);
        const char* name;
        int blocks;
    };
    const Case cases[] = {
        {"relative file", RelativeDisk, kRelName, 25},
        {"GEOS VLIR file", GeosDisk, "geoapp", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = c.make(dir_);
        EXPECT_THAT(RunTool({"dir", image}).out, HasSubstr(std::to_string(c.blocks) + " "));
        std::string bytes = std::to_string(RunTool({"get", image, c.name, "-"}).out.size());
        Result json = RunTool({"ls", "--json", image});
        EXPECT_TRUE(Exited(json, 0));
        EXPECT_THAT(json.out, HasSubstr("\"blocks\": " + std::to_string(c.blocks) + ", \"bytes\": " + bytes + "}"));
        Result ls = RunTool({"ls", "-l", image});
        EXPECT_THAT(ls.out, HasSubstr(' ' + std::to_string(c.blocks) + "  "));
        EXPECT_THAT(ls.out, HasSubstr(" " + bytes + "  " + c.name));
    }
}

TEST_F(ForeignDisksTest, ListingsAndMessagesShowEveryEntryAndEveryByte) {
    WriteFile(Path("demo.prg"), Pattern(300, 8));
    ASSERT_EQ(RunProgram({"cc1541", "-n", "art", "-f", "----------", "-T", "DEL", "-L", "-f", "demo", "-w",
                          "demo.prg", "art.d64"},
                         dir_),
              0);
    Result ls = RunTool({"ls", "-l", Path("art.d64")});
    EXPECT_TRUE(Exited(ls, 0));
    EXPECT_EQ(ls.out, "  0  DEL  -  -     0       0  ----------\n  1  PRG  -  -     2     300  demo\n");
    EXPECT_EQ(RunTool({"ls", Path("art.d64")}).out, "demo\n");

    // A file whose name is empty keeps its blocks: validate frees none.
    testkit::ImageBuilder nameless(testkit::BlankImage("nameless"));
    nameless.AddFile("x", Pattern(600, 9));
    nameless.Entry(0)[5] = 0xA0;
    WriteFile(Path("nameless.d64"), AsText(nameless.image()));
    EXPECT_EQ(RunTool({"ls", "-l", Path("nameless.d64")}).out, "  0  PRG  -  -     3       0  \n");
    Result validate = RunTool({"validate", Path("nameless.d64")});
    EXPECT_TRUE(Exited(validate, 0));
    EXPECT_EQ(validate.out, "nothing to repair\n");
    EXPECT_EQ(RunTool({"get", "--entry", "0", Path("nameless.d64"), "-"}).out, Pattern(600, 9));

    std::string rel = RelativeDisk(dir_);
    std::string bytes = ReadFile(rel);
    bytes[size_t(testkit::Ts2Offset(18, 1)) + 30] = 9;  // a block count that is wrong
    WriteFile(rel, bytes);
    Result check = RunTool({"check", rel});
    EXPECT_TRUE(Exited(check, 1));
    EXPECT_THAT(check.out, HasSubstr("entry 0 \"" + std::string(kRelName) + "\": block count 9 but the file has 25 blocks\n"));
}

// A put finishes the slot it wrote: for a new file the entry the handler
// appended, not an earlier one of the name that holds no file; for a file
// it replaces, that file's, whose blocks count as room.
TEST_F(ForeignDisksTest, PutFinishesTheSlotItWroteAndCountsTheBlocksItReplaces) {
    testkit::ImageBuilder disk(testkit::BlankImage("slots"));
    std::vector<testkit::BlockAddr> chain = disk.AddFile("foo", std::string(600, 'x'));
    disk.Block(chain[0].track, chain[0].sector)[0] = 40;  // leaves the disk: no file the handler lists
    WriteFile(image_, AsText(disk.image()));
    ASSERT_TRUE(Exited(RunTool({"put", "--force", "--type", "seq", image_, "-", "foo"}, "new"), 0));
    auto slots = [&] {
        std::string bytes = ReadFile(image_);
        return testkit::ListDirectory(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    };
    std::vector<testkit::DirEntryInfo> after = slots();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0].type, 0x82);  // the broken entry as it was
    EXPECT_EQ(after[1].name, "foo");
    EXPECT_EQ(after[1].type, 0x81);
    EXPECT_EQ(RunTool({"get", image_, "foo", "-"}).out, "new");

    // 600 of the 664 blocks in one file, 50 in another: a replacement may
    // take the 600 and the 14 left free, and no more.
    NewImage(Path("room.d64"));
    const size_t block = 254;
    Put(Path("room.d64"), "big", Pattern(600 * block, 3));
    Put(Path("room.d64"), "small", Pattern(50 * block, 6));
    Result tooBig = RunTool({"put", Path("room.d64"), "-", "big"}, Pattern(615 * block, 4));
    EXPECT_TRUE(Exited(tooBig, 1));
    EXPECT_THAT(tooBig.err, HasSubstr("the file needs 615 blocks, the disk has 14 free and 600 in the file it replaces"));
    ASSERT_TRUE(Exited(RunTool({"put", Path("room.d64"), "-", "big"}, Pattern(614 * block, 5)), 0));
    EXPECT_EQ(RunTool({"get", Path("room.d64"), "big", "-"}).out, Pattern(614 * block, 5));
}

}  // namespace
}  // namespace tooltest
