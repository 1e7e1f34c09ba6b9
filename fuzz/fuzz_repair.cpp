// The repair fuzzer: the tool's own model of a damaged disk (what check
// reports, what the write guard refuses, what validate repairs), run in
// process on images no program would write.
#include <string>
#include <vector>

#include "commands/command_kit.h"
#include "disk/disk_model.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/link_input.h"
#include "tests/support/d64_image.h"

namespace fuzzing {

namespace {

using d64check::BlockAddr;

constexpr int kTrack18Block = 357;
constexpr uint8_t kForce = 0x01;       // validate's --force
constexpr uint8_t kUnreadable = 0x02;  // byte 1 names a block that cannot be read

struct Seed {
    std::vector<uint8_t> image;
    std::vector<BlockAddr> chainBlocks;  // every file's blocks, file by file
};

const Seed& TheSeed() {
    static const Seed seed = [] {
        Seed made;
        testkit::ImageBuilder disk(testkit::BlankImage("repair", "rp"));
        const size_t lengths[] = {0, 254, 600, 1200, 40};
        unsigned number = 0;
        for (size_t length : lengths) {
            std::vector<uint8_t> data(length, uint8_t(++number));
            std::string name = "file" + std::to_string(number);
            for (testkit::BlockAddr block : disk.AddFile(name, data)) made.chainBlocks.push_back(block);
        }
        made.image = disk.image();
        return made;
    }();
    return seed;
}

constexpr size_t kHeader = 2;

// Byte 0: flags (kForce, kUnreadable); byte 1: with kUnreadable, which of
// the seed's file blocks or track 18's sectors cannot be read. Then the
// link bytes of the seed's file blocks in chain order, then track 18 (BAM
// and directory); a short input changes only what it reaches.
std::vector<uint8_t> ApplyInput(const uint8_t* data, size_t size, std::vector<bool>* unreadable) {
    const Seed& seed = TheSeed();
    std::vector<uint8_t> image = seed.image;
    unreadable->assign(d64check::kBlocks, false);
    if (size >= kHeader && (data[0] & kUnreadable) != 0) {
        size_t pick = data[1] % (seed.chainBlocks.size() + 19);
        int block = pick < seed.chainBlocks.size()
                        ? d64check::BlockNumber(seed.chainBlocks[pick].track, seed.chainBlocks[pick].sector)
                        : kTrack18Block + int(pick - seed.chainBlocks.size());
        (*unreadable)[size_t(block)] = true;
    }
    ApplyLinkInput(data, size, kHeader, seed.chainBlocks, &image);
    // What cannot be read reads as zeros, as the model holds it.
    for (int block = 0; block < d64check::kBlocks; ++block) {
        if ((*unreadable)[size_t(block)]) std::fill_n(image.begin() + block * 256, 256, 0);
    }
    return image;
}

void Expect(bool holds, const std::string& what, const std::vector<std::string>& lines) {
    if (holds) return;
    std::string text = what;
    for (const std::string& line : lines) text += "\n  " + line;
    Fail(text);
}

}  // namespace

std::vector<uint8_t> RepairSeedInput() {
    const Seed& seed = TheSeed();
    std::vector<uint8_t> input = {0, 0};
    std::vector<uint8_t> links = LinkInputOf(seed.image, seed.chainBlocks);
    input.insert(input.end(), links.begin(), links.end());
    return input;
}

int FuzzRepair(const uint8_t* data, size_t size) {
    const bool force = size > 0 && (data[0] & kForce) != 0;
    std::vector<bool> unreadable;
    std::vector<uint8_t> image = ApplyInput(data, size, &unreadable);
    // Whatever the bytes, the model is built and the repair planned (the
    // sanitizers watch both).
    cli::DiskModel model = cli::BuildDiskModel(image, unreadable);
    cli::RepairPlan plan = cli::PlanRepair(model, force);
    if (plan.image.size() != image.size()) {
        Fail("the repaired image has " + std::to_string(plan.image.size()) + " bytes");
        return 0;
    }
    if (plan.unrepaired) return 0;
    // A disk reported repaired is consistent, the write guard lets it
    // through, and a second repair finds nothing to do.
    cli::DiskModel after = cli::BuildDiskModel(plan.image, unreadable);
    std::vector<std::string> marked;
    for (int block : after.freeMarked) marked.push_back(cli::BlockText(block) + " is marked free");
    Expect(after.damage.empty(), "the write guard still finds damage after a repair:", after.damage);
    Expect(marked.empty(), "blocks still marked free after a repair:", marked);
    Expect(after.repairable.empty(), "check still finds what validate mends:", after.repairable);
    // A directory sector off track 18 stays: the handler reads it there and
    // its next write-back puts the directory on track 18.
    std::vector<std::string> odd;
    for (const std::string& line : after.oddities) {
        if (line.find("is not on track 18") == std::string::npos) odd.push_back(line);
    }
    Expect(odd.empty(), "check still finds oddities of the BAM after a repair:", odd);
    cli::RepairPlan again = cli::PlanRepair(after, force);
    Expect(again.changes.empty(), "a second repair changes the disk again:", again.changes);
    Expect(again.image == plan.image, "a second repair changes bytes it does not report", {});
    return 0;
}

}  // namespace fuzzing
