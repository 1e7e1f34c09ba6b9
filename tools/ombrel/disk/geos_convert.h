// GEOS files in their exchange form (a Convert file): 254-byte blocks
// without links. The signature block holds the 30 directory-entry bytes
// from the type byte on and the text "PRG formatted GEOS file V1.0"; then
// the info block's 254 bytes; for a VLIR file a record block in the index's
// place (per record its block count and the link byte of its last block,
// 0x00 0xFF for an empty record, 0x00 0x00 after the last); then the data,
// record after record, each padded to whole blocks but the last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_model.h"

namespace cli {

// Whether bytes start as a Convert file does (its signature text).
bool IsConvertForm(const std::vector<uint8_t>& bytes);

// The Convert form of a GEOS VLIR entry of the model; "" or why not.
std::string ConvertForm(const DiskModel& model, const ModelEntry& entry, std::vector<uint8_t>* out);

// Lays a VLIR file in Convert form out on the disk of the model under the
// name bytes given: *withData gets the image with its records, info block
// and index written and their blocks marked used in the BAM, *withEntry
// that image with the directory entry too. "" or why not (not a VLIR
// Convert file, no room, no free directory slot, a name that is there).
std::string LayOutVlir(const DiskModel& model, const std::vector<uint8_t>& cvt, const std::string& name,
                       std::vector<uint8_t>* withData, std::vector<uint8_t>* withEntry);

}  // namespace cli
