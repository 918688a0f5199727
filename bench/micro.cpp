// Google Benchmark timings of pyx's hot inner pieces, through pyx.h alone, on
// the archives bench/gen.py makes (the directory named by PYX_BENCH_DATA).
// bench/run.sh --micro builds and runs this.
#include <benchmark/benchmark.h>
#include <pyx.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string dataPath(const char *name) {
    const char *dir = std::getenv("PYX_BENCH_DATA");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

// An open archive for one benchmark, skipping the benchmark if it is missing.
class Archive {
   public:
    Archive(benchmark::State &state, const char *name) : handle_(pyxOpen(dataPath(name).c_str())) {
        if (handle_ == nullptr) {
            state.SkipWithError("cannot open the archive: set PYX_BENCH_DATA");
        }
    }
    ~Archive() {
        if (handle_ != nullptr) {
            pyxClose(handle_);
        }
    }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;
    pyxArchive get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

   private:
    pyxArchive handle_;
};

// One step of the walk: the next central header decoded.
void BM_WalkStep(benchmark::State &state) {
    Archive a(state, "many.zip");
    if (!a) {
        return;
    }
    for (auto _ : state) {
        if (pyxGoToNextFile(a.get()) != PYX_RESULT_OK) {
            pyxGoToFirstFile(a.get());
        }
    }
}
BENCHMARK(BM_WalkStep);

// The current entry's record and name, as a listing asks for them.
void BM_EntryInfo(benchmark::State &state) {
    Archive a(state, "many.zip");
    if (!a) {
        return;
    }
    pyxEntryInfo info;
    char name[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pyxGetCurrentFileInfo(a.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0));
    }
}
BENCHMARK(BM_EntryInfo);

// A lookup that finds its name, after the first lookup has paid for any setup.
void BM_LocateHit(benchmark::State &state) {
    Archive a(state, "many.zip");
    if (!a) {
        return;
    }
    std::vector<std::string> names;
    std::ifstream in(dataPath("lookup-many.txt"));
    for (std::string line; std::getline(in, line);) {
        names.push_back(line);
    }
    if (names.empty()) {
        state.SkipWithError("no names to look up");
        return;
    }
    pyxLocateFile(a.get(), names[0].c_str(), PYX_CASE_SENSITIVE);
    size_t i = 0;
    for (auto _ : state) {
        if (pyxLocateFile(a.get(), names[i].c_str(), PYX_CASE_SENSITIVE) != PYX_RESULT_OK) {
            state.SkipWithError("a name was not found");
            return;
        }
        i = i + 1 == names.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_LocateHit);

// A tiny deflated entry opened, read whole and closed, then the next one.
void BM_TinyEntry(benchmark::State &state) {
    Archive a(state, "tiny.zip");
    if (!a) {
        return;
    }
    std::vector<unsigned char> buffer(1 << 16);
    int64_t bytes = 0;
    for (auto _ : state) {
        if (pyxOpenCurrentFile(a.get()) != PYX_RESULT_OK) {
            state.SkipWithError("open failed");
            return;
        }
        int n;
        while ((n = pyxReadCurrentFile(a.get(), buffer.data(), buffer.size())) > 0) {
            bytes += n;
        }
        if (n < 0 || pyxCloseCurrentFile(a.get()) != PYX_RESULT_OK) {
            state.SkipWithError("read or close failed");
            return;
        }
        if (pyxGoToNextFile(a.get()) != PYX_RESULT_OK) {
            pyxGoToFirstFile(a.get());
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_TinyEntry);

// The largest entry of an archive read whole into one buffer, CRC checked.
void readLargest(benchmark::State &state, const char *archiveName) {
    Archive a(state, archiveName);
    if (!a) {
        return;
    }
    uint32_t largest = 0;
    std::string largestName;
    for (int r = pyxGoToFirstFile(a.get()); r == PYX_RESULT_OK; r = pyxGoToNextFile(a.get())) {
        pyxEntryInfo info;
        char name[1024];
        if (pyxGetCurrentFileInfo(a.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) ==
                PYX_RESULT_OK &&
            info.uncompressedSize > largest && info.nameLength < sizeof name) {
            largest = info.uncompressedSize;
            largestName = name;
        }
    }
    if (largest == 0 ||
        pyxLocateFile(a.get(), largestName.c_str(), PYX_CASE_SENSITIVE) != PYX_RESULT_OK) {
        state.SkipWithError("no entry to read");
        return;
    }
    std::vector<unsigned char> buffer(largest);
    for (auto _ : state) {
        uint32_t got = 0;
        if (pyxOpenCurrentFile(a.get()) != PYX_RESULT_OK) {
            state.SkipWithError("open failed");
            return;
        }
        while (got < largest) {
            int n = pyxReadCurrentFile(a.get(), buffer.data() + got, largest - got);
            if (n <= 0) {
                state.SkipWithError("read failed");
                return;
            }
            got += static_cast<uint32_t>(n);
        }
        if (pyxCloseCurrentFile(a.get()) != PYX_RESULT_OK) {
            state.SkipWithError("close failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * largest);
    state.SetLabel(largestName);
}

void BM_ReadDeflated(benchmark::State &state) { readLargest(state, "big-deflated.zip"); }
BENCHMARK(BM_ReadDeflated)->Unit(benchmark::kMillisecond);

void BM_ReadStored(benchmark::State &state) { readLargest(state, "big-stored.zip"); }
BENCHMARK(BM_ReadStored)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
