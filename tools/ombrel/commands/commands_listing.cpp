// The listing commands: dir, ls, info, bam.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "commands/command_kit.h"
#include "disk/disk_io.h"
#include "format/format.h"
#include "host/client.h"
#include "local/exact_name.h"
#include "local/host_files.h"
#include "disk/disk_model.h"
#include "disk/geos_convert.h"
#include "disk/named_files.h"
#include "disk/raw_disk.h"
#include "tools/checker/d64_check.h"

namespace cli {

namespace {

const char* DiskStateText(LONG state) {
    switch (state) {
        case ID_WRITE_PROTECTED: return "write-protected";
        case ID_VALIDATING: return "read-only";
        case ID_VALIDATED: return "read-write";
        default: return "unknown";
    }
}

// The reverse-video sequences of the header line are for a terminal; files
// and pipes get the listing without them unless asked (--color=always,
// --raw: the bytes exactly as "$" reads).
bool ShowsReverseVideo(const Options& options) {
    if (options.raw) return true;
    if (options.plain || options.color == "never") return false;
    if (options.color == "always") return true;
    return isatty(STDOUT_FILENO) != 0;
}

}  // namespace

Status CmdDir(Context& context) {
    std::vector<uint8_t> data;
    if (Status failed = ReadSpecialFile(context, "$", &data)) return failed;
    std::string text(data.begin(), data.end());
    if (!ShowsReverseVideo(context.options)) {
        for (const char* sequence : {"\x1b[7m", "\x1b[0m"}) {
            for (size_t at; (at = text.find(sequence)) != std::string::npos;) {
                text.erase(at, std::strlen(sequence));
            }
        }
    }
    // Names in the listing are in the handler's character set; --raw
    // keeps its bytes as they are.
    PrintText(context.options.raw ? text : Shown(text));
    return kOk;
}

namespace {

const char* JsonBool(bool value) { return value ? "true" : "false"; }

}  // namespace

namespace {

// One row of ls: a file the handler lists, or a slot the model shows
// beside them (a DEL entry, an empty name, a file whose chain cannot be
// read or followed).
struct LsRow {
    int index = 0;
    std::string dosName;     // the handler's reading of the name
    std::string exact;       // the exact form, in the locale's set
    std::string exactLatin1; // and in ISO 8859-1
    uint8_t type = 0;
    long blocks = 0;
    long bytes = 0;
    bool listed = true;      // the handler lists it
    std::string trouble;     // why its data cannot all be read, or ""
};

// The name bytes of a slot, up to the 0xA0 that ends them.
std::string SlotBytes(const ModelEntry& entry) {
    std::string bytes;
    for (int i = 5; i < 21 && entry.raw[i] != 0xA0; ++i) bytes.push_back(char(entry.raw[i]));
    return bytes;
}

// A file whose structure the handler does not follow (a relative file's
// side sectors, a GEOS file's info block, a VLIR file's records) has the
// blocks the model finds it owning, as its entry counts them, and a VLIR
// file the size of its exchange form, which get gives.
void TakeStructureSize(const DiskModel& model, LsRow* row) {
    const ModelEntry* entry = model.Entry(row->index);
    if (entry == nullptr || entry->structure == Structure::kPlain) return;
    const ModelEntry& source = model.Source(*entry);
    bool sound = source.damage.empty() && !source.crossLinked && !source.Unknown();
    row->blocks = sound ? entry->ownedCount : entry->blocks;
    if (entry->structure != Structure::kGeosVlir) return;
    std::vector<uint8_t> form;
    row->bytes = ConvertForm(model, *entry, &form).empty() ? long(form.size()) : long(entry->blocks) * 254;
}

// The handler's files in directory order, with the slots the model holds
// that the handler passes over put in their places.
std::vector<LsRow> LsRows(const std::vector<NamedFile>& files, const DiskModel* model) {
    std::vector<LsRow> rows;
    std::set<int> listed;
    for (const NamedFile& file : files) {
        LsRow row;
        row.index = file.index;
        row.dosName = file.dosName;
        row.exact = file.Exact();
        row.exactLatin1 = file.ExactLatin1();
        row.type = file.type;
        row.blocks = file.blocks;
        row.bytes = file.size;
        rows.push_back(row);
        listed.insert(row.index);
    }
    if (model == nullptr) return rows;
    for (LsRow& row : rows) TakeStructureSize(*model, &row);
    for (const ModelEntry& entry : model->entries) {
        if (entry.onBorder || entry.type == 0 || listed.count(entry.index)) continue;
        LsRow row;
        row.index = entry.index;
        row.dosName = HandlerReading(SlotBytes(entry));
        row.exact = ExactName(SlotBytes(entry));
        row.exactLatin1 = ExactNameLatin1(SlotBytes(entry));
        row.type = entry.type;
        row.blocks = entry.blocks;
        row.listed = false;
        if (entry.live) {
            // Its size as its block count gives it: the handler cannot tell.
            row.bytes = long(entry.blocks) * 254;
            const ModelEntry& source = model->Source(entry);
            row.trouble = source.Unknown() ? "block " + BlockText(source.unreadableAt) + " cannot be read"
                          : !source.damage.empty() ? source.damage
                                                   : "the handler lists no file there";
        }
        auto at = rows.begin();
        while (at != rows.end() && at->index < row.index) ++at;
        rows.insert(at, row);
    }
    return rows;
}

}  // namespace

// Plain ls shows the files and any file the handler cannot list (its data
// not all readable: exit 1); -l and --json show every slot of the
// directory that is not empty, DEL entries and empty names among them.
Status CmdLs(Context& context) {
    // Names are shown by their bytes on the disk, which the handler's
    // reading does not always tell apart: the directory is read there.
    std::vector<NamedFile> files;
    RawDisk disk;
    DiskResult listed = ListNamedFiles(context.session, &files, &disk);
    if (!listed.ok()) return Refused(context, "", listed);
    // Patterns pick listed files; the slots the walk passes over then stay out.
    const bool picked = !context.args.empty();
    Status picking = kOk;
    if (picked) {
        if (Status bad = SelectMatching(context, context.args, &files)) return bad;
        if (files.empty()) picking = kRefused;
    }
    const bool details = context.options.longList || context.options.json;
    DiskModel model;
    bool modelled = ReadDiskModel(context.session, &model).ok();
    std::vector<LsRow> rows = LsRows(files, modelled ? &model : nullptr);
    Status status = picking;
    if (context.options.json) std::printf("[");
    bool first = true;
    for (const LsRow& row : rows) {
        if (!row.listed && (picked || (row.trouble.empty() && !details))) continue;
        if (!row.trouble.empty()) {
            Report(context.command, row.exact,
                   "entry " + std::to_string(row.index) + ": " + row.trouble +
                       "; listed with the size its block count gives");
            status = kRefused;
        }
        std::string type = row.type != 0 ? TypeLetters(row.type) : "?";
        bool locked = (row.type & kTypeLocked) != 0;
        bool unclosed = row.type != 0 && (row.type & kTypeClosed) == 0;
        if (context.options.json) {
            std::printf("%s\n  {\"index\": %d, \"name\": %s, \"shown\": %s, \"type\": %s, "
                        "\"locked\": %s, \"unclosed\": %s, \"blocks\": %ld, \"bytes\": %ld",
                        first ? "" : ",", row.index, JsonString(row.dosName).c_str(),
                        JsonString(row.exactLatin1).c_str(), JsonString(type).c_str(), JsonBool(locked),
                        JsonBool(unclosed), row.blocks, row.bytes);
            if (!row.listed) std::printf(", \"listed\": false");
            if (!row.trouble.empty()) std::printf(", \"trouble\": %s", JsonString(row.trouble).c_str());
            std::printf("}");
        } else if (context.options.longList) {
            std::string note = row.trouble.empty() ? "" : "  (" + row.trouble + ")";
            std::printf("%3d  %s  %c  %c  %4ld  %6ld  %s%s\n", row.index, type.c_str(), locked ? '<' : '-',
                        unclosed ? '*' : '-', row.blocks, row.bytes, row.exact.c_str(), note.c_str());
        } else {
            std::printf("%s\n", row.exact.c_str());
        }
        first = false;
    }
    if (context.options.json) std::printf("%s]\n", first ? "" : "\n");
    return status;
}

Status CmdInfo(Context& context) {
    host::DosClient& dos = context.session.Dos();
    std::string volume;
    DiskResult named = VolumeName(dos, &volume);
    if (!named.ok()) return Refused(context, "", named);
    // The disk ID is in the BAM, which no packet reports.
    std::string id;
    DiskResult read = ReadDiskId(context.session, &id);
    if (!read.ok()) return Refused(context, "$d64", read);
    InfoData* info = host::DosClient::NewInfo();
    bool ok = dos.DiskInfo(info);
    if (ok) {
        long total = info->id_NumBlocks;
        long used = info->id_NumBlocksUsed;
        const char* state = DiskStateText(info->id_DiskState);
        long perBlock = static_cast<long>(info->id_BytesPerBlock);
        long softErrors = static_cast<long>(info->id_NumSoftErrors);
        if (context.options.json) {
            std::printf("{\"volume\": %s, \"id\": %s, \"state\": \"%s\", \"blocks_total\": %ld, "
                        "\"blocks_used\": %ld, \"blocks_free\": %ld, \"bytes_per_block\": %ld, "
                        "\"soft_errors\": %ld}\n",
                        JsonString(volume).c_str(), JsonString(id).c_str(), state, total, used,
                        total - used, perBlock, softErrors);
        } else {
            std::printf("volume: %s\n", Shown(volume).c_str());
            std::printf("disk id: %s\n", Shown(id).c_str());
            std::printf("disk state: %s\n", state);
            std::printf("blocks total: %ld\n", total);
            std::printf("blocks used: %ld\n", used);
            std::printf("blocks free: %ld\n", total - used);
            std::printf("bytes per block: %ld\n", perBlock);
            std::printf("soft errors: %ld\n", softErrors);
        }
    }
    host::DosClient::Free(info);
    return ok ? kOk : RefusedBy(context, Shown(volume));
}

Status CmdBam(Context& context) {
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$d64", flushed);
    std::vector<uint8_t> bam;
    DiskResult read = ReadDiskRange(context.session.Dos(), "$d64", kBamOffset, 256, &bam);
    if (!read.ok()) return Refused(context, "$d64", read);
    std::printf("track free  sectors\n");
    long freeOutside18 = 0;
    for (int track = 1; track <= kTracks; ++track) {
        const uint8_t* entry = &bam[4 * track];
        std::string marks;
        for (int sector = 0; sector < ombrel::SectorsOnTrack(static_cast<UBYTE>(track)); ++sector) {
            bool isFree = entry[1 + sector / 8] & (1u << (sector % 8));
            marks += isFree ? '.' : '*';
        }
        std::printf("%5d %4d  %s\n", track, entry[0], marks.c_str());
        if (track != 18) freeOutside18 += entry[0];
    }
    std::printf("%ld blocks free (tracks 1-17 and 19-35), %d on track 18\n", freeOutside18,
                bam[4 * 18]);
    return kOk;
}

}  // namespace cli
