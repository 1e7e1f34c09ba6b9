// Disks as other programs make them: a relative file written by cbmconvert,
// loop files written by cc1541 (both run for real), and a GEOS VLIR
// application laid out byte by byte as GEOS lays it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Runs a shell command line in a fresh folder of its own and gives back the
// image it leaves there as "disk.d64"; throws std::runtime_error when the
// command fails or leaves no disk.
std::vector<uint8_t> RunDiskTool(const std::string& script);

// "records": a relative file of 20-byte records, 6000 bytes, that cbmconvert
// writes from a PC64 file (24 data blocks and its side sector at 20/12;
// the name padded with NUL as cbmconvert does).
std::vector<uint8_t> RelFromCbmconvert();

// "one" (1000 bytes, 4 blocks), "two" (300 bytes) and "alias", a loop file
// on "one", as cc1541 -l writes it.
std::vector<uint8_t> LoopFilesFromCc1541();

// "app", a VLIR application: info block 1/0, index 1/1, record 0 on 1/2-1/3,
// record 1 empty, record 2 on 1/4 (5 blocks). With the disk's GEOS
// signature, the BAM also names a border block at 19/0 that holds "note", a
// sequential GEOS file on 2/0-2/1 with its info block at 2/2.
std::vector<uint8_t> GeosDisk(bool signature);

}  // namespace testkit
