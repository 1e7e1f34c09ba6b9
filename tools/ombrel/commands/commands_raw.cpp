// The commands on the raw image: export, check, import.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "commands/command_kit.h"
#include "disk/disk_io.h"
#include "format/format.h"
#include "host/client.h"
#include "local/host_files.h"
#include "disk/session.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

// Which of the problems `validate` would repair, and what it would leave.
void PrintWhatValidateWouldDo(const DiskModel& model) {
    RepairPlan plan = PlanRepair(model, false);
    for (const std::string& change : plan.changes) std::printf("validate would repair: %s\n", change.c_str());
    for (const std::string& note : plan.leftAlone) std::printf("validate would keep: %s\n", note.c_str());
}

// Everything check holds against the disk, one line each: what is not a
// DOS disk, damage, what validate mends, oddities of the BAM, and every
// block in use that cannot be read.
std::vector<std::string> CheckProblems(const DiskModel& model) {
    std::vector<std::string> problems;
    if (!model.notDos.empty() && (model.damage.empty() || model.notDos != model.damage.front())) {
        problems.push_back(model.notDos);
    }
    for (const auto* list : {&model.damage, &model.repairable, &model.oddities}) {
        problems.insert(problems.end(), list->begin(), list->end());
    }
    for (int block : model.freeMarked) {
        problems.push_back("block " + BlockText(block) + " of " + model.OwnerText(block) + " is marked free");
    }
    for (int block = 0; block < d64check::kBlocks; ++block) {
        if (!model.unreadable[size_t(block)] || model.owner[size_t(block)] == kOwnerNone) continue;
        if (block == kBamOffset / 256) continue;  // said above
        problems.push_back("block " + BlockText(block) + " of " + model.OwnerText(block) + " cannot be read");
    }
    return problems;
}

// Unreadable blocks that nothing uses: told, but no problem.
std::vector<std::string> UnusedUnreadable(const DiskModel& model) {
    std::vector<std::string> notes;
    for (int block = 0; block < d64check::kBlocks; ++block) {
        if (model.unreadable[size_t(block)] && model.owner[size_t(block)] == kOwnerNone) {
            notes.push_back("block " + BlockText(block) + " cannot be read; no file uses it");
        }
    }
    return notes;
}

}  // namespace

// The error bytes of the image file in the drive, when it has them (683
// bytes after the disk); empty when it has none.
std::vector<uint8_t> ImageErrorBytes(const std::string& path) {
    std::vector<uint8_t> file;
    if (path.empty() || !ReadHostFile(path, size_t(kDiskImageSize + 683), &file).empty()) return {};
    if (file.size() != size_t(kDiskImageSize + 683)) return {};
    return std::vector<uint8_t>(file.begin() + kDiskImageSize, file.end());
}

// An image with error bytes goes out as one: the disk through "$d64", the
// blocks it flags (which no read gives) as the image file holds them, then
// the error bytes.
Status CmdExport(Context& context) {
    std::vector<uint8_t> errors = ImageErrorBytes(context.session.ImagePath());
    if (errors.empty()) {
        std::vector<uint8_t> image;
        if (Status failed = ReadSpecialFile(context, "$d64", &image)) return failed;
        return WriteOut(context, context.args[0], image, HostTarget::kNamed);
    }
    DiskModel model;
    DiskResult read = ReadDiskModel(context.session, &model);
    if (!read.ok()) return Refused(context, "$d64", read);
    std::vector<uint8_t> file;
    ReadHostFile(context.session.ImagePath(), size_t(kDiskImageSize + 683), &file);
    std::vector<uint8_t> image = model.image;
    for (int block = 0; block < d64check::kBlocks; ++block) {
        if (!model.unreadable[size_t(block)]) continue;
        // A block read fails only where its error byte says so; any other
        // failure leaves the export without that block's data.
        if (errors[size_t(block)] <= 1 || file.size() < size_t(kDiskImageSize)) {
            Report(context.command, "$d64", "block " + BlockText(block) + " cannot be read");
            return kRefused;
        }
        std::copy(file.begin() + long(block) * 256, file.begin() + long(block + 1) * 256,
                  image.begin() + long(block) * 256);
    }
    image.insert(image.end(), errors.begin(), errors.end());
    return WriteOut(context, context.args[0], image, HostTarget::kNamed);
}

// Reads the disk through "$d64", as any program would, and checks it. The
// BAM is the one the handler serves: it corrected free counts and bits for
// missing sectors when the disk went in. Blocks that cannot be read are
// reported as such, and the rest of the disk is checked all the same.
Status CmdCheck(Context& context) {
    DiskModel model;
    DiskResult read = ReadDiskModel(context.session, &model);
    if (!read.ok()) return Refused(context, "$d64", read);
    std::vector<std::string> problems = CheckProblems(model);
    std::vector<std::string> notes = UnusedUnreadable(model);
    bool ok = problems.empty();
    if (context.options.json) {
        std::printf("{\"consistent\": %s, \"problems\": [", ok ? "true" : "false");
        for (size_t i = 0; i < problems.size(); ++i) {
            std::printf("%s%s", i == 0 ? "" : ", ", JsonString(problems[i]).c_str());
        }
        std::printf("]");
        if (!notes.empty()) {
            std::printf(", \"notes\": [");
            for (size_t i = 0; i < notes.size(); ++i) {
                std::printf("%s%s", i == 0 ? "" : ", ", JsonString(notes[i]).c_str());
            }
            std::printf("]");
        }
        std::printf(", \"unowned\": %d}\n", model.unowned);
        return ok ? kOk : kRefused;
    }
    for (const std::string& problem : problems) std::printf("%s\n", Shown(problem).c_str());
    for (const std::string& note : notes) std::printf("%s\n", note.c_str());
    if (ok) {
        std::printf("consistent\n");
    } else {
        std::printf("%zu problem%s\n", problems.size(), problems.size() == 1 ? "" : "s");
    }
    std::printf("%d used block%s owned by nothing\n", model.unowned, model.unowned == 1 ? "" : "s");
    if (!ok) PrintWhatValidateWouldDo(model);
    return ok ? kOk : kRefused;
}

namespace {

std::string ImportBlockText(size_t number) {
    UWORD ts = ombrel::Block2TS(static_cast<UWORD>(number));
    return TsText(ts >> 8, ts & 0xFF);
}

// Blocks first to last - 1, as "1/0 to 3/20 (blocks 0-62)".
std::string Blocks(size_t first, size_t last) {
    if (first + 1 == last) return "block " + ImportBlockText(first);
    return "blocks " + ImportBlockText(first) + " to " + ImportBlockText(last - 1) + " (" + std::to_string(first) +
           "-" + std::to_string(last - 1) + ")";
}

constexpr size_t kBlockBytes = 256;
constexpr size_t kAllBlocks = 683;
constexpr size_t kBamAt = 357;        // 18/0
constexpr size_t kDirectoryAt = 358;  // 18/1: the directory always starts there

// A stretch of blocks an import writes in one go.
struct Piece {
    size_t first;  // block
    size_t count;  // blocks
};

// The blocks in the order an import writes them, so that a disk cut off
// after any of them lists the old disk's files over their own blocks, no
// files, or the new disk's: an empty directory first (the old one then
// leads nowhere), then every block but the BAM and 18/1, then the BAM, then
// 18/1, which makes the new directory the disk's. Pieces 0, 1 + 2, 3 and 4
// are the steps, each made durable before the next.
const Piece kImportOrder[] = {
    {kDirectoryAt, 1}, {0, kBamAt}, {kDirectoryAt + 1, kAllBlocks - kDirectoryAt - 1}, {kBamAt, 1}, {kDirectoryAt, 1}};
const int kImportSteps[] = {0, 1, 1, 2, 3};

// Writes blocks to "$d64" at block first; *done gets the bytes that went.
DiskResult WriteBlocksAt(host::DosClient& dos, FileHandle* fh, size_t first, const uint8_t* bytes, size_t count,
                         size_t* done) {
    *done = 0;
    DiskResult result;
    if (dos.Seek(fh, static_cast<SIPTR>(first * kBlockBytes), OFFSET_BEGINNING) < 0) {
        result.error = static_cast<LONG>(dos.LastError());
        return result;
    }
    constexpr size_t kPiece = 65536;  // an interruption stops between two of them
    while (*done < count * kBlockBytes) {
        if (Interrupted()) {
            result.message = "interrupted";
            return result;
        }
        SIPTR want = static_cast<SIPTR>(std::min(kPiece, count * kBlockBytes - *done));
        SIPTR n = dos.Write(fh, bytes + *done, want);
        if (n > 0) *done += static_cast<size_t>(n);
        if (n < want) {
            result.error = static_cast<LONG>(dos.LastError());
            if (result.error == 0) result.message = "the write stopped (a block could not be written)";
            return result;
        }
    }
    return result;
}

// Which blocks of the disk hold what, after an import that stopped.
enum class BlockHolds { kOld, kNew, kEmptyDirectory };

// What the disk holds after an import that stopped, block by block.
std::string ImportOutcome(const std::vector<BlockHolds>& holds) {
    bool changed = false;
    for (BlockHolds held : holds) changed = changed || held != BlockHolds::kOld;
    if (!changed) return "nothing was changed: the disk is as it was";
    std::string text;
    for (size_t b = 0; b < holds.size();) {
        size_t e = b;
        while (e < holds.size() && holds[e] == BlockHolds::kNew) ++e;
        if (e > b) text += (text.empty() ? "" : ", ") + Blocks(b, e);
        b = e + 1;
    }
    if (!text.empty()) text += " hold the new disk, the other blocks the old one";
    if (holds[kDirectoryAt] == BlockHolds::kEmptyDirectory)
        text += std::string(text.empty() ? "" : "; ") + "the directory is empty (18/1): no file of either disk is listed";
    return text;
}

}  // namespace

Status CmdImport(Context& context) {
    const std::string& source = context.args[0];
    if (source == "-" && context.inShell) {
        ReportUsage(context.command, "standard input holds the shell's commands");
        return kUsage;
    }
    std::vector<uint8_t> image;
    std::string error = ReadHostFile(source, static_cast<size_t>(kDiskImageSize + 683), &image);
    if (!error.empty()) {
        Report(context.command, source, error);
        return kRefused;
    }
    if (static_cast<long>(image.size()) == kDiskImageSize + 683) {
        // The disk takes the blocks; the flags of read errors have no place
        // in what "$d64" writes.
        long flagged = 0;
        for (long i = kDiskImageSize; i < long(image.size()); ++i) flagged += image[size_t(i)] > 1 ? 1 : 0;
        image.resize(size_t(kDiskImageSize));
        Report(context.command, source,
               "an image with error bytes: its 683 blocks are imported" +
                   (flagged == 0 ? std::string(" (no error byte flags a block)")
                                 : ", the " + std::to_string(flagged) + " block" + (flagged == 1 ? "" : "s") +
                                       " its error bytes flag as unreadable as the image holds them; "
                                       "the error bytes are not (the disk in the drive keeps its own)"));
    }
    if (static_cast<long>(image.size()) != kDiskImageSize) {
        // The read stops one byte past the larger image size.
        std::string size = static_cast<long>(image.size()) > kDiskImageSize + 683 ? "more than 175531"
                                                                                  : std::to_string(image.size());
        Report(context.command, source,
               "not a disk image: " + size + " bytes, not 174848 (or 175531 with error bytes)");
        return kRefused;
    }
    if (!context.options.force) {
        DiskModel model = BuildDiskModel(image, {});
        if (!model.dosDisk) {
            Report(context.command, source, model.notDos + "; --force imports it all the same");
            return kRefused;
        }
    }
    // Changes still waiting for their write-back would land on top of the
    // new image: write them first, and afterwards start a handler that reads
    // the disk afresh.
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    host::DosClient& dos = context.session.Dos();
    // The disk as it is, so that a write that fails part way can be taken
    // back. A block that cannot be read ends the copy; the BAM and 18/1 are
    // read on their own, as a restore needs them most.
    std::vector<uint8_t> before;
    ReadDiskFile(dos, "$d64", &before);
    std::vector<bool> known(kAllBlocks, false);
    size_t readable = std::min(before.size(), static_cast<size_t>(kDiskImageSize)) / kBlockBytes;
    before.resize(kDiskImageSize);
    for (size_t b = 0; b < readable; ++b) known[b] = true;
    FileHandle* fh = dos.Open("$d64", ACTION_FINDUPDATE);
    if (fh == nullptr) return Refused(context, "$d64", DiskResult{static_cast<LONG>(dos.LastError()), ""});
    for (size_t block : {kBamAt, kDirectoryAt}) {
        if (known[block]) continue;
        if (dos.Seek(fh, static_cast<SIPTR>(block * kBlockBytes), OFFSET_BEGINNING) >= 0 &&
            dos.Read(fh, before.data() + block * kBlockBytes, kBlockBytes) == static_cast<SIPTR>(kBlockBytes))
            known[block] = true;
    }
    TakeIgnoredReads();  // what the copy could not read is not the new disk's loss
    std::vector<uint8_t> emptyDirectory(kBlockBytes, 0);
    emptyDirectory[1] = 0xFF;
    std::vector<BlockHolds> holds(kAllBlocks, BlockHolds::kOld);
    DiskResult result;
    int step = 0;
    for (size_t p = 0; p < std::size(kImportOrder) && result.ok(); ++p) {
        const Piece& piece = kImportOrder[p];
        if (kImportSteps[p] != step) {
            // What the last step wrote reaches the disk before the next one.
            std::string synced = context.session.MakeDurable();
            if (!synced.empty()) result.message = synced;
            step = kImportSteps[p];
            if (!result.ok()) break;
        }
        const uint8_t* bytes = p == 0 ? emptyDirectory.data() : image.data() + piece.first * kBlockBytes;
        size_t done = 0;
        result = WriteBlocksAt(dos, fh, piece.first, bytes, piece.count, &done);
        for (size_t b = 0; b * kBlockBytes < done; ++b)
            holds[piece.first + b] = p == 0 ? BlockHolds::kEmptyDirectory : BlockHolds::kNew;
    }
    if (!result.ok()) {
        // Back in the same spirit: the old blocks first, the BAM next, 18/1
        // last, so that the old directory leads only to its own blocks.
        context.session.MakeDurable();
        for (int pass = 0; pass < 3; ++pass) {
            for (size_t b = 0; b < kAllBlocks; ++b) {
                int passOf = b == kDirectoryAt ? 2 : b == kBamAt ? 1 : 0;
                if (passOf != pass || holds[b] == BlockHolds::kOld || !known[b]) continue;
                size_t done = 0;
                if (WriteBlocksAt(dos, fh, b, before.data() + b * kBlockBytes, 1, &done).ok())
                    holds[b] = BlockHolds::kOld;
            }
            context.session.MakeDurable();
        }
    }
    if (!dos.Close(fh)) dos.FreeHandle(fh);
    context.session.ForgetSafety();  // the disk was replaced whole
    std::string restarted = context.session.Restart();
    if (!result.ok()) {
        Status status = Refused(context, "$d64", result);
        Report(context.command, source, ImportOutcome(holds));
        return status;
    }
    if (!restarted.empty()) return SessionFailed(context, "$d64", restarted);
    return kOk;
}

}  // namespace cli
