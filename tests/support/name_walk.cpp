/*
 * Looks names up twice, by a walk over the directory table and by the handler's name index, and
 * reports the first name for which the two differ. Both lookups return slot numbers in the order
 * found, so a right set in the wrong order counts as a difference too. They read the handler's
 * globals directly.
 */
#include "tests/support/name_walk.h"

#include <cctype>
#include <set>

#include "process/process.h"
#include "volume/volume.h"

namespace testkit {

namespace {

std::string Text(const std::vector<LONG>& slots) {
    std::string text = "{";
    for (LONG slot : slots) {
        if (text.size() > 1) text += ' ';
        text += std::to_string(slot);
    }
    return text + "}";
}

std::string InCase(std::string name, int (*change)(int)) {
    // The cast to unsigned char matters: toupper and tolower are undefined for negative values,
    // which a plain char above 0x7F can have.
    for (char& c : name) c = static_cast<char>(change(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

std::vector<LONG> SlotsByWalk(const char* name) {
    std::vector<LONG> slots;
    char entryname[ombrel::kNameLength + 1];
    for (LONG i = 0; i < ombrel::dirsize; ++i) {
        ombrel::copy64name(entryname, ombrel::DirEntry(i) + ombrel::kEntryName, ombrel::kNameLength);
        if (ombrel::IUtility->Stricmp(entryname, name) == 0) slots.push_back(i);
    }
    return slots;
}

std::vector<LONG> SlotsByIndex(const char* name) {
    std::vector<LONG> slots;
    // Starting from -1 takes in slot 0; each call goes on from the slot found last, and a negative
    // result ends the search.
    for (LONG i = ombrel::NextEntryNamed(name, -1); i >= 0; i = ombrel::NextEntryNamed(name, i)) slots.push_back(i);
    return slots;
}

std::string NameIndexDisagreement(const std::vector<std::string>& extra) {
    if (!ombrel::NameIndexHolds()) return "the index does not name every slot by its bytes";
    std::set<std::string> names(extra.begin(), extra.end());
    char entryname[ombrel::kNameLength + 1];
    // Names come from the whole table, while the walk stops at dirsize; a name found only beyond
    // it must therefore get no slot from the index either.
    for (int i = 0; i < ombrel::kDirEntries; ++i) {
        ombrel::copy64name(entryname, ombrel::DirEntry(i) + ombrel::kEntryName, ombrel::kNameLength);
        names.insert(entryname);
        names.insert(InCase(entryname, ::toupper));
        names.insert(InCase(entryname, ::tolower));
    }
    for (const std::string& name : names) {
        std::vector<LONG> walked = SlotsByWalk(name.c_str());
        std::vector<LONG> indexed = SlotsByIndex(name.c_str());
        if (walked != indexed) return '"' + name + "\": the walk finds " + Text(walked) + ", the index " + Text(indexed);
    }
    return "";
}

}  // namespace testkit
