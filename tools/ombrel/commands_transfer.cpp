// The commands that move files between the disk and the host: get, put,
// rm, mv, extract.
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

// Makes the folder when it is not there yet (one level).
std::string EnsureFolder(const std::string& folder) {
    if (IsDirectory(folder)) return "";
    if (::mkdir(folder.c_str(), 0777) != 0) return std::strerror(errno);
    return "";
}

}  // namespace

Status CmdGet(Context& context) {
    const std::string& name = context.args[0];
    std::string dest = context.args.size() > 1 ? context.args[1] : "";
    std::vector<uint8_t> data;
    std::string diskName;
    DiskResult read = ReadDiskFile(context.session.Dos(), name, &data, &diskName);
    if (!read.ok()) return Refused(context, name, read);
    std::string path = dest;
    if (dest.empty()) {
        path = SafeHostName(diskName);
    } else if (dest != "-" && IsDirectory(dest)) {
        path = JoinPath(dest, SafeHostName(diskName));
    }
    return WriteOut(context, path, data);
}

Status CmdPut(Context& context) {
    const std::string& source = context.args[0];
    if (source == "-" && context.inShell) {
        ReportUsage(context.command, "standard input holds the shell's commands");
        return kUsage;
    }
    if (source == "-" && context.args.size() < 2) {
        ReportUsage(context.command, "a file read from standard input needs a NAME");
        return kUsage;
    }
    std::string name = context.args.size() > 1 ? context.args[1] : BaseName(source);
    std::string bad = CheckFileName(name);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    if (!SurvivesTheDisk(NamePart(name))) {
        ReportUsage(context.command, "\"" + name +
                                         "\" would read back as another name on the disk "
                                         "(* : ` { | } ~ and control characters change)");
        return kUsage;
    }
    if (IsSpecialName(name)) {
        ReportUsage(context.command, "\"" + name + "\" is a special file (import writes the whole disk)");
        return kUsage;
    }
    std::vector<uint8_t> data;
    std::string error = ReadHostFile(source, &data);
    if (!error.empty()) {
        Report(context.command, source == "-" ? "standard input" : source, error);
        return kRefused;
    }
    size_t written = 0;
    bool opened = false;
    DiskResult result =
        WriteDiskFile(context.session.Dos(), name, ACTION_FINDOUTPUT, data, &written, &opened);
    context.session.MarkChanged();
    if (result.ok()) return kOk;
    Status status = Refused(context, name, result);
    if (opened && result.error != ERROR_DISK_WRITE_PROTECTED) {
        Report(context.command, name,
               "the partly written file stays on the disk with " + std::to_string(written) + " of " +
                   std::to_string(data.size()) + " bytes");
    }
    return status;
}

Status CmdRm(Context& context) {
    Status status = kOk;
    for (const std::string& name : context.args) {
        if (Interrupted()) {
            Report(context.command, name, "interrupted");
            return Worse(status, kRefused);
        }
        if (context.session.Dos().Delete(name)) {
            context.session.MarkChanged();
        } else {
            status = Worse(status, RefusedBy(context, name));
        }
    }
    return status;
}

Status CmdMv(Context& context) {
    const std::string& from = context.args[0];
    const std::string& to = context.args[1];
    std::string bad = CheckFileName(to);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    if (!context.session.Dos().Rename(from, to)) return RefusedBy(context, from);
    context.session.MarkChanged();
    return kOk;
}

Status CmdExtract(Context& context) {
    std::string folder = context.args.empty() ? "." : context.args[0];
    std::string made = EnsureFolder(folder);
    if (!made.empty()) {
        Report(context.command, folder, made);
        return kRefused;
    }
    host::DosClient& dos = context.session.Dos();
    std::vector<DiskEntry> entries;
    DiskResult listed = ListDirectory(dos, &entries);
    if (!listed.ok()) return Refused(context, "", listed);
    Status status = kOk;
    std::set<std::string> seen;
    for (const DiskEntry& entry : entries) {
        if (Interrupted()) {
            Report(context.command, entry.name, "interrupted");
            return Worse(status, kRefused);
        }
        // Names are found case-blind on the disk, so a second file of the
        // same name cannot be reached by its name.
        std::string key = entry.name;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!seen.insert(key).second) {
            Report(context.command, entry.name,
                   "skipped: an earlier file has the same name, which is the one the name reaches");
            status = Worse(status, kRefused);
            continue;
        }
        std::vector<uint8_t> data;
        DiskResult read = ReadDiskFile(dos, entry.name, &data);
        if (!read.ok()) {
            status = Worse(status, Refused(context, entry.name, read));
            continue;
        }
        std::string path = JoinPath(folder, SafeHostName(entry.name));
        Status written = WriteOut(context, path, data);
        if (written == kOk) std::printf("%s\n", path.c_str());
        status = Worse(status, written);
    }
    return status;
}

}  // namespace cli
