// Replaying the writes made to an image as a crash would leave them: a
// program runs once with its writes recorded (the disk device's
// OMBREL_WRITE_LOG, or its RecordFileWrites), and the image is rebuilt at
// every point a killed process or a power loss could stop them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>


namespace replay {

// One event of the record: a write of bytes at offset, or an fsync that
// completed (sync).
struct FileEvent {
    bool sync = false;
    size_t offset = 0;
    std::vector<uint8_t> bytes;
};

// The events of an OMBREL_WRITE_LOG file.
std::vector<FileEvent> ReadWriteLog(const std::string& log);

// Says what is wrong with an image a crash left, or "".
using StateCheck = std::function<std::string(const std::vector<uint8_t>& image)>;

struct ReplayResult {
    long states = 0;         // images checked
    long bad = 0;            // of them, images the check refused
    std::string first;       // where and why the first was refused
};

// A killed process: the image after every block of every write (a write cut
// short stops at a block, and so at every page boundary), with where it is.
void ForEachKillState(std::vector<uint8_t> image, const std::vector<FileEvent>& events,
                      const std::function<void(const std::vector<uint8_t>&, const std::string&)>& visit);
// Every such state checked.
ReplayResult ReplayKills(std::vector<uint8_t> image, const std::vector<FileEvent>& events, const StateCheck& check);

// A power loss after any write: the image as the last completed fsync left
// it, with any subset of the pages written since then as they were at the
// loss. Every subset where at most kAllSubsetsUpTo pages are in question, a
// sample of kSampledSubsets (seeded) beyond that.
constexpr int kAllSubsetsUpTo = 10;
constexpr int kSampledSubsets = 256;
ReplayResult ReplayPowerLosses(std::vector<uint8_t> image, const std::vector<FileEvent>& events,
                               const StateCheck& check, unsigned seed = 1, int samples = kSampledSubsets);

// The checker's safe mode, and each file of `files` (name, bytes) as given.
std::string SafeWithFiles(const std::vector<uint8_t>& image,
                          const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace replay
