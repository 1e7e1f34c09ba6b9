// The listing commands: dir, ls, info, bam.
#include <sys/stat.h>
#include <unistd.h>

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

// Prints what the handler reports about a mounted disk: its directory as text or as plain entries,
// its volume figures, and its block map. Each command fetches its data through the session's DOS
// client before it prints, so a refused read gives an error and no partial output. The two that
// read the special files "$" and "$d64" flush the session first and stop if that fails.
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
    // The order decides conflicts: raw wins over everything, and plain wins over --color=always.
    // Only when none of these settles it does the terminal test count.
    if (options.raw) return true;
    if (options.plain || options.color == "never") return false;
    if (options.color == "always") return true;
    return isatty(STDOUT_FILENO) != 0;
}

}  // namespace

Status CmdDir(Context& context) {
    std::string flushed = context.session.Flush();
    if (!flushed.empty()) return SessionFailed(context, "$", flushed);
    std::vector<uint8_t> data;
    DiskResult read = ReadDiskFile(context.session.Dos(), "$", &data);
    if (!read.ok()) return Refused(context, "$", read);
    std::string text(data.begin(), data.end());
    if (!ShowsReverseVideo(context.options)) {
        for (const char* sequence : {"\x1b[7m", "\x1b[0m"}) {
            // Each search starts again from the front after an erase, until no copy of this
            // sequence is left.
            for (size_t at; (at = text.find(sequence)) != std::string::npos;) {
                text.erase(at, std::strlen(sequence));
            }
        }
    }
    PrintText(text);
    return kOk;
}

Status CmdLs(Context& context) {
    std::vector<DiskEntry> entries;
    DiskResult listed = ListDirectory(context.session.Dos(), &entries);
    if (!listed.ok()) return Refused(context, "", listed);
    for (const DiskEntry& entry : entries) {
        // The long form is tab-separated: name, size, blocks.
        if (context.options.longList) {
            std::printf("%s\t%ld\t%ld\n", entry.name.c_str(), static_cast<long>(entry.size),
                        static_cast<long>(entry.blocks));
        } else {
            std::printf("%s\n", entry.name.c_str());
        }
    }
    return kOk;
}

Status CmdInfo(Context& context) {
    host::DosClient& dos = context.session.Dos();
    std::string volume;
    // The name is fetched first because it is printed and also names the disk if the DiskInfo call
    // is refused.
    DiskResult named = VolumeName(dos, &volume);
    if (!named.ok()) return Refused(context, "", named);
    InfoData* info = host::DosClient::NewInfo();
    bool ok = dos.DiskInfo(info);
    if (ok) {
        long total = info->id_NumBlocks;
        long used = info->id_NumBlocksUsed;
        std::printf("volume: %s\n", volume.c_str());
        std::printf("disk state: %s\n", DiskStateText(info->id_DiskState));
        std::printf("blocks total: %ld\n", total);
        std::printf("blocks used: %ld\n", used);
        std::printf("blocks free: %ld\n", total - used);
        std::printf("bytes per block: %ld\n", static_cast<long>(info->id_BytesPerBlock));
        std::printf("soft errors: %ld\n", static_cast<long>(info->id_NumSoftErrors));
    }
    // Reached whether or not DiskInfo worked, so the block from NewInfo is released on both paths.
    host::DosClient::Free(info);
    return ok ? kOk : RefusedBy(context, volume);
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
        // Four bytes per track, indexed from track 1: the free count, then three bytes of sector
        // bits. Track 18 starts at byte 72.
        const uint8_t* entry = &bam[4 * track];
        std::string marks;
        for (int sector = 0; sector < ombrel::SectorsOnTrack(static_cast<UBYTE>(track)); ++sector) {
            // A set bit means free, lowest bit first: sector 10 is bit 2 of entry[2].
            bool isFree = entry[1 + sector / 8] & (1u << (sector % 8));
            marks += isFree ? '.' : '*';
        }
        std::printf("%5d %4d  %s\n", track, entry[0], marks.c_str());
        // The sum uses the stored counts, not the bits drawn above, so the two can disagree on a
        // damaged map. Track 18, which holds the BAM and directory, is reported separately.
        if (track != 18) freeOutside18 += entry[0];
    }
    std::printf("%ld blocks free (tracks 1-17 and 19-35), %d on track 18\n", freeOutside18,
                bam[4 * 18]);
    return kOk;
}

}  // namespace cli
