// Whole commands against the peers people use instead, and against the
// least a program can do. A row is a workload with several sides (our
// command, the peer's, the floor program doing the same I/O, an empty
// program); each round runs every side once, in an order that rotates from
// round to round, each after its own untimed preparation, each started
// without a shell and timed from the spawn to the exit. A benchmark
// iteration is one pass of rounds: a ratio is taken per pass from the
// medians of that pass, so a machine whose load changes between passes
// shows as a spread of the ratios rather than moving one figure.
//
// The work folder (OMBREL_BENCH_WORK) is laid out by scripts/bench.sh:
// blank.d64; full40.d64, full144.d64 and big.d64 (the files put by ombrel);
// src/ with file01..40 (3800 bytes), small001..144 (1000 bytes) and big160k;
// put40.txt, put40small.txt and put144.txt (the shell's put commands); and
// images/ with copies of full40.d64 for the batch row. OMBREL_BENCH_TOOL is
// the ombrel program, OMBREL_BENCH_FLOOR the folder of empty, floor_add and
// floor_extract. Each row writes its times to OMBREL_BENCH_OUT/ROW.json:
// every side's per-pass medians and all its runs, and with
// OMBREL_BENCH_MEMORY set the peak memory of five runs of each side.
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
#include <map>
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

bool Flag(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

const std::string& Work() {
    static std::string work = Env("OMBREL_BENCH_WORK");
    return work;
}

// One program run: its words, the folder it starts in, its standard input.
struct Command {
    std::vector<std::string> argv;
    std::string folder;  // "" for the work folder
    std::string input;   // "" for /dev/null
};

// The CPU pinned runs are started on (as `taskset -c CPU` would): the
// child inherits the affinity this process has while it spawns it.
int PinnedCpu() {
    static int cpu = [] {
        const char* chosen = std::getenv("OMBREL_BENCH_CPU");
        if (chosen && *chosen) return std::atoi(chosen);
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof allowed, &allowed);
        int last = 0;
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &allowed)) last = i;
        return last;
    }();
    return cpu;
}

class PinnedWhileSpawning {
public:
    explicit PinnedWhileSpawning(bool pin) : pin_(pin) {
        if (!pin_) return;
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(PinnedCpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) Die("cannot pin to CPU " + std::to_string(PinnedCpu()));
    }
    ~PinnedWhileSpawning() {
        if (pin_) sched_setaffinity(0, sizeof before_, &before_);
    }
    PinnedWhileSpawning(const PinnedWhileSpawning&) = delete;
    PinnedWhileSpawning& operator=(const PinnedWhileSpawning&) = delete;

private:
    bool pin_;
    cpu_set_t before_{};
};

// Starts the command with standard output and error on /dev/null, waits for
// it and returns the wall time in seconds from the spawn to the exit.
double Spawn(const Command& command, bool pin) {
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
    pid_t pid;
    int spawned;
    auto start = std::chrono::steady_clock::now();
    {
        PinnedWhileSpawning pinned(pin);
        spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) Die("cannot start " + command.argv[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) Die("lost " + command.argv[0]);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(command.argv[0] + " failed");
    return std::chrono::duration<double>(end - start).count();
}

// The peak resident set of one run of the command, in KiB, as GNU time
// reports it. A spawned child starts as a copy of this (larger) program and
// the kernel counts that copy in its peak; time's own child starts from
// time, which is smaller than every program measured here.
long PeakKb(const Command& command) {
    std::string out = Work() + "/peak.txt";
    Command timed = command;
    timed.argv.insert(timed.argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", out});
    Spawn(timed, false);
    FILE* file = std::fopen(out.c_str(), "r");
    long kb = 0;
    if (!file || std::fscanf(file, "%ld", &kb) != 1) Die("no peak memory from /usr/bin/time");
    std::fclose(file);
    return kb;
}

// One side of a row: its preparation (untimed) and the commands it runs one
// after the other, timed together.
struct Side {
    std::string name;
    std::function<void()> prepare;
    std::vector<Command> commands;
    bool pinned = false;
};

struct Row {
    std::string name;
    std::vector<Side> sides;
    int runs;    // rounds per pass
    bool memory;  // peak memory of each side (with OMBREL_BENCH_MEMORY)
};

void Nothing() {}

void FreshCopy(const std::string& from, const std::string& to) {
    fs::copy_file(Work() + "/" + from, Work() + "/" + to, fs::copy_options::overwrite_existing);
}

void EmptyFolder(const std::string& name) {
    fs::remove_all(Work() + "/" + name);
    fs::create_directory(Work() + "/" + name);
}

std::vector<std::string> Sources(const char* pattern, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, pattern, i);
        names.push_back(name);
    }
    return names;
}

// cc1541 refuses names whose hashes for a fast loader collide, as the 144
// names here do, unless told (-m) not to check; with fewer it checks.
Command Cc1541Adds(const std::vector<std::string>& sources) {
    Command command{{"cc1541", "-q"}, "", ""};
    if (sources.size() > 40) command.argv.push_back("-m");
    for (const std::string& source : sources) {
        command.argv.push_back("-w");
        command.argv.push_back(source);
    }
    command.argv.push_back("work.d64");
    return command;
}

Command FloorAdds(const std::vector<std::string>& sources) {
    Command command{{Env("OMBREL_BENCH_FLOOR") + "/floor_add", "work.d64"}, "", ""};
    command.argv.insert(command.argv.end(), sources.begin(), sources.end());
    return command;
}

Side Empty(bool pinned = false) {
    return {pinned ? "empty_pinned" : "empty", Nothing, {{{Env("OMBREL_BENCH_FLOOR") + "/empty"}, "", ""}}, pinned};
}

int Runs(int full) {
    return Flag("OMBREL_BENCH_QUICK") ? std::max(1, full / 6) : full;
}

int Passes() { return Flag("OMBREL_BENCH_QUICK") ? 2 : 4; }

// The rounds every pass makes, however long they take, and the time after
// which a pass makes no more.
constexpr int kFewestRounds = 3;

bool PassTimeIsUp(std::chrono::steady_clock::time_point start) {
    double most = Flag("OMBREL_BENCH_QUICK") ? 1.5 : 6.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > most;
}

std::vector<Row> Rows() {
    std::string tool = Env("OMBREL_BENCH_TOOL");
    std::string floor = Env("OMBREL_BENCH_FLOOR");
    auto blank = [] { FreshCopy("blank.d64", "work.d64"); };
    auto out = [] { EmptyFolder("out"); };
    std::vector<std::string> files40 = Sources("src/file%02d", 40);
    std::vector<std::string> small144 = Sources("src/small%03d", 144);
    std::vector<std::string> small40(small144.begin(), small144.begin() + 40);
    std::vector<Command> puts, ccPuts;
    for (const std::string& source : files40) {
        puts.push_back({{tool, "put", "work.d64", source}, "", ""});
        ccPuts.push_back(Cc1541Adds({source}));
    }
    std::string jobs = std::to_string(std::max(1u, std::thread::hardware_concurrency()));

    auto adding = [&](const char* name, Command ours, const std::vector<std::string>& sources) {
        return Row{name,
                   {{"ours", blank, {ours}},
                    {"peer", blank, {Cc1541Adds(sources)}},
                    {"floor", blank, {FloorAdds(sources)}},
                    Empty()},
                   Runs(60), true};
    };
    auto extracting = [&](const char* name, const char* image) {
        std::string up = std::string("../") + image;
        return Row{name,
                   {{"ours", out, {{{tool, "extract", image, "out"}, "", ""}}},
                    {"peer", out, {{{"cbmconvert", "-N", "-d", up}, "out", ""}}},
                    {"floor", out, {{{floor + "/floor_extract", up}, "out", ""}}},
                    Empty()},
                   Runs(60), true};
    };
    std::vector<Row> rows = {
        adding("add40", {{tool, "shell", "work.d64"}, "", "put40.txt"}, files40),
        adding("add144", {{tool, "shell", "work.d64"}, "", "put144.txt"}, small144),
        adding("add160k", {{tool, "put", "work.d64", "src/big160k"}, "", ""}, {"src/big160k"}),
        {"put40", {{"ours", blank, puts}, {"peer", blank, ccPuts}, Empty()}, Runs(12), true},
        extracting("extract40", "full40.d64"),
        extracting("extract144", "full144.d64"),
        extracting("extract160k", "big.d64"),
        {"dir",
         {{"ours", Nothing, {{{tool, "dir", "full40.d64"}, "", ""}}},
          {"peer", Nothing, {{{"cc1541", "full40.d64"}, "", ""}}},
          Empty()},
         Runs(60), true},
        // One process per image over every core, as a script over a
        // collection would do it; xargs's own cost is in both sides.
        {"batch1000",
         {{"ours", Nothing, {{{"xargs", "-P", jobs, "-n", "1", tool, "dir"}, "images", "images/images.txt"}}},
          {"peer", Nothing, {{{"xargs", "-P", jobs, "-n", "1", "cc1541"}, "images", "images/images.txt"}}}},
         Runs(6), false},
        // The cost of a file as the directory fills: a shell run with no
        // commands, with 40 and with 144 puts of files of one size.
        {"perfile",
         {{"none", blank, {{{tool, "shell", "work.d64"}, "", ""}}},
          {"small40", blank, {{{tool, "shell", "work.d64"}, "", "put40small.txt"}}},
          {"small144", blank, {{{tool, "shell", "work.d64"}, "", "put144.txt"}}}},
         Runs(40), false},
        // What every command of ours pays before its work: the process
        // alone, and starting and stopping a handler with two packets.
        {"startup",
         {{"version", Nothing, {{{tool, "--version"}, "", ""}}},
          {"info", Nothing, {{{tool, "info", "full40.d64"}, "", ""}}},
          Empty()},
         Runs(60), false},
        // The sync the floor's add makes, against the same run without it:
        // the price of an fsync of a rewritten image on this file system.
        {"fsync",
         {{"synced", blank, {FloorAdds(files40)}},
          {"unsynced", blank, {[&] {
               Command c = FloorAdds(files40);
               c.argv.insert(c.argv.begin() + 1, "-n");
               return c;
           }()}}},
         Runs(60), false},
    };
    // Each row but the batch once more with our side and the peer's also run
    // pinned to one CPU, beside the unpinned runs, with an empty program
    // pinned to show how busy that CPU is.
    std::vector<Row> pinned;
    for (const Row& row : rows) {
        if (row.name == "batch1000" || row.name == "perfile" || row.name == "startup" || row.name == "fsync") continue;
        Row twin{row.name + "_pinned", {}, row.runs, false};
        for (const Side& side : row.sides) {
            if (side.name != "ours" && side.name != "peer") continue;
            twin.sides.push_back(side);
            Side one = side;
            one.name += "_pinned";
            one.pinned = true;
            twin.sides.push_back(one);
        }
        twin.sides.push_back(Empty());
        twin.sides.push_back(Empty(true));
        pinned.push_back(twin);
    }
    rows.insert(rows.end(), pinned.begin(), pinned.end());
    return rows;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Times one side, preparation first.
double RunSide(const Side& side) {
    side.prepare();
    double seconds = 0;
    for (const Command& command : side.commands) seconds += Spawn(command, side.pinned);
    return seconds;
}

void WriteJson(const Row& row, const std::map<std::string, std::vector<double>>& passes,
               const std::map<std::string, std::vector<double>>& runs,
               const std::map<std::string, std::vector<long>>& rss) {
    std::string path = Env("OMBREL_BENCH_OUT") + "/" + row.name + ".json";
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) Die("cannot write " + path);
    auto list = [file](const auto& values) {
        std::fputc('[', file);
        for (size_t i = 0; i < values.size(); ++i) std::fprintf(file, i ? ", %.9g" : "%.9g", double(values[i]));
        std::fputc(']', file);
    };
    auto object = [&](const char* key, const auto& map, bool last) {
        std::fprintf(file, "  \"%s\": {", key);
        bool first = true;
        for (const auto& [name, values] : map) {
            std::fprintf(file, first ? "\"%s\": " : ", \"%s\": ", name.c_str());
            list(values);
            first = false;
        }
        std::fprintf(file, last ? "}\n" : "},\n");
    };
    std::fprintf(file, "{\n");
    object("pass_medians_s", passes, false);
    object("runs_s", runs, false);
    object("peak_kb", rss, true);
    std::fprintf(file, "}\n");
    std::fclose(file);
}

void RunRow(benchmark::State& state, const Row& row) {
    std::map<std::string, std::vector<double>> passes, runs;
    // A first run of each side, untimed, so each finds its files in the cache.
    for (const Side& side : row.sides) RunSide(side);
    size_t turn = 0;
    for (auto _ : state) {
        std::map<std::string, std::vector<double>> pass;
        double total = 0;
        // A pass ends after its runs or its time, whichever comes first, so
        // that a row whose command syncs a slow disk many times still ends.
        auto start = std::chrono::steady_clock::now();
        for (int round = 0; round < row.runs && (round < kFewestRounds || !PassTimeIsUp(start)); ++round, ++turn) {
            for (size_t i = 0; i < row.sides.size(); ++i) {
                const Side& side = row.sides[(turn + i) % row.sides.size()];
                double seconds = RunSide(side);
                pass[side.name].push_back(seconds);
                runs[side.name].push_back(seconds);
                total += seconds;
            }
        }
        for (const auto& [name, values] : pass) passes[name].push_back(Median(values));
        state.SetIterationTime(total);
    }
    std::map<std::string, std::vector<long>> rss;
    if (row.memory && Flag("OMBREL_BENCH_MEMORY")) {
        for (int i = 0; i < 5; ++i) {
            for (const Side& side : row.sides) {
                side.prepare();
                rss[side.name].push_back(PeakKb(side.commands.front()));
            }
        }
    }
    WriteJson(row, passes, runs, rss);
    for (const auto& [name, values] : passes) state.counters[name + "_ms"] = Median(values) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const Row& row : Rows()) {
        benchmark::RegisterBenchmark(("BM_" + row.name).c_str(), [row](benchmark::State& state) { RunRow(state, row); })
            ->UseManualTime()
            ->Iterations(Passes())
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
