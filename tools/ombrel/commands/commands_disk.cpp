// The disk-level commands: label, format, compact, and the shell's drive
// commands insert, eject, protect.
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
#include "disk/raw_disk.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

// Inhibit, format, release; the release mounts the fresh disk.
Status FormatDisk(Context& context, const std::string& name) {
    host::DosClient& dos = context.session.Dos();
    if (!dos.Inhibit(true)) return RefusedBy(context, name);
    bool formatted = dos.Format(name);
    // Taken before the release, since another call on the same client could replace the error that
    // explains the failed format.
    SIPTR formatError = dos.LastError();
    // The release is tried even after a failed format, or the handler would stay inhibited.
    bool released = dos.Inhibit(false);
    // Marked even on failure, because a format that stopped midway may already have written to the
    // disk.
    context.session.MarkChanged();
    if (!formatted) {
        DiskResult result;
        result.error = static_cast<LONG>(formatError);
        // With an error of 0 there is no code to explain the refusal, so a text takes its place.
        if (result.error == 0) result.message = "the handler refused without saying why";
        return Refused(context, name, result);
    }
    if (!released) return RefusedBy(context, name);
    return kOk;
}

}  // namespace

Status CmdLabel(Context& context) {
    std::string name;
    if (!DiskNameArg(context, context.args[0], &name)) return kUsage;
    std::string bad = CheckDiskName(name);
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    if (!context.session.Dos().Relabel(name)) return RefusedBy(context, name);
    context.session.MarkChanged();
    return kOk;
}

Status CmdFormat(Context& context) {
    std::string name;
    if (!DiskNameArg(context, context.args[0], &name)) return kUsage;
    std::string bad = CheckDiskName(name);
    std::vector<uint8_t> idField;
    std::string dosId;
    // The ID is checked before anything is formatted, so a bad one costs no files. Without --id,
    // idField stays empty, which later means that no ID has to be stored.
    if (bad.empty() && !context.options.id.empty()) {
        if (!DiskNameArg(context, context.options.id, &dosId)) return kUsage;
        bad = CheckDiskId(dosId, &idField);
    }
    if (!bad.empty()) {
        ReportUsage(context.command, bad);
        return kUsage;
    }
    // Without --force the disk must be shown to be empty: a directory that cannot be read refuses
    // the format just as one with files does.
    if (!context.options.force) {
        std::vector<DiskEntry> entries;
        DiskResult listed = ListDirectory(context.session.Dos(), &entries);
        if (!listed.ok()) return Refused(context, name, listed);
        if (!entries.empty()) {
            Report(context.command, context.args[0],
                   "the disk holds " + std::to_string(entries.size()) + " file" +
                       (entries.size() == 1 ? "" : "s") + "; --force formats it all the same");
            return kRefused;
        }
    }
    Status formatted = FormatDisk(context, name);
    if (formatted != kOk || idField.empty()) return formatted;
    // The handler formats with its own ID; the one asked for goes into the
    // BAM afterwards.
    DiskResult stored = SetDiskId(context.session, idField);
    // By now the format is done. A failure here reports the ID as refused, but the old files are
    // gone all the same.
    if (!stored.ok()) return Refused(context, context.options.id, stored);
    return kOk;
}

Status CmdCompact(Context& context) {
    if (!context.options.force) {
        // DEL entries are no files but are listed: on many disks they are the
        // directory art, which compacting erases.
        std::string flushed = context.session.Flush();
        // The raw directory is read only after pending changes are written, so that the DEL
        // entries counted are the current ones.
        if (!flushed.empty()) return SessionFailed(context, "", flushed);
        std::vector<RawEntry> entries;
        DiskResult read = ReadRawDirectory(context.session.Dos(), &entries);
        if (!read.ok()) return Refused(context, "$d64", read);
        long listed = 0;
        for (const RawEntry& entry : entries) listed += entry.ListedNonFile() ? 1 : 0;
        if (listed > 0) {
            Report(context.command, "",
                   "the directory lists " + std::to_string(listed) + " DEL entr" +
                       (listed == 1 ? "y" : "ies") +
                       " (often directory art: separator lines, logos) that compacting erases; "
                       "--force compacts all the same");
            return kRefused;
        }
    }
    // Looking "$opt" up compacts the directory.
    host::DosClient& dos = context.session.Dos();
    // The lock is wanted only for the effect of the lookup, so it is given back at once. A zero
    // lock is a failure, and RefusedBy asks for the error before any other call is made.
    BPTR lock = dos.Lock("$opt", SHARED_LOCK);
    if (lock == 0) return RefusedBy(context, "$opt");
    dos.UnLock(lock);
    context.session.MarkChanged();
    return kOk;
}

Status CmdInsert(Context& context) {
    const std::string& image = context.args[0];
    std::string error =
        context.session.Insert(image, context.options.readOnly, WaitSeconds(context.options));
    if (!error.empty()) return SessionFailed(context, image, error);
    return kOk;
}

Status CmdEject(Context& context) {
    std::string error = context.session.Eject();
    if (!error.empty()) return SessionFailed(context, "", error);
    return kOk;
}

Status CmdProtect(Context& context) {
    const std::string& setting = context.args[0];
    // Only the lower-case words pass; "ON" is a usage error. After this test, anything that is not
    // "on" must be "off", which the comparison in the Protect call relies on.
    if (setting != "on" && setting != "off") {
        ReportUsage(context.command, "protect takes on or off");
        return kUsage;
    }
    std::string error = context.session.Protect(setting == "on");
    if (!error.empty()) return SessionFailed(context, setting, error);
    return kOk;
}

}  // namespace cli
