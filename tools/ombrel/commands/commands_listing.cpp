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
#include "local/host_files.h"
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
    // Names in the listing are in the handler's character set.
    PrintText(Shown(text));
    return kOk;
}

namespace {

const char* JsonBool(bool value) { return value ? "true" : "false"; }

}  // namespace

Status CmdLs(Context& context) {
    // Names are shown by their bytes on the disk, which the handler's
    // reading does not always tell apart: the directory is read there.
    std::vector<NamedFile> files;
    RawDisk disk;
    DiskResult listed = ListNamedFiles(context.session, &files, &disk);
    if (!listed.ok()) return Refused(context, "", listed);
    if (context.options.json) std::printf("[");
    for (size_t i = 0; i < files.size(); ++i) {
        const NamedFile& file = files[i];
        std::string type = file.type != 0 ? TypeLetters(file.type) : "?";
        bool locked = (file.type & kTypeLocked) != 0;
        bool unclosed = file.type != 0 && (file.type & kTypeClosed) == 0;
        if (context.options.json) {
            std::printf("%s\n  {\"index\": %d, \"name\": %s, \"shown\": %s, \"type\": %s, "
                        "\"locked\": %s, \"unclosed\": %s, \"blocks\": %ld, \"bytes\": %ld}",
                        i == 0 ? "" : ",", file.index, JsonString(file.dosName).c_str(),
                        JsonString(file.ExactLatin1()).c_str(), JsonString(type).c_str(), JsonBool(locked),
                        JsonBool(unclosed), static_cast<long>(file.blocks), static_cast<long>(file.size));
        } else if (context.options.longList) {
            std::printf("%3d  %s  %c  %c  %4ld  %6ld  %s\n", file.index, type.c_str(), locked ? '<' : '-',
                        unclosed ? '*' : '-', static_cast<long>(file.blocks), static_cast<long>(file.size),
                        file.Exact().c_str());
        } else {
            std::printf("%s\n", file.Exact().c_str());
        }
    }
    if (context.options.json) std::printf("%s]\n", files.empty() ? "" : "\n");
    return kOk;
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
