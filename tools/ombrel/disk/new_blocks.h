// Room for a file the tool lays out itself through "$d64" (structures the
// handler does not write: GEOS VLIR files, relative files): which blocks a
// new file may take, the BAM marks it sets, and the directory slot it goes
// in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_model.h"

namespace cli {

// Blocks outside the directory track that nothing owns, the BAM calls free
// and the image can read (an error byte on a block keeps new data off it),
// in the order of the disk.
std::vector<int> FreeBlocks(const DiskModel& model);

// Marks a block used in the BAM of the image and counts it off its track.
void MarkUsed(std::vector<uint8_t>* image, int block);

// Writes a block's track and sector at `at` (a link or an address).
void PutAddress(uint8_t* at, int block);

// Room for a new file of `needed` blocks under the name bytes given:
// *free gets the blocks it may take, *slot the first unused directory
// slot (-1 when every slot is used). "" or why not (no room, a file of
// that name is there).
std::string FindRoom(const DiskModel& model, const std::string& name, size_t needed, std::vector<int>* free,
                     int* slot);

}  // namespace cli
