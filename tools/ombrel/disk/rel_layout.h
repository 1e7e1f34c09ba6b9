// Relative files laid out as the drive's DOS keeps them: the records, one
// after another, in a chain of blocks of 254 data bytes; side sectors in a
// chain of their own, each with its number, the record length, the
// addresses of all side sectors and up to 120 data-block addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_model.h"

namespace cli {

// Why records of `recordLength` bytes cannot make a relative file, or "".
std::string CheckRelRecords(size_t size, int recordLength);

// Lays a relative file of the records given out on the disk of the model
// under the name bytes given: *withData gets the image with its data blocks
// and side sectors written and marked used in the BAM, *withEntry that
// image with the directory entry too. A full directory grows by a sector
// of track 18 that *withData already holds with the entry in it, unlinked;
// *withEntry links it. "" or why not (records that cannot
// be one, an unsound disk, no room, no free directory slot, a name that is
// there). A locked file's entry says so.
std::string LayOutRel(const DiskModel& model, const std::vector<uint8_t>& records, int recordLength,
                      const std::string& name, bool locked, std::vector<uint8_t>* withData, std::vector<uint8_t>* withEntry);

}  // namespace cli
