// Moving file data through packets: reading a file and the raw image
// against a plain copy of the same bytes, and writing a file up to its
// write-back, over files of growing length.
#include <cstring>

#include "bench/bench_kit.h"

namespace {

using benchkit::kFullFileSize;
constexpr size_t kImageBytes = host::kImageSize;  // 174,848

// What a read of n bytes costs at the least: one copy between buffers
// that stay in cache, as the handler's image and the reader's buffer do.
void BM_Memcpy(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    std::vector<uint8_t> from = benchkit::Pattern(size);
    std::vector<uint8_t> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy)->Arg(kFullFileSize)->Arg(kImageBytes)->UseRealTime();

// Reads an open file from its start to its end in 64 KiB requests; the
// seek back to the start between rounds is not timed. The rounds are timed
// by hand: pausing the benchmark's own timer reads the process's CPU time,
// a system call that costs more than a 64 KiB request. The bytes of the
// last round must be the expected ones.
void ReadRounds(benchmark::State& state, host::DosClient& dos, FileHandle* fh,
                const std::vector<uint8_t>& expected) {
    using Clock = std::chrono::steady_clock;
    const size_t size = expected.size();
    std::vector<uint8_t> buffer(size);
    for (auto _ : state) {
        dos.Seek(fh, 0, OFFSET_BEGINNING);
        auto start = Clock::now();
        size_t got = benchkit::ReadAll(dos, fh, buffer.data(), size);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (got != size) {
            state.SkipWithError("short read");
            return;
        }
    }
    if (buffer != expected) state.SkipWithError("the bytes read are not the file's");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_ReadFile(benchmark::State& state) {
    benchkit::Handler handler(benchkit::ImageWithBigFile(kFullFileSize));
    handler.WaitLoaded();
    host::DosClient& dos = handler.client();
    FileHandle* fh = dos.Open("big", ACTION_FINDINPUT);
    if (!fh) {
        state.SkipWithError("open failed");
        return;
    }
    ReadRounds(state, dos, fh, benchkit::Pattern(kFullFileSize));
    dos.Close(fh);
}
BENCHMARK(BM_ReadFile)->UseManualTime();

void BM_ReadImage(benchmark::State& state) {
    std::vector<uint8_t> image = benchkit::ImageWithBigFile(kFullFileSize);
    benchkit::Handler handler(image);
    handler.WaitLoaded();
    host::DosClient& dos = handler.client();
    FileHandle* fh = dos.Open("$d64", ACTION_FINDINPUT);
    if (!fh) {
        state.SkipWithError("open failed");
        return;
    }
    ReadRounds(state, dos, fh, image);
    dos.Close(fh);
}
BENCHMARK(BM_ReadImage)->UseManualTime();

// The last round's file is on the disk as written, and the disk is sound.
bool DiskHolds(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> image = host::Drive(0).Image();
    try {
        return testkit::ReadFile(image, "big") == data && testkit::CheckImage(image).empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Creating a file of range(0) blocks: the open, the writes in 64 KiB
// requests, the close and the write-back of directory and BAM that the
// close starts (the test clock lets its second pass at once). The file of
// the previous round is deleted, untimed, so every round creates afresh.
void BM_WriteFile(benchmark::State& state) {
    size_t size = size_t(state.range(0)) * 254;
    std::vector<uint8_t> data = benchkit::Pattern(size);
    host::UseTestClock();
    {
        benchkit::Handler handler(testkit::BlankImage("bench", "bb"));
        handler.WaitLoaded();
        host::DosClient& dos = handler.client();
        for (auto _ : state) {
            state.PauseTiming();
            if (dos.Delete("big")) handler.WriteBackNow();
            state.ResumeTiming();
            FileHandle* fh = dos.Open("big", ACTION_FINDOUTPUT);
            if (!fh) {
                state.SkipWithError("open failed");
                break;
            }
            size_t written = benchkit::WriteAll(dos, fh, data.data(), size);
            bool closed = dos.Close(fh);
            handler.WriteBackNow();
            if (written != size || !closed) {
                state.SkipWithError("short write or failed close");
                break;
            }
        }
        if (!state.error_occurred() && !DiskHolds(data)) {
            state.SkipWithError("the disk does not hold the file as written");
        }
        state.SetComplexityN(state.range(0));
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    }
    host::UseRealClock();
}
BENCHMARK(BM_WriteFile)
    ->Arg(41)->Arg(83)->Arg(166)->Arg(332)->Arg(664)
    ->Complexity(benchmark::oN)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
