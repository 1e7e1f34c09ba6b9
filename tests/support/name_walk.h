// Name lookups of the handler's table checked against a plain walk over
// it, the way lookups went before the table had an index by name. Read the
// handler's globals only between packets (after a Sync).
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace testkit {

// Every slot below dirsize whose name the handler's Stricmp takes for
// `name`, in table order, by a walk over the table.
std::vector<LONG> SlotsByWalk(const char* name);
// The same through the name index.
std::vector<LONG> SlotsByIndex(const char* name);
// "" when the index is whole and finds what the walk finds for the name of
// every slot, each in upper and lower case, and for `extra`; else the
// first name it gets wrong, with both answers.
std::string NameIndexDisagreement(const std::vector<std::string>& extra = {});

}  // namespace testkit
