/* interop.cpp -- the tools' archives of interop.h and the tree they archive. */
#include "support/interop.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace pyxtest {

namespace {

void write(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void stamp(const fs::path &path, time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), times);
}

}  // namespace

const std::vector<InteropRow> &interopRows() {
    static const std::vector<InteropRow> rows = {
        // Info-ZIP zip 3.0, recursing over the tree: stored, fastest and best deflate.
        {"InfoZipStored", "zip", "zip -q -0 -r {out} .", 0},
        {"InfoZipFast", "zip", "zip -q -1 -r {out} .", 0},
        {"InfoZipBest", "zip", "zip -q -9 -r {out} .", 0},
        // Entry comments from -c (one line per file on stdin), the archive comment from -z.
        {"InfoZipComments", "zip",
         "zip -q {out} hello.txt dir/nested.txt empty.txt && printf 'first entry\\nsecond "
         "entry\\n\\n' "
         "| "
         "zip -q -c {out} hello.txt dir/nested.txt && printf 'archive comment\\nof two lines\\n' "
         "| zip "
         "-q -z {out}",
         kComments},
        // Written to a pipe, zip cannot seek back: data descriptors (bit 3) follow the data.
        {"InfoZipStreamed", "zip", "zip -q -r - . | cat > {out}", kDescriptors},
        // A file from stdin through a pipe: one entry named "-", sizes unknown up front.
        {"InfoZipStdin", "zip", "cat big.bin | zip -q -6 - - | cat > {out}", kDescriptors},
        // Foreign data in front (a stub), offsets as zip wrote them: read with the prefix added.
        {"InfoZipPrefixed", "zip",
         "zip -q -r {out}.part . && (printf '#!/bin/sh\\necho self-extracting\\nexit 0\\n'; cat "
         "{out}.part) > {out}",
         kPrefixed},
        // The same, with zip -A adjusting the offsets to count the stub.
        {"InfoZipPrefixedAdjusted", "zip",
         "zip -q -r {out}.part . && (printf '#!/bin/sh\\necho self-extracting\\nexit 0\\n'; cat "
         "{out}.part) > {out}"
         " && zip -q -A {out}",
         0},
        // Python's zipfile (tests/support/interop_oracle.py make): every file of the tree, plus
        // an entry with a comment, and an archive comment.
        {"PythonStored", nullptr, "{oracle} make stored {out}", kComments},
        {"PythonDeflated", nullptr, "{oracle} make deflated {out}", kComments},
        // No entries: the end record alone, at file position 0; and the same after a stub.
        {"PythonEmpty", nullptr, "{oracle} make empty {out}", 0},
        {"PythonEmptyPrefixed", nullptr,
         "{oracle} make empty {out}.part && (echo stub; cat {out}.part) > {out}", kPrefixed},
        // jar (the JDK's zip writer): deflated with data descriptors, and stored (-0).
        {"Jar", "jar", "jar cf {out} .", kDescriptors},
        {"JarStored", "jar", "jar cf0 {out} .", 0},
        // bsdtar (libarchive), deflated and stored.
        {"Bsdtar", "bsdtar", "bsdtar --format zip -cf {out} .", kDescriptors},
        {"BsdtarStored", "bsdtar",
         "bsdtar --format zip --options zip:compression=store -cf {out} .", kDescriptors},
        // 7-Zip: Deflate is read; Deflate64 (method 9) and BZip2 (12) are refused at open.
        {"SevenZipDeflate", "7z", "7z a -tzip -mm=Deflate {out} .", 0},
        {"SevenZipDeflate64", "7z", "7z a -tzip -mm=Deflate64 {out} hello.txt dir empty.txt",
         kRefusals},
        {"SevenZipBZip2", "7z", "7z a -tzip -mm=BZip2 {out} hello.txt dir empty.txt", kRefusals},
    };
    return rows;
}

fs::path makeInteropTree(const fs::path &root) {
    const fs::path tree = root / "tree";
    fs::create_directories(tree / "dir" / "sub");
    fs::create_directories(tree / "emptydir");
    std::string text;
    for (int i = 0; i < 60; ++i) {
        text += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";
    }
    write(tree / "hello.txt", text);
    write(tree / "empty.txt", "");
    write(tree / "dir" / "nested.txt", "nested\n");
    write(tree / "dir" / "sub" / "Mixed Case.TXT", "Mixed case and a space.\n");
    std::string big;
    big.reserve(4u << 20);
    uint32_t state = 12345;
    while (big.size() < (4u << 20)) {
        for (int i = 0; i < 4096; ++i) {
            state = state * 1103515245u + 12345u;
            big.push_back(static_cast<char>(state >> 24));
        }
        big += text;
    }
    big.resize(4u << 20);
    write(tree / "big.bin", big);
    // Fixed times, one with odd seconds (DOS time keeps 2-second steps).
    for (const auto &entry : fs::recursive_directory_iterator(tree)) {
        stamp(entry.path(), entry.path().filename() == "hello.txt" ? 1623764759 : 1623764758);
    }
    stamp(tree, 1623764758);
    return tree;
}

bool onPath(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

int runIn(const fs::path &dir, const std::string &command, const fs::path &log) {
    const std::string line =
        "cd '" + dir.string() + "' && (" + command + ") >'" + log.string() + "' 2>&1";
    return std::system(line.c_str());
}

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

std::string interopCommand(const InteropRow &row, const fs::path &out,
                           const std::string &sourceDir) {
    const std::string oracle = "python3 '" + sourceDir + "/tests/support/interop_oracle.py'";
    return replaceAll(replaceAll(row.command, "{out}", out.string()), "{oracle}", oracle);
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

}  // namespace pyxtest
