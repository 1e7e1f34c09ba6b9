// The "$" text of a volume, in the manner of the 1541's own listing: a
// reverse-video header with the disk name and ID, a line per file and the
// free block count.
#include <cstring>

#include "process/process.h"
#include "volume/volume.h"

namespace ombrel {

namespace {

constexpr LONG kListingRoom = sizeof(VolumeNode::listing);
constexpr int kIdLength = 5;
constexpr int kNameColumn = 17;  // name field and its quotes, before the type

// Kind t takes the letters at t, t + 5 and t + 10.
const UBYTE typeletters[26] = {'D', 'S', 'P', 'U', 'R', 'E', 'E', 'R', 'S', 'E', 'L', 'Q', 'G',
                               'R', 'L', 0x68, 0x40, 0x40, 0x3F, 0x5C, 0x3F, 0x5C, 0x71, 0x72,
                               0x68, 0x75};

// Appends to the listing of one node, never beyond its buffer.
struct ListingWriter {
    VolumeNode* node;
    LONG length = 0;

    LONG Room() const { return kListingRoom - length; }
    char* End() { return node->listing + length; }

    template <typename... Args>
    void Format(CONST_STRPTR format, Args... args) {
        length += IUtility->SNPrintf(End(), Room(), format, args...);
    }
    // As many of the characters as fit before the terminator.
    void Append(const char* text, LONG count) {
        for (LONG i = 0; i < count && Room() > 1; ++i) node->listing[length++] = text[i];
        node->listing[length] = '\0';
    }
};

// The disk ID and, on a disk of the usual layout, the DOS type after a
// space: "ab 2a".
void IdString(char* id) {
    std::memset(id, 0, kIdLength + 1);
    copy64name(id, bam + kBamId, kIdLength);
    if (bam[kBamIdFill] == kPetsciiFill) {
        id[2] = ' ';
        copy64name(id + 3, bam + kBamDosType, 2);
    }
}

char Marker(UBYTE type) {
    if (!(type & kTypeClosed)) return '*';  // never closed
    return (type & kTypeLocked) ? '<' : ' ';
}

// A line is put together here rather than through SNPrintf: a full
// directory is 144 of them at every write-back. The count is left-aligned
// in five columns, the quoted name padded to the type column.
void FileLine(ListingWriter& out, const UBYTE* entry) {
    char line[64];
    int n = 0;
    char digits[5];
    int count = 0;
    for (UWORD blocks = EntryBlocks(entry); blocks || count == 0; blocks /= 10) digits[count++] = char('0' + blocks % 10);
    while (count) line[n++] = digits[--count];
    while (n < 5) line[n++] = ' ';
    line[n++] = '"';
    char name[kNameLength + 1];
    copy64name(name, entry + kEntryName, kNameLength);
    int namelength = 0;
    for (; name[namelength]; ++namelength) line[n++] = name[namelength];
    line[n++] = '"';
    for (int pad = kNameColumn - namelength; pad > 0; --pad) line[n++] = ' ';
    int kind = entry[kEntryType] & 0x0F;
    line[n++] = char(typeletters[kind]);
    line[n++] = char(typeletters[kind + 5]);
    line[n++] = char(typeletters[kind + 10]);
    line[n++] = Marker(entry[kEntryType]);
    line[n++] = '\n';
    out.Append(line, n);
}

}  // namespace

void MakeListing(VolumeNode* node) {
    ListingWriter out{node};
    node->listing[0] = '\0';
    char id[kIdLength + 1];
    IdString(id);
    out.Format("0 \x1b[7m\"%-16s\" %-5s\x1b[0m\n", reinterpret_cast<const char*>(node->volname + 1), id);
    for (LONG i = 0; i < dirsize; ++i) {
        if (DirEntry(i)[kEntryType] != 0) FileLine(out, DirEntry(i));
    }
    out.Format("%ld BLOCKS FREE.\n", FreeBlocks());
    node->listsize = static_cast<ULONG>(out.length);
}

}  // namespace ombrel
