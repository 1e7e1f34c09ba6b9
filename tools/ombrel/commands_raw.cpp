// The commands on the raw image: export, check, import.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "command_kit.h"
#include "disk_io.h"
#include "format/format.h"
#include "host/client.h"
#include "host_files.h"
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
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    std::vector<uint8_t> image;
    DiskResult read = ReadDiskFile(context.session.Dos(), "$d64", &image);
    if (!read.ok()) return Refused(context, "$d64", read);
    return WriteOut(context, context.args[0], image);
}

// Reads the disk through "$d64", as any program would, and checks it. The
// BAM is the one the handler serves: it corrected free counts and bits for
// missing sectors when the disk went in.
Status CmdCheck(Context& context) {
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    std::vector<uint8_t> image;
    DiskResult read = ReadDiskFile(context.session.Dos(), "$d64", &image);
    if (!read.ok()) return Refused(context, "$d64", read);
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

Status CmdImport(Context& context) {
    const std::string& source = context.args[0];
    if (source == "-" && context.inShell) {
        ReportUsage(context.command, "standard input holds the shell's commands");
        return kUsage;
    }
    std::vector<uint8_t> image;
    std::string error = ReadHostFile(source, &image);
    if (!error.empty()) {
        Report(context.command, source, error);
        return kRefused;
    }
    if (static_cast<long>(image.size()) != kDiskImageSize) {
        Report(context.command, source,
               "not a disk image: " + std::to_string(image.size()) + " bytes, not 174848");
        return kRefused;
    }
    // Changes still waiting for their write-back would land on top of the
    // new image: write them first, and afterwards start a handler that reads
    // the disk afresh.
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    size_t written = 0;
    bool opened = false;
    DiskResult result =
        WriteDiskFile(context.session.Dos(), "$d64", ACTION_FINDUPDATE, image, &written, &opened);
    std::string restarted = context.session.Restart();
    if (!result.ok()) return Refused(context, "$d64", result);
    if (!restarted.empty()) return SessionFailed(context, "$d64", restarted);
    return kOk;
}

}  // namespace cli
