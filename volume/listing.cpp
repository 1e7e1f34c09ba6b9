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

// The text from what MakeListing kept.
void BuildListing(VolumeNode* node) {
    const ListingSource& source = node->listingsource;
    ListingWriter out{node};
    node->listing[0] = '\0';
    out.Format("0 \x1b[7m\"%-16s\" %-5s\x1b[0m\n", source.name, source.id);
    for (LONG i = 0; i < source.entrycount; ++i) {
        const UBYTE* entry = source.entries + i * kEntrySize;
        if (entry[kEntryType] != 0) FileLine(out, entry);
    }
    out.Format("%ld BLOCKS FREE.\n", source.freeblocks);
    node->listsize = static_cast<ULONG>(out.length);
    node->listingdue = 0;
}

}  // namespace

// A write-back asks for this every time, and most texts are never read:
// taking the few bytes they come from costs far less than the text.
void MakeListing(VolumeNode* node) {
    ListingSource& source = node->listingsource;
    source.entrycount = dirsize;
    std::memcpy(source.entries, directory, size_t(dirsize) * kEntrySize);
    source.freeblocks = FreeBlocks();
    IdString(source.id);
    const char* name = reinterpret_cast<const char*>(node->volname + 1);
    size_t length = std::strlen(name);
    if (length >= sizeof source.name) length = sizeof source.name - 1;
    std::memcpy(source.name, name, length);
    source.name[length] = '\0';
    node->listingdue = 1;
}

ULONG ListingSize(VolumeNode* node) {
    if (node->listingdue) BuildListing(node);
    return node->listsize;
}

const char* ListingText(VolumeNode* node) {
    if (node->listingdue) BuildListing(node);
    return node->listing;
}

}  // namespace ombrel
