/*
 * Ties typed names to directory slots by the bytes on the disk, since the handler's reading can
 * fold different bytes together. ListNamedFiles comes first: it joins the raw slots with the
 * handler's walk and numbers files of equal bytes. ParseNameArg and ParsePattern turn typed text
 * into what FindNamed and Matching hold against that list. HandlerWrites and HandlerReaches tell
 * whether a name can go the handler's own way; SetEntryName patches the slot itself.
 */
#include "disk/named_files.h"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "format/format.h"
#include "local/charset.h"
#include "local/exact_name.h"

namespace cli {

namespace {

constexpr size_t kNameWidth = 16;

std::string Lower(std::string text) {
    // tolower is undefined for negative values, so bytes from 0x80 up must pass through unsigned
    // char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Ordinal 1 stays bare; "FOO" with 2 gives "FOO~2", which ParseNameArg takes apart again.
std::string WithOrdinal(const std::string& form, int ordinal) {
    return ordinal <= 1 ? form : form + "~" + std::to_string(ordinal);
}

// Where an item stands among the items of an equal key: the first of them
// in order, and how many of them come before it.
struct EqualRun {
    size_t first = 0;
    int place = 0;
};

// For each key, its EqualRun; one sort rather than a search per item.
std::vector<EqualRun> EqualRuns(const std::vector<const std::string*>& keys) {
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Stability keeps equal keys in list order, which the places rest on. Keys A, B, A give the
    // order 0, 2, 1, so item 2 gets first 0 and place 1.
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return *keys[a] < *keys[b]; });
    std::vector<EqualRun> runs(keys.size());
    for (size_t k = 0; k < order.size(); ++k) {
        size_t i = order[k];
        if (k > 0 && *keys[order[k - 1]] == *keys[i]) {
            runs[i].first = runs[order[k - 1]].first;
            runs[i].place = runs[order[k - 1]].place + 1;
        } else {
            runs[i].first = i;
        }
    }
    return runs;
}

}  // namespace

std::string NamedFile::Exact() const { return WithOrdinal(ExactName(petscii), ordinal); }
std::string NamedFile::ExactLatin1() const { return WithOrdinal(ExactNameLatin1(petscii), ordinal); }

std::string HandlerReading(const std::string& petscii) {
    UBYTE field[kNameWidth];
    std::fill(field, field + kNameWidth, 0xA0);
    std::copy(petscii.begin(), petscii.begin() + std::min(petscii.size(), kNameWidth), field);
    char name[kNameWidth + 1];
    ombrel::copy64name(name, field, kNameWidth);
    return name;
}

// Reads the bytes as the handler would, writes that reading back and compares. Of two byte strings
// that share a reading, at most one survives the round trip.
bool HandlerWrites(const std::string& petscii) {
    if (petscii.empty() || petscii.size() > kNameWidth) return false;
    std::string dos = HandlerReading(petscii);
    UBYTE field[kNameWidth];
    ombrel::asciito64(field, dos.c_str(), kNameWidth);
    std::string back = PetsciiName(field);
    return back == petscii;
}

bool HandlerReaches(const std::vector<NamedFile>& files, const std::string& petscii) {
    if (!HandlerWrites(petscii)) return false;
    std::string wanted = Lower(HandlerReading(petscii));
    for (const NamedFile& file : files) {
        if (Lower(file.dosName) == wanted) return false;
    }
    return true;
}

DiskResult ListNamedFiles(Session& session, std::vector<NamedFile>* files, RawDisk* disk) {
    files->clear();
    // Must come before the walk: it flushes pending changes, so slots and listing describe the
    // same directory.
    DiskResult read = ReadRawDisk(session, disk);
    if (!read.ok()) return read;
    std::vector<DiskEntry> listed;
    read = ListDirectory(session.Dos(), &listed);
    if (!read.ok()) return read;
    files->reserve(listed.size());
    std::vector<std::string> lowered;
    lowered.reserve(listed.size());
    for (const DiskEntry& entry : listed) {
        NamedFile file;
        file.index = entry.index;
        file.dosName = entry.name;
        file.size = entry.size;
        file.blocks = entry.blocks;
        const RawEntry* slot = disk->Entry(entry.index);
        // A slot that does not hold what the walk listed (the directory
        // changed between the two reads) keeps the handler's name.
        file.petscii = slot != nullptr && slot->name == entry.name ? slot->petscii : entry.name;
        file.type = slot != nullptr ? slot->type : 0;
        files->push_back(file);
        lowered.push_back(Lower(entry.name));
    }
    // "$", "$d64" and "$opt" always reach the special files; a file so
    // named shows as NAME~2.
    auto special = [&lowered](size_t i) {
        return lowered[i] == "$" || lowered[i] == "$d64" || lowered[i] == "$opt";
    };
    // The keys point into *files and lowered, so neither vector may grow or be reordered until
    // both sets of runs are made.
    std::vector<const std::string*> bytes;
    bytes.reserve(files->size());
    for (const NamedFile& file : *files) bytes.push_back(&file.petscii);
    std::vector<EqualRun> sameBytes = EqualRuns(bytes);
    std::vector<const std::string*> readings;
    readings.reserve(lowered.size());
    for (const std::string& reading : lowered) readings.push_back(&reading);
    std::vector<EqualRun> sameReading = EqualRuns(readings);
    for (size_t i = 0; i < files->size(); ++i) {
        NamedFile& file = (*files)[i];
        // Tests the first file of the run, so the whole run shifts: two files of the same bytes
        // reading "$" get 2 and 3.
        file.ordinal = sameBytes[i].place + (special(sameBytes[i].first) ? 2 : 1);
        // Goes by reading, not bytes: two files whose different bytes read alike both have ordinal
        // 1, but the second is not reached.
        file.reached = sameReading[i].place == 0 && !special(i);
    }
    return {};
}

bool ParseNameArg(const std::string& typed, std::string* petscii, int* ordinal, std::string* why) {
    *ordinal = 1;
    std::string name = typed;
    // The last tilde counts: "A~2~3" is the name "A~2" with ordinal 3. At most three digits pass
    // the test below, which keeps stoi in range; "A~1000" and "A~02" go on whole as names.
    size_t tilde = typed.rfind('~');
    // Only a number as names are shown with it (1 to 999, no leading zero):
    // "~0" would pick no file and let a new one take the bare name's bytes.
    if (tilde != std::string::npos && tilde + 1 < typed.size() && typed[tilde + 1] != '0' &&
        typed.find_first_not_of("0123456789", tilde + 1) == std::string::npos && typed.size() - tilde <= 4) {
        *ordinal = std::stoi(typed.substr(tilde + 1));
        name = typed.substr(0, tilde);
    }
    return ParseExactName(name, petscii, why);
}

bool ParsePattern(const std::string& typed, NamePattern* pattern, std::string* why) {
    *pattern = NamePattern{};
    std::string latin1;
    if (!FromLocale(typed, &latin1) || latin1.find_first_of("*?") == std::string::npos) {
        return ParseNameArg(typed, &pattern->petscii, &pattern->ordinal, why);
    }
    // From here on "~N" is not split off, and Matching ignores the ordinal, so later files of
    // equal bytes are selected too.
    pattern->wild = true;
    // '*' and '?' are no hex digits, so no escape spans them.
    size_t start = 0;
    // Runs one step past the end so that the piece after the last wildcard is parsed too.
    for (size_t i = 0; i <= latin1.size(); ++i) {
        if (i < latin1.size() && latin1[i] != '*' && latin1[i] != '?') continue;
        std::string bytes;
        if (!ParseExactNameLatin1(latin1.substr(start, i - start), &bytes, why)) return false;
        // Unsigned, so that 0xFF and 0xFE stay 255 and 254 instead of turning into kAnyByte and
        // kRest.
        for (unsigned char c : bytes) pattern->items.push_back(c);
        if (i < latin1.size()) pattern->items.push_back(latin1[i] == '*' ? NamePattern::kRest : NamePattern::kAnyByte);
        start = i + 1;
    }
    return true;
}

std::vector<const NamedFile*> Matching(const std::vector<NamedFile>& files, const NamePattern& pattern) {
    std::vector<const NamedFile*> found;
    for (const NamedFile& file : files) {
        if (!pattern.wild) {
            if (file.petscii == pattern.petscii && file.ordinal == pattern.ordinal) found.push_back(&file);
            continue;
        }
        bool matches = true;
        size_t at = 0;
        for (int item : pattern.items) {
            if (item == NamePattern::kRest) {
                // Takes the remaining bytes as matched, even if there are none: "A*B" selects "A"
                // and "AXC".
                at = file.petscii.size();
                break;
            }
            if (at >= file.petscii.size() ||
                (item != NamePattern::kAnyByte && static_cast<unsigned char>(file.petscii[at]) != item)) {
                matches = false;
                break;
            }
            ++at;
        }
        // Without a star the items must use up the name: "A?" selects "AB" but neither "A" nor
        // "ABC".
        if (matches && at == file.petscii.size()) found.push_back(&file);
    }
    return found;
}

// The pointer refers into files, so it lasts only while that vector is left unchanged.
const NamedFile* FindNamed(const std::vector<NamedFile>& files, const std::string& petscii, int ordinal) {
    for (const NamedFile& file : files) {
        if (file.petscii == petscii && file.ordinal == ordinal) return &file;
    }
    return nullptr;
}

// The candidates are in lower case already, so lowering the listed name is enough. The loop ends
// because each number passed over needs a listed file of its own.
std::string SpareName(const std::vector<NamedFile>& files) {
    for (int n = 0;; ++n) {
        std::string name = "ombrel-tmp-" + std::to_string(n);
        bool taken = false;
        for (const NamedFile& file : files) taken = taken || Lower(file.dosName) == name;
        if (!taken) return name;
    }
}

// Relies on ReadRawDisk having flushed pending changes and found the offset. The snapshot and
// lists made from it keep the old name, so list again before looking up the new one.
DiskResult SetEntryName(Session& session, const RawDisk& disk, int index, const std::string& petscii) {
    const RawEntry* entry = disk.Entry(index);
    if (entry == nullptr) {
        DiskResult missing;
        missing.message = "entry " + std::to_string(index) + " is not in the directory";
        return missing;
    }
    // The whole field is written, so a shorter name leaves no tail of the old one.
    std::vector<uint8_t> field(kNameWidth, 0xA0);
    std::copy(petscii.begin(), petscii.begin() + std::min(petscii.size(), kNameWidth), field.begin());
    return PatchDisk(session, entry->offset + ombrel::kEntryName, field);
}

}  // namespace cli
