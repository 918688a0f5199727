// Replays files through the fuzz target without libFuzzer, so the seed corpus
// and every fixture found by fuzzing run as an ordinary test, under any
// compiler and in the sanitizer build.
//
// Usage: pyx_fuzz_TARGET_regression PATH...  Each PATH is a file or a directory whose
// files are replayed in name order; notes (*.md) and dotfiles are skipped.
// Fails when a PATH is missing or nothing at all was replayed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

bool replayable(const fs::path &path) {
    const std::string name = path.filename().string();
    return !name.empty() && name[0] != '.' && path.extension() != ".md";
}

bool replay(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path root(argv[i]);
        std::error_code error;
        if (fs::is_directory(root, error)) {
            std::vector<fs::path> files;
            for (const fs::directory_entry &entry : fs::directory_iterator(root)) {
                if (entry.is_regular_file() && replayable(entry.path())) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const fs::path &file : files) {
                if (!replay(file)) {
                    return 1;
                }
                ++replayed;
            }
        } else if (fs::is_regular_file(root, error)) {
            if (!replay(root)) {
                return 1;
            }
            ++replayed;
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
            return 1;
        }
    }
    std::fprintf(stderr, "replayed %zu inputs\n", replayed);
    return replayed != 0 ? 0 : 1;
}
