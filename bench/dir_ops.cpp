// The directory through packets: a whole walk with examine and
// examine-next, and the lookup of the name that comes last, over
// directories of growing size up to the full 144 entries.
#include "bench/bench_kit.h"

namespace {

void DirectorySizes(benchmark::internal::Benchmark* b) {
    for (int entries : {9, 18, 36, 72, 144}) b->Arg(entries);
    b->Complexity(benchmark::oN)->UseRealTime();
}

// One walk: lock the root, examine it, examine-next until the directory
// ends, unlock.
void BM_DirectoryWalk(benchmark::State& state) {
    const int entries = int(state.range(0));
    benchkit::Handler handler(benchkit::ImageWithFiles(entries));
    handler.WaitLoaded();
    host::DosClient& dos = handler.client();
    FileInfoBlock* fib = host::DosClient::NewFib();
    for (auto _ : state) {
        BPTR root = dos.Lock("");
        int seen = 0;
        if (root && dos.Examine(root, fib)) {
            while (dos.ExNext(root, fib)) ++seen;
        }
        bool ended = dos.LastError() == ERROR_NO_MORE_ENTRIES;
        dos.UnLock(root);
        if (!ended || seen < entries) {
            state.SkipWithError("the walk did not see every entry");
            break;
        }
    }
    host::DosClient::Free(fib);
    state.SetComplexityN(entries);
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}
BENCHMARK(BM_DirectoryWalk)->Apply(DirectorySizes);

// A shared lock on the last name of the directory, and its release.
void BM_LookupLast(benchmark::State& state) {
    const int entries = int(state.range(0));
    benchkit::Handler handler(benchkit::ImageWithFiles(entries));
    handler.WaitLoaded();
    host::DosClient& dos = handler.client();
    const std::string last = "file" + std::to_string(entries);
    for (auto _ : state) {
        BPTR lock = dos.Lock(last);
        if (!lock) {
            state.SkipWithError("lookup failed");
            break;
        }
        dos.UnLock(lock);
    }
    state.SetComplexityN(entries);
}
BENCHMARK(BM_LookupLast)->Apply(DirectorySizes);

}  // namespace

BENCHMARK_MAIN();
