// The repair family: `validate`, which rebuilds the BAM from what the
// directory and the files' chains hold, and the guard that keeps writing
// commands off images whose damage a write would spread.
//
// Both read the disk through "$d64", as `check` does, and reason from the
// on-disk format alone.
#include <bit>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "commands/command_kit.h"
#include "disk/disk_io.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

using d64check::BlockAddr;

constexpr int kBamBlock = 357;  // 18/0
constexpr int kBamWordOffset = 4;
constexpr uint8_t kClosed = 0x80;

int Number(BlockAddr block) { return d64check::BlockNumber(block.track, block.sector); }

BlockAddr AddressOf(int number) {
    for (int t = 1; t <= d64check::kTracks; ++t) {
        int count = d64check::SectorsOnTrack(t);
        if (number < count) return {t, number};
        number -= count;
    }
    return {};
}

uint8_t* BlockAt(std::vector<uint8_t>& image, BlockAddr block) {
    return image.data() + size_t(Number(block)) * d64check::kBlockSize;
}

// The raw 32-byte slot of a directory entry.
uint8_t* SlotOf(std::vector<uint8_t>& image, const d64check::DirChain& dir, int index) {
    BlockAddr sector = dir.sectors[size_t(index / d64check::kEntriesPerSector)];
    return BlockAt(image, sector) + d64check::kEntrySize * (index % d64check::kEntriesPerSector);
}

std::string Quoted(const d64check::Entry& entry) { return "\"" + d64check::NameText(entry.name) + "\""; }

// Name, type and first block: what makes two entries exact duplicates, the
// trace an interrupted compaction may leave.
using EntryKey = std::tuple<std::string, uint8_t, BlockAddr>;
EntryKey KeyOf(const d64check::Entry& entry) {
    return {std::string(entry.name, entry.name + 16), entry.type, entry.first};
}

std::string BlockList(const std::vector<int>& blocks) {
    std::string text;
    for (int number : blocks) text += (text.empty() ? "" : " ") + d64check::Where(AddressOf(number));
    return text;
}

// Who owns each block of an image: "" for nobody.
struct Owners {
    std::vector<std::string> of = std::vector<std::string>(d64check::kBlocks);
    bool Take(int number, const std::string& who) {
        if (!of[size_t(number)].empty()) return false;
        of[size_t(number)] = who;
        return true;
    }
};

bool MarkedFree(const uint8_t* image, int number) {
    BlockAddr block = AddressOf(number);
    return d64check::BamWord(image, block.track) & d64check::SectorBit(block.sector);
}

void SetBamWord(std::vector<uint8_t>& image, int track, uint32_t word) {
    uint8_t* p = image.data() + size_t(kBamBlock) * d64check::kBlockSize + kBamWordOffset * track;
    p[0] = uint8_t(word >> 24);
    p[1] = uint8_t(word >> 16);
    p[2] = uint8_t(word >> 8);
    p[3] = uint8_t(word);
}

// Gives every block owners hold a used mark and every other block a free
// one, with free counts to match; notes the changes. keepLeaks: a chain
// broke off, so used blocks nobody holds may still be its files' data and
// keep their mark.
void RebuildBam(std::vector<uint8_t>& image, const Owners& owners, bool keepLeaks, RepairPlan* plan) {
    std::vector<int> leaked, claimed, kept;
    std::vector<std::string> counts;
    for (int t = 1; t <= d64check::kTracks; ++t) {
        uint32_t old = d64check::BamWord(image.data(), t);
        uint32_t bits = 0;
        for (int s = 0; s < d64check::SectorsOnTrack(t); ++s) {
            int number = d64check::BlockNumber(t, s);
            bool wasFree = old & d64check::SectorBit(s);
            bool used = !owners.of[size_t(number)].empty();
            if (!used && !wasFree && keepLeaks) {
                kept.push_back(number);
                used = true;
            }
            if (!used) bits |= d64check::SectorBit(s);
            if (used && wasFree) claimed.push_back(number);
            if (!used && !wasFree) leaked.push_back(number);
        }
        uint32_t oldBits = old & 0xFFFFFF;
        int oldCount = int(old >> 24);
        if ((oldBits & ~d64check::ValidBits(t)) || oldCount != std::popcount(oldBits & d64check::ValidBits(t)))
            counts.push_back(std::to_string(t));
        SetBamWord(image, t, uint32_t(std::popcount(bits)) << 24 | bits);
    }
    if (!claimed.empty()) {
        std::string text = "marked " + std::to_string(claimed.size()) + " block" + (claimed.size() == 1 ? "" : "s") +
                           " used that the directory or files hold:";
        for (int number : claimed) text += " " + d64check::Where(AddressOf(number)) + " (" + owners.of[size_t(number)] + ")";
        plan->changes.push_back(text);
    }
    if (!kept.empty())
        plan->leftAlone.push_back("kept " + std::to_string(kept.size()) + " used block" + (kept.size() == 1 ? "" : "s") +
                                  " that no file reaches, as a broken chain may lead to them: " + BlockList(kept));
    if (!leaked.empty())
        plan->changes.push_back("freed " + std::to_string(leaked.size()) + " leaked block" +
                                (leaked.size() == 1 ? "" : "s") + ": " + BlockList(leaked));
    if (!counts.empty()) {
        std::string tracks;
        for (const std::string& t : counts) tracks += (tracks.empty() ? "" : " ") + t;
        plan->changes.push_back("corrected the free counts of track" + std::string(counts.size() == 1 ? " " : "s ") + tracks);
    }
}

// Whether a walk reached the last block of its chain (link track 0), as
// against a link off the disk or back into the chain.
bool EndsTheChain(const std::vector<uint8_t>& image, const std::vector<BlockAddr>& blocks) {
    return !blocks.empty() && image[size_t(Number(blocks.back())) * d64check::kBlockSize] == 0;
}

// One live entry's part of the repair: its chain is taken into owners, cut
// where it runs into another owner's block when force allows.
void TakeFile(std::vector<uint8_t>& image, const d64check::DirChain& dir, const d64check::Entry& entry,
              bool force, Owners& owners, RepairPlan* plan, bool* brokenOff) {
    std::string name = Quoted(entry);
    if (!(entry.type & kClosed))
        plan->leftAlone.push_back(name + " was never closed: kept as it is");
    d64check::FileChain chain = d64check::WalkFile(image.data(), entry.first);
    size_t shared = chain.blocks.size();
    for (size_t i = 0; i < chain.blocks.size() && shared == chain.blocks.size(); ++i) {
        if (!owners.of[size_t(Number(chain.blocks[i]))].empty()) shared = i;
    }
    if (shared < chain.blocks.size()) {
        BlockAddr at = chain.blocks[shared];
        const std::string& first = owners.of[size_t(Number(at))];
        if (!force) {
            plan->leftAlone.push_back(name + " shares block " + d64check::Where(at) + " with " + first +
                                      ": left alone (--force keeps it for " + first + ")");
            plan->unrepaired = true;
            for (BlockAddr block : chain.blocks) owners.Take(Number(block), name);
            if (!chain.problem.empty() && !EndsTheChain(image, chain.blocks)) *brokenOff = true;
            return;
        }
        std::vector<int> lost;
        for (size_t i = shared; i < chain.blocks.size(); ++i) lost.push_back(Number(chain.blocks[i]));
        if (shared == 0) {
            SlotOf(image, dir, entry.index)[2] = 0;
            plan->changes.push_back("deleted " + name + ": its first block " + d64check::Where(at) + " belongs to " + first);
            return;
        }
        uint8_t* last = BlockAt(image, chain.blocks[shared - 1]);
        last[0] = 0;
        last[1] = 0xFF;
        plan->changes.push_back(name + " lost " + BlockList(lost) + " to " + first + "; it now ends at " +
                                d64check::Where(chain.blocks[shared - 1]));
        chain.blocks.resize(shared);
        chain.problem.clear();
    }
    for (BlockAddr block : chain.blocks) owners.Take(Number(block), name);
    if (!chain.problem.empty()) {
        if (!EndsTheChain(image, chain.blocks)) *brokenOff = true;
        plan->leftAlone.push_back(name + ": " + chain.problem + "; kept as it is");
        plan->unrepaired = true;
        return;
    }
    if (int(chain.blocks.size()) != entry.blocks) {
        uint8_t* slot = SlotOf(image, dir, entry.index);
        slot[30] = uint8_t(chain.blocks.size());
        slot[31] = uint8_t(chain.blocks.size() >> 8);
        plan->changes.push_back(name + ": block count " + std::to_string(entry.blocks) + " corrected to " +
                                std::to_string(chain.blocks.size()));
    }
}

}  // namespace

RepairPlan PlanRepair(const std::vector<uint8_t>& image, bool force) {
    RepairPlan plan;
    plan.image = image;
    if (image.size() != d64check::kImageSize) {
        plan.leftAlone.push_back("the image is " + std::to_string(image.size()) + " bytes, not 174848");
        return plan;
    }
    Owners owners;
    owners.Take(kBamBlock, "the BAM");
    d64check::DirChain dir = d64check::WalkDirectory(plan.image.data());
    for (const std::string& problem : dir.problems) plan.leftAlone.push_back(problem + ": left as it is");
    plan.unrepaired = !dir.problems.empty();
    for (BlockAddr sector : dir.sectors) {
        if (owners.Take(Number(sector), "the directory")) continue;
        plan.leftAlone.push_back("directory sector " + d64check::Where(sector) + " is also " +
                                 owners.of[size_t(Number(sector))]);
        plan.unrepaired = true;
    }
    // Blocks past a chain that breaks off are not known to be free.
    bool brokenOff = !EndsTheChain(plan.image, dir.sectors);
    std::map<EntryKey, int> firstOf;
    for (const d64check::Entry& entry : d64check::Entries(plan.image.data(), dir)) {
        if (!entry.live) continue;
        auto [earlier, fresh] = firstOf.emplace(KeyOf(entry), entry.index);
        if (!fresh) {
            SlotOf(plan.image, dir, entry.index)[2] = 0;
            plan.changes.push_back("dropped entry " + std::to_string(entry.index) + " " + Quoted(entry) +
                                   ", an exact copy of entry " + std::to_string(earlier->second));
            continue;
        }
        TakeFile(plan.image, dir, entry, force, owners, &plan, &brokenOff);
    }
    RebuildBam(plan.image, owners, brokenOff, &plan);
    return plan;
}

std::vector<std::string> SafetyProblems(const std::vector<uint8_t>& bytes) {
    std::vector<std::string> problems;
    if (bytes.size() != d64check::kImageSize) return {"the image is not 174848 bytes"};
    const uint8_t* image = bytes.data();
    Owners owners;
    owners.Take(kBamBlock, "the BAM");
    d64check::DirChain dir = d64check::WalkDirectory(image);
    for (BlockAddr sector : dir.sectors) owners.Take(Number(sector), "the directory");
    std::set<EntryKey> seen;
    for (const d64check::Entry& entry : d64check::Entries(image, dir)) {
        if (!entry.live || !seen.insert(KeyOf(entry)).second) continue;
        std::string name = Quoted(entry);
        for (BlockAddr block : d64check::WalkFile(image, entry.first).blocks) {
            if (owners.Take(Number(block), name)) continue;
            problems.push_back(name + " and " + owners.of[size_t(Number(block))] + " share block " +
                               d64check::Where(block));
            break;
        }
    }
    std::map<std::string, std::vector<int>> markedFree;
    for (int number = 0; number < d64check::kBlocks; ++number) {
        const std::string& who = owners.of[size_t(number)];
        if (!who.empty() && MarkedFree(image, number)) markedFree[who].push_back(number);
    }
    for (const auto& [who, blocks] : markedFree)
        problems.push_back("blocks of " + who + " are marked free: " + BlockList(blocks));
    return problems;
}

namespace {

// Commands that write into the file system the disk holds. format and
// import replace it whole, so no damage can spread through them.
bool BuildsOnTheDisk(const std::string& command) {
    static const std::set<std::string> kWriting = {"put", "rm", "mv", "label", "compact"};
    return kWriting.count(command) != 0;
}

void PrintPlan(const RepairPlan& plan) {
    for (const std::string& change : plan.changes) std::printf("%s\n", change.c_str());
    for (const std::string& note : plan.leftAlone) std::printf("%s\n", note.c_str());
}

}  // namespace

bool SpreadingRefused(Context& context) {
    if (!BuildsOnTheDisk(context.command) || context.options.force) return false;
    if (context.session.KnownSafe()) return false;
    // Changes of our own still waiting for their write-back would make the
    // disk look half-done.
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) {
        SessionFailed(context, "$d64", flushed);
        return true;
    }
    bool looked = false;
    if (ReportsDamage(context.session, context.command, "--force writes anyway", &looked)) return true;
    if (looked) context.session.MarkSafe();
    return false;
}

bool ReportsDamage(Session& session, const std::string& command, const std::string& advice,
                   bool* looked) {
    if (looked) *looked = false;
    std::vector<uint8_t> image;
    DiskResult read = ReadDiskFile(session.Dos(), "$d64", &image);
    if (!read.ok()) return false;  // the command itself will meet what stops the read
    std::vector<std::string> problems = SafetyProblems(image);
    if (looked) *looked = true;
    if (problems.empty()) return false;
    for (const std::string& problem : problems) Report(command, "", problem);
    Report(command, "",
           "the disk is damaged and writing to it would spread the damage; "
           "`ombrel validate` repairs it (" + advice + ")");
    return true;
}

Status CmdValidate(Context& context) {
    std::vector<uint8_t> image;
    if (Status failed = ReadSpecialFile(context, "$d64", &image)) return failed;
    RepairPlan plan = PlanRepair(image, context.options.force);
    bool dryRun = context.options.dryRun;
    PrintPlan(plan);
    if (plan.changes.empty()) std::printf("nothing to repair\n");
    else if (dryRun) std::printf("dry run: nothing written\n");
    if (!plan.changes.empty() && !dryRun) {
        size_t written = 0;
        bool opened = false;
        DiskResult result = WriteDiskFile(context.session.Dos(), "$d64", ACTION_FINDUPDATE, plan.image,
                                          &written, &opened);
        // The handler takes the repaired disk in afresh.
        context.session.ForgetSafety();  // the disk was rewritten whole
        std::string restarted = context.session.Restart();
        if (!result.ok()) {
            Status refused = Refused(context, "$d64", result);
            // The changes were listed before the write was tried.
            Report(context.command, "", written == 0 ? "none of the changes above was made"
                                                     : "the changes above were made only in part");
            return refused;
        }
        if (!restarted.empty()) return SessionFailed(context, "$d64", restarted);
    }
    return plan.unrepaired ? kRefused : kOk;
}

}  // namespace cli
