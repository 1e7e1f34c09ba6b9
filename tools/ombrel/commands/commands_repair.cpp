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
#include "disk/raw_disk.h"
#include "local/exact_name.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

constexpr int kBamBlock = 357;  // 18/0
using d64check::BlockAddr;

BlockAddr AddressOf(int number) {
    for (int t = 1; t <= d64check::kTracks; ++t) {
        int count = d64check::SectorsOnTrack(t);
        if (number < count) return {t, number};
        number -= count;
    }
    return {};
}
constexpr int kBamWordOffset = 4;
constexpr uint8_t kClosed = 0x80;

uint8_t* BlockAt(std::vector<uint8_t>& image, int number) {
    return image.data() + size_t(number) * d64check::kBlockSize;
}

// The raw 32-byte slot of a directory entry.
uint8_t* SlotOf(std::vector<uint8_t>& image, const DiskModel& model, int index) {
    return BlockAt(image, model.dirSectors[size_t(index / 8)]) + 32 * (index % 8);
}

std::string Quoted(const ModelEntry& entry) { return '"' + ExactName(entry.NameBytes()) + "\""; }

std::string BlockList(const std::vector<int>& blocks) {
    std::string text;
    for (int number : blocks) {
        if (!text.empty()) text += ' ';
        text += BlockText(number);
    }
    return text;
}

// The owner of a block as the repair names it.
std::string OwnerName(const DiskModel& model, int number) {
    int who = model.owner[size_t(number)];
    if (who == kOwnerDirectory) return "the directory";
    if (who >= 0) return Quoted(*model.Entry(who));
    return model.OwnerText(number);
}

void SetBamWord(std::vector<uint8_t>& image, int track, uint32_t word) {
    uint8_t* p = BlockAt(image, kBamBlock) + kBamWordOffset * track;
    p[0] = uint8_t(word >> 24);
    p[1] = uint8_t(word >> 16);
    p[2] = uint8_t(word >> 8);
    p[3] = uint8_t(word);
}

// Gives every block the model names an owner for a used mark and every
// other block a free one, with free counts to match; notes the changes.
// keepLeaks: a chain broke off, so used blocks nobody holds may still be
// its files' data and keep their mark.
void RebuildBam(std::vector<uint8_t>& image, const DiskModel& model, bool keepLeaks, RepairPlan* plan) {
    std::vector<int> leaked, claimed, kept, presumed;
    std::vector<std::string> counts;
    for (int t = 1; t <= d64check::kTracks; ++t) {
        uint32_t old = d64check::BamWord(image.data(), t);
        uint32_t bits = 0;
        for (int s = 0; s < d64check::SectorsOnTrack(t); ++s) {
            int number = d64check::BlockNumber(t, s);
            bool wasFree = old & d64check::SectorBit(s);
            int who = model.owner[size_t(number)];
            bool used = who != kOwnerNone;
            if (who == kOwnerPresumed) presumed.push_back(number);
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
        for (int number : claimed) text += ' ' + BlockText(number) + " (" + OwnerName(model, number) + ")";
        plan->changes.push_back(text);
    }
    if (!presumed.empty())
        plan->leftAlone.push_back("kept " + std::to_string(presumed.size()) + " used block" +
                                  (presumed.size() == 1 ? "" : "s") +
                                  " that a chain past a block that cannot be read may reach: " + BlockList(presumed));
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

// One entry's part of the repair: a chain that runs into another owner's
// block is cut there when force allows.
void RepairEntry(const DiskModel& model, const ModelEntry& entry, bool force, RepairPlan* plan, bool* brokenOff) {
    std::string name = Quoted(entry);
    if (!(entry.type & kClosed)) plan->leftAlone.push_back(name + " was never closed: kept as it is");
    if (entry.Unknown()) {
        plan->leftAlone.push_back(name + ": block " + BlockText(entry.unreadableAt) +
                                  " cannot be read; the file is kept as it is");
        plan->unrepaired = true;
        return;
    }
    if (!entry.damage.empty()) {
        // Where a chain breaks off, the blocks it went on to are unknown.
        *brokenOff = true;
        plan->leftAlone.push_back(name + ": " + entry.damage + "; kept as it is");
        plan->unrepaired = true;
        return;
    }
    if (entry.crossLinked) {
        std::vector<int> chain = DataChain(model, entry);
        size_t shared = 0;
        while (shared < chain.size() && model.owner[size_t(chain[shared])] == entry.index) ++shared;
        int at = shared < chain.size() ? chain[shared] : -1;
        std::string first = at >= 0 ? OwnerName(model, at) : "another file";
        std::string where = at >= 0 ? BlockText(at) : "a block";
        if (!force || entry.structure != Structure::kPlain || at < 0) {
            // A chain that never leaves the entry's own blocks (a record
            // named twice) is told by what the model found.
            std::string what = at >= 0 ? " shares block " + where + " with " + first : ": " + entry.crossNote;
            plan->leftAlone.push_back(name + what + ": left alone" +
                                      (entry.structure == Structure::kPlain && at >= 0
                                           ? " (--force keeps it for " + first + ")"
                                           : ""));
            plan->unrepaired = true;
            return;
        }
        std::vector<int> lost(chain.begin() + long(shared), chain.end());
        if (shared == 0) {
            SlotOf(plan->image, model, entry.index)[2] = 0;
            plan->changes.push_back("deleted " + name + ": its first block " + where + " belongs to " + first);
            return;
        }
        uint8_t* last = BlockAt(plan->image, chain[shared - 1]);
        last[0] = 0;
        last[1] = 0xFF;
        plan->changes.push_back(name + " lost " + BlockList(lost) + " to " + first + "; it now ends at " +
                                BlockText(chain[shared - 1]));
        uint8_t* slot = SlotOf(plan->image, model, entry.index);
        slot[30] = uint8_t(shared);
        slot[31] = uint8_t(shared >> 8);
        return;
    }
    if (entry.ownedCount != entry.blocks) {
        uint8_t* slot = SlotOf(plan->image, model, entry.index);
        slot[30] = uint8_t(entry.ownedCount);
        slot[31] = uint8_t(entry.ownedCount >> 8);
        plan->changes.push_back(name + ": block count " + std::to_string(entry.blocks) + " corrected to " +
                                std::to_string(entry.ownedCount));
    }
}

// A directory chain that loops or links off the disk ends at the last
// sector the handler reads, as the handler ends it.
void EndDirectory(const DiskModel& model, RepairPlan* plan) {
    if (model.dirSectors.empty()) return;
    int last = model.dirSectors.back();
    uint8_t* sector = BlockAt(plan->image, last);
    sector[0] = 0;
    sector[1] = 0xFF;
    plan->changes.push_back(model.dirEnd + ": the directory now ends at " + BlockText(last));
}

}  // namespace

namespace {

RepairPlan PlanOnce(const DiskModel& model, bool force) {
    RepairPlan plan;
    plan.image = model.image;
    if (!model.dosDisk) {
        plan.leftAlone.push_back(model.notDos + ": nothing repaired");
        plan.unrepaired = true;
        return plan;
    }
    bool brokenOff = false;
    if (model.dirBroken) {
        plan.leftAlone.push_back(model.dirEnd + ": left as it is");
        plan.unrepaired = true;
        brokenOff = true;
    } else if (!model.dirEnd.empty()) {
        EndDirectory(model, &plan);
    }
    for (int sector : model.dirSectors) {
        if (model.owner[size_t(sector)] == kOwnerDirectory) continue;
        plan.leftAlone.push_back("directory sector " + BlockText(sector) + " is also " + OwnerName(model, sector));
        plan.unrepaired = true;
    }
    for (const ModelEntry& entry : model.entries) {
        if (!entry.owns) continue;
        if (entry.duplicateOf >= 0) {
            if (entry.onBorder) continue;
            SlotOf(plan.image, model, entry.index)[2] = 0;
            plan.changes.push_back("dropped entry " + std::to_string(entry.index) + " " + Quoted(entry) +
                                   ", an exact copy of entry " + std::to_string(entry.duplicateOf));
            continue;
        }
        if (entry.aliasOf >= 0) {
            // One chain under two names, on purpose; its count follows the chain.
            if (entry.ownedCount != entry.blocks && !entry.onBorder && model.Source(entry).damage.empty()) {
                RepairEntry(model, entry, force, &plan, &brokenOff);
            }
            continue;
        }
        if (entry.onBorder) continue;      // GEOS keeps its border; its blocks are owned all the same
        RepairEntry(model, entry, force, &plan, &brokenOff);
    }
    RebuildBam(plan.image, model, brokenOff, &plan);
    return plan;
}

// Repairs to make before the plan holds what a second validate would find:
// a corrected block count can make an entry the exact copy of another.
constexpr int kMoreRounds = 3;

}  // namespace

RepairPlan PlanRepair(const DiskModel& model, bool force) {
    RepairPlan plan = PlanOnce(model, force);
    // The disk as repaired is judged again until nothing more is to be
    // done, so that validate leaves nothing for a second run; what is left
    // alone is what the last look found.
    for (int round = 0; round < kMoreRounds && !plan.changes.empty() && !plan.unrepaired; ++round) {
        RepairPlan more = PlanOnce(BuildDiskModel(plan.image, model.unreadable), force);
        if (more.changes.empty()) break;
        plan.image = std::move(more.image);
        plan.changes.insert(plan.changes.end(), more.changes.begin(), more.changes.end());
        plan.leftAlone = std::move(more.leftAlone);
        plan.unrepaired = more.unrepaired;
    }
    return plan;
}

std::string SettleAfterDelete(Session& session, const DiskModel& before) {
    DiskModel after;
    DiskResult read = ReadDiskModel(session, &after);
    if (!read.ok()) return read.message.empty() ? "the disk could not be read again" : read.message;
    if (after.Damaged() && after.freeMarked.empty()) return "";  // not ours to settle
    std::vector<uint8_t> image = after.image;
    bool changed = false;
    for (int block = 0; block < d64check::kBlocks; ++block) {
        int now = after.owner[size_t(block)];
        int was = before.owner[size_t(block)];
        bool free = after.MarkedFree(block);
        bool markUsed = now != kOwnerNone && free && !before.MarkedFree(block);
        bool markFree = now == kOwnerNone && !free && was >= 0;
        if (!markUsed && !markFree) continue;
        BlockAddr at = AddressOf(block);
        uint32_t word = d64check::BamWord(image.data(), at.track);
        uint32_t bit = d64check::SectorBit(at.sector);
        word = markUsed ? (word & ~bit) - (1u << 24) : (word | bit) + (1u << 24);
        SetBamWord(image, at.track, word);
        changed = true;
    }
    if (!changed) return "";
    size_t written = 0;
    DiskResult result = WriteChangedBlocks(session, after.image, image, &written);
    if (result.ok()) return "";
    return result.message.empty() ? "the BAM could not be written (error " + std::to_string(result.error) + ")"
                                  : result.message;
}

namespace {

// Commands that write into the file system the disk holds. format and
// import replace it whole, so no damage can spread through them.
bool BuildsOnTheDisk(const std::string& command) {
    static const std::set<std::string> kWriting = {"put", "rm", "mv", "lock", "unlock", "label", "compact"};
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
    DiskModel model;
    DiskResult read = ReadDiskModel(session, &model);
    if (!read.ok()) return false;  // the command itself will meet what stops the read
    if (looked) *looked = true;
    if (!model.Damaged()) return false;
    for (const std::string& problem : model.damage) Report(command, "", problem);
    std::map<std::string, std::vector<int>> markedFree;
    for (int block : model.freeMarked) markedFree[OwnerName(model, block)].push_back(block);
    for (const auto& [who, blocks] : markedFree)
        Report(command, "", "blocks of " + who + " are marked free: " + BlockList(blocks));
    Report(command, "",
           "the disk is damaged and writing to it would spread the damage; "
           "`ombrel validate` repairs it (" + advice + ")");
    return true;
}

Status CmdValidate(Context& context) {
    DiskModel model;
    DiskResult read = ReadDiskModel(context.session, &model);
    if (!read.ok()) return Refused(context, "$d64", read);
    RepairPlan plan = PlanRepair(model, context.options.force);
    bool dryRun = context.options.dryRun;
    if (plan.changes.empty() || dryRun) {
        PrintPlan(plan);
        if (plan.changes.empty()) std::printf("nothing to repair\n");
        else std::printf("dry run: nothing written\n");
        return plan.unrepaired ? kRefused : kOk;
    }
    // Only the blocks that change are written (a block that cannot be read
    // stays as it is), the BAM last: until it is written, the blocks a
    // repair frees are still marked used.
    size_t written = 0;
    DiskResult result = WriteChangedBlocks(context.session, model.image, plan.image, &written);
    context.session.ForgetSafety();  // the disk was rewritten
    if (!result.ok()) {
        Status refused = Refused(context, "$d64", result);
        if (written == 0) {
            for (const std::string& change : plan.changes) std::printf("not made: %s\n", change.c_str());
            Report(context.command, "", "none of the changes was made");
        } else {
            PrintPlan(plan);
            Report(context.command, "", "the changes above were made only in part");
        }
        return refused;
    }
    PrintPlan(plan);
    return plan.unrepaired ? kRefused : kOk;
}

}  // namespace cli
