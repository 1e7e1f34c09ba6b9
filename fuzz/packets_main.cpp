// libFuzzer entry for FuzzPackets (fuzz_targets.h).
#include "fuzz/fuzz_targets.h"

// Hands each input straight to the packet target, after a setup that libFuzzer runs once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::SetUpFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzing::FuzzPackets(data, size); }
