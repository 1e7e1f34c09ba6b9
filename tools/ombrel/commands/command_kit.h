// What the command families share: how a refusal is reported, how output
// is written, the checks on file names, and the commands each family file
// defines for the table in commands.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "disk/disk_io.h"
#include "disk/disk_model.h"
#include "local/host_files.h"

namespace cli {

constexpr long kDiskImageSize = 683 * 256;
constexpr SIPTR kBamOffset = 357 * 256;  // track 18 sector 0 in "$d64"
constexpr int kTracks = 35;

// Reports a failed disk operation on name; kRefused.
Status Refused(const Context& context, const std::string& name, const DiskResult& result);
// Reports the handler's last error on name; kRefused.
Status RefusedBy(const Context& context, const std::string& name);
// A session step (restart, drive change) that did not work.
Status SessionFailed(const Context& context, const std::string& name, const std::string& message);
// Reads a special file whole ("$" or "$d64") after pending changes were
// written back; kOk, or the failure reported.
Status ReadSpecialFile(const Context& context, const char* name, std::vector<uint8_t>* data);
// Writes data to a host path ("-": standard output), honouring --force.
Status WriteOut(const Context& context, const std::string& path, const std::vector<uint8_t>& data,
                HostTarget target);
void PrintText(const std::string& text);

// The name proper of a DOS name: after the last ':'.
std::string NamePart(const std::string& name);
// "$", "$d64" or "$opt", in any case.
bool IsSpecialName(const std::string& name);
// "" or why name cannot be a file name on the disk.
std::string CheckFileName(const std::string& name);
// Whether the disk's character set gives the name back as it went in.
bool SurvivesTheDisk(const std::string& name);
// "" or why name cannot become the name of a file that put or mv makes:
// the checks above, a ':' (the handler would keep only what follows it),
// a name the disk would change, a special name.
std::string CheckNewFileName(const std::string& name);

// The directory slot of the file name reaches, from the directory as it is
// now (pending changes are written back first). *found false: no such file.
DiskResult FindFileEntry(const Context& context, const std::string& name, RawEntry* entry,
                         bool* found);
// Refuses (kRefused) a locked file unless --force; kOk otherwise.
Status RefuseLocked(const Context& context, const std::string& name);

// The DOS error in the user's words where the error alone would mislead:
// a name not found because its file's chain is damaged, a disk full whose
// directory is what is full, a write refused on a disk of another DOS
// version. "" when the plain text says it.
std::string ExplainDosError(const Context& context, const std::string& name, LONG error);
// The error bytes of the image file at path (683 bytes after the disk);
// empty when it has none.
std::vector<uint8_t> ImageErrorBytes(const std::string& path);

// Reads whose failure was answered "Ignore" or "Ignore All" during the
// command: a warning naming the blocks whose data is missing, and kRefused;
// kOk when there were none.
Status WarnIgnoredReads(const Context& context, const std::string& name);

// The handler's name for a NAME argument typed in the locale's character
// set; false after a usage message when it cannot be converted.
bool DiskNameArg(const Context& context, const std::string& typed, std::string* dosName);
// A name from the disk as the user's terminal shows it.
std::string Shown(const std::string& dosName);
// A JSON string (with its quotes) for text in the handler's character set.
std::string JsonString(const std::string& dosText);

// Keeps the files that one of the patterns (NAME arguments, '*' and '?' as
// the drive's DOS has them) selects; each pattern that selects none is
// reported. kUsage after a message when one is no pattern.
struct NamedFile;
Status SelectMatching(const Context& context, const std::vector<std::string>& patterns,
                      std::vector<NamedFile>* files);

// ---- The families: listing ----------------------------------------------------------
Status CmdDir(Context& context);
Status CmdLs(Context& context);
Status CmdInfo(Context& context);
Status CmdBam(Context& context);
// ---- transfer ------------------------------------------------------------------------
Status CmdGet(Context& context);
Status CmdPut(Context& context);
Status CmdRm(Context& context);
Status CmdMv(Context& context);
Status CmdExtract(Context& context);
Status CmdLock(Context& context);
Status CmdUnlock(Context& context);
// ---- disk-level ----------------------------------------------------------------------
Status CmdLabel(Context& context);
Status CmdFormat(Context& context);
Status CmdCompact(Context& context);
Status CmdInsert(Context& context);
Status CmdEject(Context& context);
Status CmdProtect(Context& context);
// ---- raw image -----------------------------------------------------------------------
Status CmdExport(Context& context);
Status CmdCheck(Context& context);
Status CmdImport(Context& context);
// ---- repair --------------------------------------------------------------------------
Status CmdValidate(Context& context);

// What `validate` does to an image: the repaired bytes, the changes made,
// and what it reports but leaves as it is.
struct RepairPlan {
    std::vector<uint8_t> image;
    std::vector<std::string> changes;
    std::vector<std::string> leftAlone;
    bool unrepaired = false;  // problems stay that validate does not repair
};
// force: blocks two files share stay with the first; the other loses them.
RepairPlan PlanRepair(const DiskModel& model, bool force);
// After deletions on a disk that was sound (before): gives the BAM what
// the deleted files owned beyond their chains (side sectors, GEOS info
// blocks and records) and marks used again what another entry still owns
// (an alias of a deleted file). "" or a message.
std::string SettleAfterDelete(Session& session, const DiskModel& before);

}  // namespace cli
