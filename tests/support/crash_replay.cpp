/*
 * Rebuilds the images a crash could leave from a starting image and a record of writes and syncs,
 * and runs a check on them. The starting image must be the one the first recorded write met, since
 * events are applied in order on top of it. A kill keeps a prefix of the writes, while a power
 * loss keeps the last synced image plus some of the pages written since. Both replays tally
 * through Note(). SafeWithFiles() can serve as the check once its file list is bound.
 */
#include "tests/support/crash_replay.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace replay {

namespace {

// What a power loss keeps or drops as a whole: a sector of the medium. A
// page of the system's cache goes to the medium as several sectors, and a
// power loss during that write may keep some of them and not the others.
constexpr size_t kPage = 512;
// Cuts are counted from the start of a write, so they fall on the image's block bounds only if the
// write starts on one.
constexpr size_t kBlock = 256;

// Bytes past the end of the image are dropped and it never grows. The length must not exceed the
// event's bytes.
void Apply(std::vector<uint8_t>& image, const FileEvent& event, size_t length) {
    for (size_t i = 0; i < length && event.offset + i < image.size(); ++i) image[event.offset + i] = event.bytes[i];
}

// Checks one state; counts it, and keeps the first refusal with where it was.
void Note(ReplayResult& result, const StateCheck& check, const std::vector<uint8_t>& image,
          const std::string& where) {
    ++result.states;
    std::string problem = check(image);
    if (problem.empty()) return;
    if (result.bad++ == 0) result.first = where + ": " + problem;
}

}  // namespace

// A record is a kind byte, eight bytes of offset and four of length, low byte first, then the
// data. Any kind but 'S' counts as a write, and a log that cannot be opened gives no events.
std::vector<FileEvent> ReadWriteLog(const std::string& log) {
    std::ifstream in(log, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<FileEvent> events;
    for (size_t at = 0; at + 13 <= bytes.size();) {
        FileEvent event;
        event.sync = bytes[at] == 'S';
        uint64_t offset = 0;
        uint32_t length = 0;
        for (int i = 0; i < 8; ++i) offset |= uint64_t(bytes[at + 1 + size_t(i)]) << (8 * i);
        for (int i = 0; i < 4; ++i) length |= uint32_t(bytes[at + 9 + size_t(i)]) << (8 * i);
        at += 13;
        // A record whose data is cut off ends the reading; the complete ones before it are kept.
        if (at + length > bytes.size()) break;
        event.offset = size_t(offset);
        event.bytes.assign(bytes.begin() + long(at), bytes.begin() + long(at + length));
        at += length;
        events.push_back(std::move(event));
    }
    return events;
}

void ForEachKillState(std::vector<uint8_t> image, const std::vector<FileEvent>& events,
                      const std::function<void(const std::vector<uint8_t>&, const std::string&)>& visit) {
    visit(image, "before the first write");
    for (size_t e = 0; e < events.size(); ++e) {
        const FileEvent& event = events[e];
        // A sync changes nothing here: what a killed process wrote stays in the system's cache.
        if (event.sync) continue;
        std::vector<uint8_t> before = image;
        // The bound lets the last cut cover the rest: 600 bytes stop at 256, 512 and 600, while
        // 512 bytes stop at 256 and 512 without a repeat. The last cut leaves the whole write in
        // place for the next event.
        for (size_t cut = kBlock; cut < event.bytes.size() + kBlock; cut += kBlock) {
            size_t length = std::min(cut, event.bytes.size());
            image = before;
            Apply(image, event, length);
            visit(image, "event " + std::to_string(e) + " (at block " + std::to_string(event.offset / kBlock) +
                             ") cut after " + std::to_string(length) + " bytes");
        }
    }
}

ReplayResult ReplayKills(std::vector<uint8_t> image, const std::vector<FileEvent>& events, const StateCheck& check) {
    ReplayResult result;
    ForEachKillState(std::move(image), events, [&](const std::vector<uint8_t>& state, const std::string& where) {
        Note(result, check, state, where);
    });
    return result;
}

ReplayResult ReplayPowerLosses(std::vector<uint8_t> image, const std::vector<FileEvent>& events,
                               const StateCheck& check, unsigned seed, int samples) {
    ReplayResult result;
    std::mt19937 random(seed);
    // This is what the medium surely holds, while image is what the program has written so far;
    // they meet again at each sync.
    std::vector<uint8_t> durable = image;
    std::set<size_t> dirty;  // pages written since the last completed fsync
    for (size_t e = 0; e < events.size(); ++e) {
        const FileEvent& event = events[e];
        if (event.sync) {
            durable = image;
            dirty.clear();
            continue;
        }
        Apply(image, event, event.bytes.size());
        // A write of 512 bytes at offset 768 touches pages 1 and 2, and both are in question as a
        // whole.
        for (size_t page = event.offset / kPage; page * kPage < event.offset + event.bytes.size(); ++page)
            dirty.insert(page);
        const std::vector<size_t> pages(dirty.begin(), dirty.end());
        const size_t n = pages.size();
        const bool all = n <= size_t(kAllSubsetsUpTo);
        // Ten pages give 1024 subsets. Beyond that the draws are random, so they may repeat or
        // miss the cases of none and all, but the same seed gives the same ones.
        const uint64_t subsets = all ? uint64_t(1) << n : uint64_t(samples);
        for (uint64_t k = 0; k < subsets; ++k) {
            std::vector<uint8_t> state = durable;
            std::string kept;
            for (size_t p = 0; p < n; ++p) {
                // Bit p of k decides on the p-th page: k = 5 over pages 3, 4 and 9 keeps 3 and 9.
                bool persists = all ? (k >> p & 1) != 0 : (random() & 1) != 0;
                if (!persists) continue;
                // The last page may be short: an image of 174848 bytes ends 256 bytes into page
                // 341. A kept page has its newest content, even if several writes hit it since the
                // sync.
                size_t from = pages[p] * kPage, to = std::min(from + kPage, image.size());
                std::copy(image.begin() + long(from), image.begin() + long(to), state.begin() + long(from));
                kept += ' ' + std::to_string(pages[p]);
            }
            Note(result, check, state,
                 "power lost after event " + std::to_string(e) + "; of the pages written since the last fsync, kept:" +
                     (kept.empty() ? std::string(" none") : kept));
        }
    }
    return result;
}

std::string SafeWithFiles(const std::vector<uint8_t>& image,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    d64check::Report report = d64check::Check(image, d64check::Mode::kSafe);
    // The structure is judged first and only its first problem is returned; the files are read
    // only from an image that passed.
    if (!report.ok()) return report.problems.front();
    for (const auto& [name, data] : files) {
        try {
            std::vector<uint8_t> found = testkit::ReadFile(image, name);
            if (std::string(found.begin(), found.end()) != data) return "\"" + name + "\" does not hold its bytes";
        } catch (const std::exception& e) {
            return "\"" + name + "\": " + e.what();
        }
    }
    return "";
}

}  // namespace replay
