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
void PrintWhatValidateWouldDo(const std::vector<uint8_t>& image) {
    RepairPlan plan = PlanRepair(image, false);
    for (const std::string& change : plan.changes) std::printf("validate would repair: %s\n", change.c_str());
    for (const std::string& note : plan.leftAlone) std::printf("validate would keep: %s\n", note.c_str());
}

}  // namespace

Status CmdExport(Context& context) {
    std::vector<uint8_t> image;
    if (Status failed = ReadSpecialFile(context, "$d64", &image)) return failed;
    return WriteOut(context, context.args[0], image, HostTarget::kNamed);
}

// Reads the disk through "$d64", as any program would, and checks it. The
// BAM is the one the handler serves: it corrected free counts and bits for
// missing sectors when the disk went in.
Status CmdCheck(Context& context) {
    std::vector<uint8_t> image;
    if (Status failed = ReadSpecialFile(context, "$d64", &image)) return failed;
    d64check::Report report = d64check::Check(image);
    if (context.options.json) {
        std::printf("{\"consistent\": %s, \"problems\": [", report.ok() ? "true" : "false");
        for (size_t i = 0; i < report.problems.size(); ++i) {
            std::printf("%s%s", i == 0 ? "" : ", ", JsonString(report.problems[i]).c_str());
        }
        std::printf("], \"unowned\": %d}\n", report.unowned);
        return report.ok() ? kOk : kRefused;
    }
    for (const std::string& problem : report.problems) std::printf("%s\n", Shown(problem).c_str());
    if (report.ok()) {
        std::printf("consistent\n");
    } else {
        std::printf("%zu problem%s\n", report.problems.size(), report.problems.size() == 1 ? "" : "s");
    }
    std::printf("%d used block%s owned by nothing\n", report.unowned, report.unowned == 1 ? "" : "s");
    if (!report.ok()) PrintWhatValidateWouldDo(image);
    return report.ok() ? kOk : kRefused;
}

namespace {

std::string BlockText(size_t number) {
    UWORD ts = ombrel::Block2TS(static_cast<UWORD>(number));
    return TsText(ts >> 8, ts & 0xFF);
}

// Blocks first to last - 1, as "1/0 to 3/20 (blocks 0-62)".
std::string Blocks(size_t first, size_t last) {
    if (first + 1 == last) return "block " + BlockText(first);
    return "blocks " + BlockText(first) + " to " + BlockText(last - 1) + " (" + std::to_string(first) +
           "-" + std::to_string(last - 1) + ")";
}

// What the disk holds after an import whose write stopped after written
// bytes, of which restored bytes were put back as they were.
std::string ImportOutcome(size_t written, size_t restored) {
    constexpr size_t kBlockBytes = 256;
    constexpr size_t kAll = 683;
    size_t newEnd = (written + kBlockBytes - 1) / kBlockBytes;
    size_t backEnd = restored / kBlockBytes;
    if (newEnd == 0 || backEnd >= newEnd) return "nothing was changed: the disk is as it was";
    std::string text;
    if (backEnd > 0) text += Blocks(0, backEnd) + " were put back as they were; ";
    text += Blocks(backEnd, newEnd) + " now hold the new disk";
    if (newEnd < kAll) text += ", " + Blocks(newEnd, kAll) + " the old one";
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
    std::string error = ReadHostFile(source, static_cast<size_t>(kDiskImageSize), &image);
    if (!error.empty()) {
        Report(context.command, source, error);
        return kRefused;
    }
    if (static_cast<long>(image.size()) != kDiskImageSize) {
        // The read stops one byte past an image's size.
        std::string size = static_cast<long>(image.size()) > kDiskImageSize ? "more than 174848"
                                                                            : std::to_string(image.size());
        Report(context.command, source, "not a disk image: " + size + " bytes, not 174848");
        return kRefused;
    }
    // Changes still waiting for their write-back would land on top of the
    // new image: write them first, and afterwards start a handler that reads
    // the disk afresh.
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    host::DosClient& dos = context.session.Dos();
    // The disk as it is, so that a write that fails part way can be taken
    // back. A block that cannot be read ends the copy; a write that fails
    // before it can still be taken back in full.
    std::vector<uint8_t> before;
    ReadDiskFile(dos, "$d64", &before);
    TakeIgnoredReads();  // what the copy could not read is not the new disk's loss
    size_t written = 0;
    bool opened = false;
    DiskResult result = WriteDiskFile(dos, "$d64", ACTION_FINDUPDATE, image, &written, &opened);
    size_t restored = 0;
    if (!result.ok() && written > 0 && written <= before.size()) {
        std::vector<uint8_t> back(before.begin(), before.begin() + static_cast<long>(written));
        WriteDiskFile(dos, "$d64", ACTION_FINDUPDATE, back, &restored, &opened);
    }
    context.session.ForgetSafety();  // the disk was replaced whole
    std::string restarted = context.session.Restart();
    if (!result.ok()) {
        Status status = Refused(context, "$d64", result);
        Report(context.command, source, ImportOutcome(written, restored));
        return status;
    }
    if (!restarted.empty()) return SessionFailed(context, "$d64", restarted);
    return kOk;
}

}  // namespace cli
