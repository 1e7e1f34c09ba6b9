// Whole commands against the peers people use instead, run by run: each
// iteration runs our command and then the peer's, each after its own
// untimed preparation, each started without a shell and timed from the
// spawn to the exit. The wall times of each side give a median and a
// spread; the children's peak memory comes from the same runs.
//
// The work folder (OMBREL_BENCH_WORK) is laid out by scripts/bench.sh:
// blank.d64, full.d64 (40 files put by ombrel), src/file01..40, put40.txt
// (the shell's put commands), and images/ with copies of full.d64 for the
// batch figure. OMBREL_BENCH_TOOL is the ombrel program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "whole_process: %s\n", why.c_str());
    std::exit(1);
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) Die(std::string(name) + " is not set (scripts/bench.sh sets it)");
    return value;
}

const std::string& Work() {
    static std::string work = Env("OMBREL_BENCH_WORK");
    return work;
}

const std::string& Tool() {
    static std::string tool = Env("OMBREL_BENCH_TOOL");
    return tool;
}

// One program run: its words, the folder it starts in, its standard input.
struct Command {
    std::vector<std::string> argv;
    std::string folder;  // "" for the work folder
    std::string input;   // "" for /dev/null
};

struct Run {
    double seconds;
};

// Spawns the command with standard output and error on /dev/null, waits for
// it and returns the wall time.
Run Spawn(const Command& command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string input = command.input.empty() ? "/dev/null" : Work() + "/" + command.input;
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string folder = command.folder.empty() ? Work() : Work() + "/" + command.folder;
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv;
    for (const std::string& word : command.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) Die("cannot start " + command.argv[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) Die("lost " + command.argv[0]);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(command.argv[0] + " failed");
    return {std::chrono::duration<double>(end - start).count()};
}

// The peak resident set of one run of the command, in KiB, as GNU time
// reports it. A spawned child starts as a copy of this (larger) program and
// the kernel counts that copy in its peak; time's own child starts from
// time, which is smaller than every program measured here.
long PeakKb(const Command& command) {
    std::string out = Work() + "/peak.txt";
    Command timed = command;
    timed.argv.insert(timed.argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", out});
    Spawn(timed);
    FILE* file = std::fopen(out.c_str(), "r");
    long kb = 0;
    if (!file || std::fscanf(file, "%ld", &kb) != 1) Die("no peak memory from /usr/bin/time");
    std::fclose(file);
    return kb;
}

// The work of one side of a pair: its preparation (untimed) and its command.
struct Side {
    std::function<void()> prepare;
    Command command;
};

struct Pair {
    const char* name;
    Side ours;
    Side peer;
};

void Nothing() {}

void FreshCopy(const char* from, const char* to) {
    fs::copy_file(Work() + "/" + from, Work() + "/" + to, fs::copy_options::overwrite_existing);
}

void EmptyFolder(const char* name) {
    fs::remove_all(Work() + "/" + name);
    fs::create_directory(Work() + "/" + name);
}

std::vector<std::string> PutArguments() {
    std::vector<std::string> words = {"cc1541", "-q"};
    for (int i = 1; i <= 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "src/file%02d", i);
        words.push_back("-w");
        words.push_back(name);
    }
    words.push_back("work.d64");
    return words;
}

std::vector<Pair> Pairs() {
    std::string tool = Tool();
    std::string jobs = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    return {
        {"add40", {[] { FreshCopy("blank.d64", "work.d64"); }, {{tool, "shell", "work.d64"}, "", "put40.txt"}},
         {[] { FreshCopy("blank.d64", "work.d64"); }, {PutArguments(), "", ""}}},
        {"extract40", {[] { EmptyFolder("out"); }, {{tool, "extract", "full.d64", "out"}, "", ""}},
         {[] { EmptyFolder("out"); }, {{"cbmconvert", "-N", "-d", "../full.d64"}, "out", ""}}},
        {"dir", {Nothing, {{tool, "dir", "full.d64"}, "", ""}}, {Nothing, {{"cc1541", "full.d64"}, "", ""}}},
        // One process per image over every core, as a script over a
        // collection would do it.
        {"batch1000",
         {Nothing, {{"xargs", "-P", jobs, "-n", "1", tool, "dir"}, "images", "images/images.txt"}},
         {Nothing, {{"xargs", "-P", jobs, "-n", "1", "cc1541"}, "images", "images/images.txt"}}},
        // What every command of ours pays before its work: the process
        // alone, against starting and stopping a handler with two packets.
        {"startup", {Nothing, {{tool, "--version"}, "", ""}}, {Nothing, {{tool, "info", "full.d64"}, "", ""}}},
    };
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The spread as the interquartile range.
double Spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return values[(3 * n) / 4 < n ? (3 * n) / 4 : n - 1] - values[n / 4];
}

// Pins this process (and so the children it starts) to CPU 0, or undoes it.
class Pinned {
public:
    explicit Pinned(bool pin) : pin_(pin) {
        if (!pin_) return;
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~Pinned() {
        if (pin_) sched_setaffinity(0, sizeof before_, &before_);
    }

private:
    bool pin_;
    cpu_set_t before_{};
};

void RunPair(benchmark::State& state, const Pair& pair, bool pin) {
    Pinned pinned(pin);
    std::vector<double> ours, peer;
    // A first run of each, untimed, so both find their files in the cache.
    pair.ours.prepare();
    Spawn(pair.ours.command);
    pair.peer.prepare();
    Spawn(pair.peer.command);
    for (auto _ : state) {
        pair.ours.prepare();
        Run a = Spawn(pair.ours.command);
        pair.peer.prepare();
        Run b = Spawn(pair.peer.command);
        ours.push_back(a.seconds);
        peer.push_back(b.seconds);
        state.SetIterationTime(a.seconds + b.seconds);
    }
    // The largest of three runs of each, outside the timed ones.
    long oursRss = 0, peerRss = 0;
    for (int i = 0; i < 3; ++i) {
        pair.ours.prepare();
        oursRss = std::max(oursRss, PeakKb(pair.ours.command));
        pair.peer.prepare();
        peerRss = std::max(peerRss, PeakKb(pair.peer.command));
    }
    double o = Median(ours), p = Median(peer);
    state.counters["ours_ms"] = o * 1e3;
    state.counters["peer_ms"] = p * 1e3;
    state.counters["ours_spread_ms"] = Spread(ours) * 1e3;
    state.counters["peer_spread_ms"] = Spread(peer) * 1e3;
    state.counters["ratio"] = o / p;
    state.counters["ours_rss_kb"] = double(oursRss);
    state.counters["peer_rss_kb"] = double(peerRss);
    state.counters["memory_ratio"] = double(oursRss) / double(peerRss);
}

int Iterations(const char* name) {
    const char* quick = std::getenv("OMBREL_BENCH_QUICK");
    int runs = quick && *quick ? 10 : 40;
    return std::string(name) == "batch1000" ? std::max(3, runs / 8) : runs;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const Pair& pair : Pairs()) {
        for (bool pin : {false, true}) {
            if (pin && std::string(pair.name) != "add40" && std::string(pair.name) != "extract40" &&
                std::string(pair.name) != "dir")
                continue;
            std::string name = std::string("BM_") + pair.name + (pin ? "/pinned" : "");
            benchmark::RegisterBenchmark(name.c_str(), [pair, pin](benchmark::State& state) { RunPair(state, pair, pin); })
                ->UseManualTime()
                ->Iterations(Iterations(pair.name))
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
