// The built tool's commands cut off at every point a killed process or a
// power loss can stop them: each command runs once with its writes to the
// image recorded, and every state the image could be left in must be safe
// to go on with (the checker's safe mode) and hold every file as it was or
// as the command made it.
#include <gtest/gtest.h>

#include <map>

#include "crash_replay.h"
#include "tests/support/d64_image.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

using Files = std::map<std::string, std::string>;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Every file the directory lists holds the bytes it had before or those the
// command gave it (one of `versions` for its name), the files of `kept`
// among them, and the state is safe.
std::string Holds(const std::vector<uint8_t>& image, const std::multimap<std::string, std::string>& versions,
                  const std::vector<std::string>& kept) {
    std::string unsafe = SafeWithFiles(image, {});
    if (!unsafe.empty()) return unsafe;
    std::map<std::string, bool> seen;
    for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
        if (!entry.live || seen[entry.name]) continue;  // a name reaches its first file
        seen[entry.name] = true;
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
    void ExpectSafe(const std::vector<uint8_t>& start, const std::vector<FileEvent>& events, const StateCheck& check) {
        ASSERT_FALSE(events.empty());
        ReplayResult kills = ReplayKills(start, events, check);
        EXPECT_EQ(kills.bad, 0) << kills.bad << " of " << kills.states << " states a kill leaves; first "
                                << kills.first;
        ReplayResult losses = ReplayPowerLosses(start, events, check);
        EXPECT_EQ(losses.bad, 0) << losses.bad << " of " << losses.states << " states a power loss leaves; first "
                                 << losses.first;
        size_t syncs = 0;
        for (const FileEvent& event : events) syncs += event.sync;
        std::printf("%zu writes, %zu fsyncs; %ld kill states, %ld power-loss states\n", events.size() - syncs, syncs,
                    kills.states, losses.states);
    }
};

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

}  // namespace
}  // namespace tooltest
