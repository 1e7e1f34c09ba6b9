// The built tool's commands cut off at every point a killed process or a
// power loss can stop them: each command runs once with its writes to the
// image recorded, and every state the image could be left in must be safe
// to go on with (the checker's safe mode) and hold every file as it was or
// as the command made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/crash_replay.h"
#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using replay::FileEvent;
using replay::ForEachKillState;
using replay::kSampledSubsets;
using replay::ReadWriteLog;
using replay::ReplayKills;
using replay::ReplayPowerLosses;
using replay::ReplayResult;
using replay::SafeWithFiles;
using replay::StateCheck;

// Runs the tool with the writes it makes to images recorded in the file
// log (appended to).
Result RunRecorded(const std::vector<std::string>& args, const std::string& log, const std::string& input = "") {
    setenv("OMBREL_WRITE_LOG", log.c_str(), 1);
    Result result = RunTool(args, input);
    unsetenv("OMBREL_WRITE_LOG");
    return result;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Every file the directory lists holds the bytes it had before or those the
// command gave it (one of `versions` for its name), the files of `kept`
// among them, and the state is safe.
std::string Holds(const std::vector<uint8_t>& image, const std::multimap<std::string, std::string>& versions,
                  const std::vector<std::string>& kept, const std::set<std::string>& anyBytes = {}) {
    std::string unsafe = SafeWithFiles(image, {});
    if (!unsafe.empty()) return unsafe;
    std::map<std::string, bool> seen;
    for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
        if (!entry.live || seen[entry.name]) continue;  // a name reaches its first file
        seen[entry.name] = true;
        if (anyBytes.count(entry.name)) continue;
        std::vector<uint8_t> data = testkit::ReadChain(image, entry.first);
        std::string text(data.begin(), data.end());
        bool known = false;
        auto [from, to] = versions.equal_range(entry.name);
        for (auto it = from; it != to; ++it) known = known || it->second == text;
        if (!known) return "\"" + entry.name + "\" holds bytes it never had";
    }
    for (const std::string& name : kept)
        if (!seen[name]) return "\"" + name + "\" is gone";
    return "";
}

class CrashReplayTest : public ToolTest {
protected:
    // The image made of files (written in this order), saved as image_.
    std::vector<uint8_t> Image(const std::vector<std::pair<std::string, std::string>>& files,
                               const std::string& name = "crash") {
        testkit::ImageBuilder disk(testkit::BlankImage(name));
        for (const auto& [file, data] : files) disk.AddFile(file, Bytes(data));
        return disk.image();
    }

    void Save(const std::string& path, const std::vector<uint8_t>& image) {
        WriteFile(path, std::string(image.begin(), image.end()));
    }

    // Runs args with the writes recorded; the events.
    std::vector<FileEvent> Record(const std::vector<std::string>& args, const std::string& input = "") {
        std::string log = Path("writes.log");
        Result run = RunRecorded(args, log, input);
        EXPECT_TRUE(Exited(run, 0));
        return ReadWriteLog(log);
    }

    // Every kill and power-loss state of events over start passes check.
    void ExpectSafe(const std::vector<uint8_t>& start, const std::vector<FileEvent>& events, const StateCheck& check,
                    int samples = kSampledSubsets) {
        ASSERT_FALSE(events.empty());
        if (std::getenv("CRASH_EVENTS"))
            for (const FileEvent& e : events) std::printf("%s %zu +%zu\n", e.sync ? "sync" : "write", e.offset / 256, e.bytes.size() / 256);
        ReplayResult kills = ReplayKills(start, events, check);
        EXPECT_EQ(kills.bad, 0) << kills.bad << " of " << kills.states << " states a kill leaves; first "
                                << kills.first;
        ReplayResult losses = ReplayPowerLosses(start, events, check, 1, samples);
        EXPECT_EQ(losses.bad, 0) << losses.bad << " of " << losses.states << " states a power loss leaves; first "
                                 << losses.first;
        size_t syncs = 0;
        for (const FileEvent& event : events) syncs += event.sync;
        std::printf("%zu writes, %zu fsyncs; %ld kill states, %ld power-loss states\n", events.size() - syncs, syncs,
                    kills.states, losses.states);
    }
};

// The write record's name comes from the environment: it is written only as
// the caller's own plain file, made readable by the owner alone (it holds
// every byte written to the disk), never through a symbolic link to another
// file nor into a FIFO nobody reads, and the command still does its work.
TEST_F(CrashReplayTest, TheWriteRecordIsKeptOnlyInAPlainFileOfItsOwn) {
    WriteFile(Path("src"), Pattern(3000, 5));
    WriteFile(Path("victim"), "keep me");
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("link.log").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo.log").c_str(), 0600), 0);
    const std::pair<const char*, std::string> cases[] = {{"a symbolic link", Path("link.log")},
                                                         {"a FIFO", Path("fifo.log")}};
    for (const auto& [what, log] : cases) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(Exited(RunRecorded({"put", image_, Path("src"), what}, log), 0));
        EXPECT_TRUE(ReadFile(Path("victim")) == "keep me") << "the record went through the link";
    }
    EXPECT_TRUE(Exited(RunRecorded({"put", image_, Path("src"), "plain"}, Path("plain.log")), 0));
    struct stat info {};
    ASSERT_EQ(stat(Path("plain.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(ReadWriteLog(Path("plain.log")).empty());
}

// import replaces the whole disk: at every point its directory lists the
// old disk's files as they were, or the new disk's, never one over the
// other's blocks.
TEST_F(CrashReplayTest, ImportLeavesTheOldDiskOrTheNew) {
    std::vector<std::pair<std::string, std::string>> olds, news;
    std::multimap<std::string, std::string> versions;
    for (int i = 0; i < 12; ++i) {
        olds.push_back({"old" + std::to_string(i), Pattern(700 + size_t(i) * 300, unsigned(i))});
        news.push_back({"new" + std::to_string(i), Pattern(2500 - size_t(i) * 150, unsigned(40 + i))});
    }
    for (const auto& file : olds) versions.insert(file);
    for (const auto& file : news) versions.insert(file);
    const std::vector<uint8_t> start = Image(olds, "old");
    Save(image_, start);
    Save(Path("new.d64"), Image(news, "new"));
    std::vector<FileEvent> events = Record({"import", image_, Path("new.d64")});
    ExpectSafe(start, events, [&](const std::vector<uint8_t>& image) { return Holds(image, versions, {}); });
    EXPECT_EQ(ReadFile(image_), ReadFile(Path("new.d64")));
}

// Where a listed VLIR file's info block, index or a record block is marked
// free; "" when all are used. Its entry is in 18/1.
std::string VlirMarkedUsed(const std::vector<uint8_t>& image, const std::string& name) {
    testkit::ImageBuilder disk(image);
    for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
        if (!entry.live || entry.name != name) continue;
        if (entry.index >= 8) return "\"" + name + "\" is past 18/1";
        const uint8_t* slot = image.data() + testkit::Ts2Offset(18, 1) + 32 * size_t(entry.index);
        std::vector<testkit::BlockAddr> blocks = {{slot[0x15], slot[0x16]}, entry.first};
        const uint8_t* index = image.data() + testkit::Ts2Offset(entry.first.track, entry.first.sector);
        for (int i = 0; i < 127 && index[2 + 2 * i] != 0; ++i) {
            testkit::BlockAddr at{index[2 + 2 * i], index[3 + 2 * i]};
            for (int n = 0; n < 683 && at.track != 0; ++n) {
                blocks.push_back(at);
                const uint8_t* block = image.data() + testkit::Ts2Offset(at.track, at.sector);
                at = {block[0], block[1]};
            }
        }
        for (const testkit::BlockAddr& block : blocks) {
            if (disk.IsFree(block.track, block.sector))
                return "\"" + name + "\" lists " + std::to_string(block.track) + "/" + std::to_string(block.sector) +
                       ", marked free";
        }
    }
    return "";
}

// put of a VLIR file in its exchange form: at every point the disk is
// safe, the other files hold their bytes, and once the entry is listed
// every block of the file is marked used.
TEST_F(CrashReplayTest, APutOfAVlirFileLeavesASoundDisk) {
    // Record 0: three blocks, full; record 1 empty; record 2: two blocks,
    // 20 bytes in the last.
    WriteFile(Path("geoapp.cvt"), GeosExchangeForm({{3, 0xFF}, {0, 0xFF}, {2, 21}}, Pattern(4 * 254 + 20, 60), 0));

    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 4; ++i) files.push_back({'f' + std::to_string(i), Pattern(900 + size_t(i) * 400, unsigned(i))});
    std::multimap<std::string, std::string> versions(files.begin(), files.end());
    std::vector<std::string> kept;
    for (const auto& file : files) kept.push_back(file.first);
    const std::vector<uint8_t> start = Image(files);
    Save(image_, start);
    std::vector<FileEvent> events = Record({"put", image_, Path("geoapp.cvt")});
    ExpectSafe(start, events, [&](const std::vector<uint8_t>& image) {
        std::string unsafe = Holds(image, versions, kept, {"geoapp"});
        return unsafe.empty() ? VlirMarkedUsed(image, "geoapp") : unsafe;
    });
    EXPECT_EQ(RunTool({"check", image_}).out, "consistent\n0 used blocks owned by nothing\n");
}

// put of a relative file from its PC64 form, into a directory with room
// and into one whose only sector is full (it grows by a sector): at every
// point the disk is safe and the other files hold their bytes; once the
// entry is listed its records are all there and every side sector and
// directory sector is marked used.
TEST_F(CrashReplayTest, APutOfARelativeFileLeavesASoundDisk) {
    const std::string records = Pattern(40 * 200, 70);  // 32 data blocks, one side sector
    WriteFile(Path("ledger.r00"), std::string("C64File\0", 8) + "LEDGER" + std::string(11, '\0') + "\x28" + records);
    for (int others : {4, 8}) {
        SCOPED_TRACE(others);
        std::remove(Path("writes.log").c_str());  // the log of one run only
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < others; ++i) files.push_back({'f' + std::to_string(i), Pattern(900 + size_t(i) * 400, unsigned(i))});
        std::multimap<std::string, std::string> versions(files.begin(), files.end());
        versions.insert({"ledger", records});
        std::vector<std::string> kept;
        for (const auto& file : files) kept.push_back(file.first);
        const std::vector<uint8_t> start = Image(files);
        Save(image_, start);
        std::vector<FileEvent> events = Record({"put", image_, Path("ledger.r00")});
        ExpectSafe(start, events, [&](const std::vector<uint8_t>& image) {
            std::string unsafe = Holds(image, versions, kept);
            if (!unsafe.empty()) return unsafe;
            testkit::ImageBuilder disk(image);
            int track = 18, sector = 1;
            for (int n = 0; n < 18 && track == 18; ++n) {
                if (disk.IsFree(18, sector)) return std::string("a directory sector is marked free");
                const uint8_t* block = image.data() + testkit::Ts2Offset(18, sector);
                for (int i = 0; i < 8; ++i) {
                    const uint8_t* slot = block + 32 * i;
                    if ((slot[2] & 7) != 4) continue;
                    if (disk.IsFree(slot[0x15], slot[0x16])) return std::string("the side sector is marked free");
                }
                track = block[0];
                sector = block[1];
            }
            return std::string();
        });
        EXPECT_EQ(RunTool({"check", image_}).out, "consistent\n0 used blocks owned by nothing\n");
        EXPECT_EQ(RunTool({"get", image_, "ledger", "-"}).out, records);
    }
}

// A rename that replaces a file whose entry lies in another page of the
// image (18/1 against 18/13): at every point the name reaches the old file
// or the renamed one, and the renamed file's bytes stay on the disk under
// one of its names.
TEST_F(CrashReplayTest, ARenameOverAFileInAnotherPageKeepsBothNamesSound) {
    std::vector<std::pair<std::string, std::string>> files;
    std::multimap<std::string, std::string> versions;
    std::vector<std::string> kept;
    for (int i = 0; i < 34; ++i) {
        std::string name = i == 1 ? "target" : i == 33 ? "source" : 'f' + std::to_string(i);
        files.push_back({name, Pattern(100 + size_t(i), unsigned(i))});
        versions.insert(files.back());
        if (i != 33) kept.push_back(name);
    }
    const std::string moved = files[33].second;
    versions.insert({"target", moved});
    const std::vector<uint8_t> start = Image(files);
    Save(image_, start);
    std::vector<FileEvent> events = Record({"mv", "--force", image_, "source", "target"});
    ExpectSafe(start, events, [&](const std::vector<uint8_t>& image) {
        std::string problem = Holds(image, versions, kept);
        if (!problem.empty()) return problem;
        for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
            if (!entry.live || (entry.name != "target" && entry.name != "source")) continue;
            std::vector<uint8_t> data = testkit::ReadChain(image, entry.first);
            if (std::string(data.begin(), data.end()) == moved) return std::string();
        }
        return std::string("the renamed file's bytes are under neither name");
    });
    const std::vector<uint8_t> end = Bytes(ReadFile(image_));
    EXPECT_EQ(testkit::ReadFile(end, "target"), Bytes(moved));
    EXPECT_EQ(Holds(end, versions, kept), "");
}

// The everyday commands, each alone and several in one shell: a new file
// whose entry opens a second directory sector, a file replaced, files
// deleted, the directory compacted. Every file not named by the commands
// stays as it was, and those named hold their old bytes or their new ones.
TEST_F(CrashReplayTest, EveryCommandLeavesASoundDisk) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 8; ++i) files.push_back({'f' + std::to_string(i), Pattern(600 + size_t(i) * 500, unsigned(i))});
    const std::string fresh = Pattern(15000, 80), other = Pattern(5000, 81), again = Pattern(700, 82);
    WriteFile(Path("fresh"), fresh);
    WriteFile(Path("other"), other);
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the image
        std::string input;
        std::vector<std::string> named;  // the files the commands change
        std::vector<std::pair<std::string, std::string>> made;  // new versions
    };
    const Case cases[] = {
        {"put a ninth file", {"put", Path("fresh"), "new"}, "", {"new"}, {{"new", fresh}}},
        // put rewrites the file it replaces in place: cut off, it holds some
        // of either; only the other files are held to their bytes.
        {"put over a file", {"put", Path("other"), "f3"}, "", {"f3"}, {{"f3", ""}}},
        {"rm two files", {"rm", "f1", "f6"}, "", {"f1", "f6"}, {}},
        {"a shell", {"shell"},
         "rm f0\nput " + Path("fresh") + " new\nrm f2\ncompact\nmv --force new f5\nput " + Path("other") + " f7\n",
         {"f0", "new", "f2", "f5", "f7"}, {{"new", fresh}, {"f5", fresh}, {"f7", ""}}},
        // New files in a row share one write-back, among them one that opens
        // the second directory sector, a SEQ and a locked file, which are
        // patched after it, and a file replaced.
        {"new files in a row", {"shell"},
         "put " + Path("fresh") + " n1\nput " + Path("other") + " n2\nput --type seq " + Path("other") +
             " s\nput " + Path("fresh") + " n3\nput --locked " + Path("other") + " l\nput " + Path("other") +
             " f2\nput " + Path("fresh") + " n4\nrm n1\n",
         {"n1", "n2", "s", "n3", "l", "f2", "n4"},
         {{"n1", fresh}, {"n2", other}, {"s", other}, {"n3", fresh}, {"l", other}, {"f2", ""}, {"n4", fresh}}},
        // Each slot patched through "$d64" right after the handler wrote its
        // pending changes back, with no restart between the lines.
        {"a shell patching slots", {"shell"},
         "put --locked " + Path("fresh") + " new\nlock f1\nput --type seq " + Path("other") +
             " s\nmv --force new n2\nunlock f1\nrm f4\n",
         {"new", "s", "n2", "f4"}, {{"new", fresh}, {"s", other}, {"n2", fresh}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::multimap<std::string, std::string> versions(files.begin(), files.end());
        for (const auto& made : c.made) versions.insert(made);
        std::set<std::string> rewritten;  // files replaced in place: any bytes
        for (const auto& [name, data] : c.made)
            if (data.empty()) rewritten.insert(name);
        std::vector<std::string> kept;
        for (const auto& [name, data] : files)
            if (std::find(c.named.begin(), c.named.end(), name) == c.named.end()) kept.push_back(name);
        const std::vector<uint8_t> start = Image(files);
        Save(image_, start);
        std::vector<std::string> args = {c.args[0], image_};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        std::remove(Path("writes.log").c_str());
        std::vector<FileEvent> events = Record(args, c.input);
        ExpectSafe(start, events,
                   [&](const std::vector<uint8_t>& image) { return Holds(image, versions, kept, rewritten); });
    }
}

// A GEOS VLIR application in the exchange form: the signature block, the
// info block, the record block, then three records' blocks.
std::string GeosExchangeFile() {
    const std::string first = Pattern(300, 1), third = Pattern(10, 2);
    // Record 0: two blocks, 46 bytes in the last; record 1 empty; record 2:
    // one block of 10 bytes.
    return GeosExchangeForm({{2, 300 - 254 + 1}, {0, 0xFF}, {1, 11}},
                            first + std::string(2 * 254 - first.size(), '\0') + third, 5);
}

// The other commands that write: a repair of a disk whose map holds blocks
// nothing owns and whose counts are wrong, a new disk name, locked bits set
// and cleared in two directory sectors, a GEOS file put from its exchange
// form and removed again. Every other file stays as it was at every point.
TEST_F(CrashReplayTest, RepairsNamesLocksAndGeosFilesLeaveASoundDisk) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 12; ++i) files.push_back({'f' + std::to_string(i), Pattern(400 + size_t(i) * 350, unsigned(i))});
    testkit::ImageBuilder damaged(Image(files));
    for (int sector = 0; sector < 6; ++sector) damaged.MarkUsed(30, sector);  // leaked
    damaged.Entry(2)[30] = 77;                                                // wrong count
    damaged.Entry(9)[30] = 0;
    WriteFile(Path("geoapp.cvt"), GeosExchangeFile());
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the image
        std::string input;
        std::vector<std::string> named;  // files whose bytes the command may change
    };
    const Case cases[] = {
        {"validate", {"validate"}, "", {}},
        {"label", {"label", "renamed"}, "", {}},
        {"lock and unlock", {"shell"}, "lock f1 f10\nunlock f1\nlock f11\n", {}},
        {"a GEOS file put and removed", {"shell"},
         "put " + Path("geoapp.cvt") + "\nrm f4\nrm geoapp\nput " + Path("geoapp.cvt") + "\n",
         {"geoapp", "f4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::multimap<std::string, std::string> versions(files.begin(), files.end());
        std::vector<std::string> kept;
        for (const auto& [name, data] : files)
            if (std::find(c.named.begin(), c.named.end(), name) == c.named.end()) kept.push_back(name);
        const std::vector<uint8_t> start = std::string(c.what) == "validate" ? damaged.image() : Image(files);
        Save(image_, start);
        std::vector<std::string> args = {c.args[0], image_};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        std::remove(Path("writes.log").c_str());
        std::vector<FileEvent> events = Record(args, c.input);
        ExpectSafe(start, events, [&](const std::vector<uint8_t>& image) {
            return Holds(image, versions, kept, {"geoapp"});
        });
    }
}

// A compaction that moves a file and an alias of it (an entry naming the
// same first block, as cc1541 -l writes it) into the slot of a deleted
// file: at every point both names reach the file's bytes, and the disk is
// safe to go on with.
TEST_F(CrashReplayTest, ACompactionMovingAnAliasKeepsBothNamesOnTheFile) {
    const std::string first = Pattern(3000, 20), demo = Pattern(1000, 21);
    WriteFile(Path("first.prg"), first);
    WriteFile(Path("demo.prg"), demo);
    const std::string made = "cd '" + dir_ + "' && cc1541 -n loops -f first -w first.prg -f demo -w demo.prg " +
                             "-f alias -l demo " + image_ + " >/dev/null";
    ASSERT_EQ(std::system(made.c_str()), 0);
    ASSERT_TRUE(Exited(RunTool({"rm", image_, "first"}), 0));
    const std::vector<uint8_t> start = Bytes(ReadFile(image_));
    const std::multimap<std::string, std::string> versions = {{"demo", demo}, {"alias", demo}};
    std::vector<FileEvent> events = Record({"compact", image_});
    // The tool's own check knows aliases; each state goes through it.
    ExpectSafe(start, events, [&](const std::vector<uint8_t>& image) {
        Save(Path("state.d64"), image);
        Result check = RunTool({"check", Path("state.d64")});
        if (check.status != 0) return "check: " + check.out + check.err;
        std::map<std::string, int> seen;
        for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
            if (!entry.live) continue;
            std::vector<uint8_t> data = testkit::ReadChain(image, entry.first);
            if (!versions.count(entry.name) || std::string(data.begin(), data.end()) != demo)
                return "\"" + entry.name + "\" does not hold the file's bytes";
            ++seen[entry.name];
        }
        if (!seen["demo"] || !seen["alias"]) return std::string("a name is gone");
        return std::string();
    });
    const std::vector<testkit::DirEntryInfo> after = testkit::ListDirectory(Bytes(ReadFile(image_)));
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0].name, "demo") << "the compaction moved nothing";
}

// A compaction cut off between the sector an entry moves into and the one
// it leaves shows the entry twice. The disk is safe to go on with from
// every such state: deleting the file and writing a new one must not hand
// the moved file's blocks to the new one while the other copy still lists
// them.
TEST_F(CrashReplayTest, AKilledCompactionLeavesADiskLaterWritesKeepSound) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 9; ++i) files.push_back({'f' + std::to_string(i), Pattern(2000 + size_t(i) * 300, unsigned(i))});
    testkit::ImageBuilder disk(testkit::BlankImage("compact"));
    for (const auto& [name, data] : files) disk.AddFile(name, Bytes(data));
    disk.Entry(0)[2] = 0;  // f0 deleted: its slot is the room f8 moves into
    files.erase(files.begin());
    const std::vector<uint8_t> start = disk.image();
    Save(image_, start);
    std::multimap<std::string, std::string> versions(files.begin(), files.end());
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.first);
    std::vector<FileEvent> events = Record({"compact", image_});
    ExpectSafe(start, events, [&](const std::vector<uint8_t>& image) { return Holds(image, versions, names); });
    EXPECT_EQ(testkit::ListDirectory(Bytes(ReadFile(image_)))[7].name, "f8") << "the compaction moved nothing";

    const std::string fresh = Pattern(30000, 90);
    WriteFile(Path("fresh"), fresh);
    // States compared as text: the same bytes, without a byte vector's
    // ordering, which the optimiser cannot see the bounds of.
    std::set<std::string> seen;
    long twice = 0;
    ForEachKillState(start, events, [&](const std::vector<uint8_t>& state, const std::string& where) {
        if (!seen.insert(std::string(state.begin(), state.end())).second) return;
        int copies = 0;
        for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(state)) copies += entry.live && entry.name == "f8";
        if (copies < 2) return;
        ++twice;
        Save(image_, state);
        ASSERT_TRUE(Exited(RunTool({"rm", image_, "f8"}), 0)) << where;
        ASSERT_TRUE(Exited(RunTool({"put", image_, Path("fresh"), "fresh"}), 0)) << where;
        std::vector<std::string> kept(names.begin(), names.end() - 1);
        kept.push_back("fresh");
        std::multimap<std::string, std::string> now = versions;
        now.insert({"fresh", fresh});
        EXPECT_EQ(Holds(Bytes(ReadFile(image_)), now, kept), "") << "after the rm and put, from " << where;
    });
    EXPECT_GT(twice, 0) << "no state showed the moved entry twice";
}

// A long shell over a disk of 30 files in four directory sectors: new
// files, deletions, renames over files in other sectors, a compaction and
// files replaced in place, in every order, with many more power-loss
// samples. Only the plain build runs it: under the sanitizers it takes
// minutes and finds nothing the others do not.
TEST_F(CrashReplayTest, ALongShellLeavesASoundDiskAtEveryPoint) {
#ifndef OMBREL_LARGE_SWEEPS
    GTEST_SKIP() << "the large sweep runs in the plain build";
#endif
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 30; ++i) files.push_back({'f' + std::to_string(i), Pattern(300 + size_t(i) * 170, unsigned(i))});
    std::multimap<std::string, std::string> versions(files.begin(), files.end());
    std::set<std::string> named, rewritten;
    std::string script;
    for (int i = 0; i < 6; ++i) {
        std::string data = Pattern(1000 + size_t(i) * 2100, unsigned(100 + i));
        std::string source = Path('n' + std::to_string(i));
        WriteFile(source, data);
        std::string name = 'n' + std::to_string(i);
        script += "put " + source + " " + name + "\n";
        versions.insert({name, data});
        named.insert(name);
        // Every other new file replaces an old one from another sector.
        if (i % 2 == 0) {
            std::string target = 'f' + std::to_string(i * 5 + 1);
            script += "mv --force " + name + " " + target + "\n";
            versions.insert({target, data});
            named.insert(target);
        }
        script += "rm f" + std::to_string(29 - i) + "\n";
        named.insert('f' + std::to_string(29 - i));
        if (i == 3) script += "compact\n";
    }
    for (int i : {2, 13}) {
        std::string target = 'f' + std::to_string(i);
        script += "put " + Path("n5") + " " + target + "\n";
        rewritten.insert(target);
        named.insert(target);
    }
    std::vector<std::string> kept;
    for (const auto& [name, data] : files)
        if (!named.count(name)) kept.push_back(name);
    const std::vector<uint8_t> start = Image(files);
    Save(image_, start);
    std::vector<FileEvent> events = Record({"shell", image_}, script);
    ExpectSafe(
        start, events, [&](const std::vector<uint8_t>& image) { return Holds(image, versions, kept, rewritten); },
        4096);
}

}  // namespace
}  // namespace tooltest
