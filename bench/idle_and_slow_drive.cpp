// What the handler costs while it waits, and how it behaves on a slow
// drive: the CPU an idle handler uses once the disk is loaded, the wait of
// a packet that arrives while the disk is being loaded, and the transfers
// the first listing after an insertion costs. Each runs once, on the real
// clock; the figures are the counters. Both run a thread per process, as
// the FUSE mount and an interactive shell do: there the handler lives on
// while its client is busy elsewhere, which is what these measure, and the
// client here sleeps on its host thread between packets.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bench/bench_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ProcessCpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// CPU of the whole process (handler, platform threads, this thread asleep)
// over 2 s of idleness after the disk was loaded: an upper bound for the
// handler's own.
void BM_IdleCpu(benchmark::State& state) {
    constexpr auto kIdle = std::chrono::seconds(2);
    for (auto _ : state) {
        benchkit::Handler handler(benchkit::ImageWithFiles(40), benchkit::Scheduling::kThreads);
        handler.WaitLoaded();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long readsBefore = host::Drive(0).TotalReads();
        double before = ProcessCpuMillis();
        auto start = Clock::now();
        std::this_thread::sleep_for(kIdle);
        double cpu = ProcessCpuMillis() - before;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["idle_cpu_ms"] = cpu;
        state.counters["reads_while_idle"] = double(host::Drive(0).TotalReads() - readsBefore);
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr long kTransferMicros = 20000;
constexpr int kFiles = 40;                                // 5 directory sectors
constexpr int kBamAndDirectory = 1 + (kFiles + 7) / 8;    // blocks insertion must read

// The disk goes in, the handler starts, and "$" is opened, read and closed
// as soon as the handler answers. Then packets are sent at uneven moments
// while the idle loader goes on, each timed from sending to its answer.
void BM_SlowDrive(benchmark::State& state) {
    for (auto _ : state) {
        host::Drive(0).SetTransferDelayMicros(kTransferMicros);
        auto start = Clock::now();
        benchkit::Handler handler(benchkit::ImageWithFiles(kFiles), benchkit::Scheduling::kThreads);
        host::DosClient& dos = handler.client();
        // The listing is read until a read answers 0, as any reader does.
        int packets = 1;
        FileHandle* fh = dos.Open("$", ACTION_FINDINPUT);
        std::vector<uint8_t> listing(8192);
        size_t got = 0;
        for (SIPTR n = 1; fh && n > 0; ++packets) {
            n = dos.Read(fh, listing.data(), SIPTR(listing.size()));
            if (n > 0) got += size_t(n);
        }
        if (fh) dos.Close(fh), ++packets;
        double listingMs = Millis(Clock::now() - start);
        long listingReads = host::Drive(0).TotalReads();
        if (!fh || got == 0) {
            state.SkipWithError("no listing");
            break;
        }

        // A transfer is counted when it ends, so the one under way when a
        // packet is sent counts during its wait; a second would mean the
        // handler started another transfer before answering.
        std::vector<double> waits;
        long mostTransfers = 0;
        long loadedBefore = host::Drive(0).TotalReads();
        auto sampling = Clock::now();
        for (int i = 0; i < 40; ++i) {
            // Uneven pauses, so packets land at every point of a transfer.
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 23000));
            long readsBefore = host::Drive(0).TotalReads();
            auto sent = Clock::now();
            dos.IsFileSystem();
            waits.push_back(Millis(Clock::now() - sent));
            mostTransfers = std::max(mostTransfers, host::Drive(0).TotalReads() - readsBefore);
        }
        long loaded = host::Drive(0).TotalReads();
        double meanTransferMs = Millis(Clock::now() - sampling) / double(std::max(1L, loaded - loadedBefore));
        std::sort(waits.begin(), waits.end());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

        state.counters["transfer_ms"] = kTransferMicros / 1000.0;
        state.counters["listing_ms"] = listingMs;
        state.counters["listing_transfers"] = double(listingReads);
        state.counters["bam_and_directory_blocks"] = kBamAndDirectory;
        // Each packet after the open may find one idle transfer under way.
        state.counters["listing_packets"] = packets;
        state.counters["max_transfers_during_a_wait"] = double(mostTransfers);
        state.counters["mean_transfer_ms"] = meanTransferMs;
        state.counters["max_wait_ms"] = waits.back();
        state.counters["median_wait_ms"] = waits[waits.size() / 2];
        state.counters["blocks_loaded_meanwhile"] = double(loaded);
        host::Drive(0).SetTransferDelayMicros(0);
    }
    host::Drive(0).SetTransferDelayMicros(0);
}
BENCHMARK(BM_SlowDrive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
