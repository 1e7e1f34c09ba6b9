// Fuzz targets over the real handler process. Each is built into a
// libFuzzer program (fuzz/*_main.cpp) and into the test suite, which replays
// the committed corpus (fuzz/corpus/) on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

// What both targets need of the hosted system, once per process: the test
// clock, the lock handler, requesters answered "Abort All".
void SetUpFuzzing();

// Where a target reports a broken promise. The default prints the message
// and aborts, which is a finding for the fuzzer; the replaying test records it.
using FailureSink = void (*)(const std::string& message);
void SetFailureSink(FailureSink sink);
void Fail(const std::string& message);

// Input: first the two link bytes of every block of the seed image's files,
// in chain order, then the 19 sectors of track 18 (BAM and directory); a
// short input changes only what it reaches. The handler mounts the result
// and walks it through packets: the directory, every file read to its end,
// "$". Promised: no crash or sanitizer report, no walk longer than the disk,
// an image left byte for byte as it was, and every file the damage left
// intact read exactly.
int FuzzImage(const uint8_t* data, size_t size);
// The input that reproduces the seed image unchanged.
std::vector<uint8_t> ImageSeedInput();

// Input: a sequence of operations (create, append, overwrite, read, delete,
// rename, compact, relabel, write-back, disk change, format, a block that
// fails once), a few bytes
// each, on a small image, against a model of the files' contents.
// Promised: every read gives what the model holds, and once everything is
// written back the image is consistent and holds exactly the model's files.
int FuzzPackets(const uint8_t* data, size_t size);

// Input: a flag byte (bit 0: validate's --force; bit 1: the block the next
// byte picks cannot be read), then the link bytes of a seed disk's file
// blocks and its track 18, as for FuzzImage. The tool's disk model, write
// guard and repair judge the disk in process. Promised: no crash or
// sanitizer report; a disk that validate reports repaired has nothing left
// for check or the write guard to find (but a directory sector off track
// 18, which the handler's next write-back moves), and a second repair
// changes nothing.
int FuzzRepair(const uint8_t* data, size_t size);
// The input that reproduces the seed disk unchanged.
std::vector<uint8_t> RepairSeedInput();

}  // namespace fuzzing
