// consumer.cpp: a program built against an installed pyx, once through
// find_package(pyx) and once through pkg-config.  Lists the archive, reads
// every entry whole (every check passed) and looks one up by name, case folded.
#include <iostream>
#include <pyx.hpp>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: consumer ARCHIVE NAME\n";
        return 2;
    }
    try {
        const pyx::Archive zip(argv[1]);
        std::uint64_t count = 0;
        for (const pyx::Entry &entry : zip) {
            const std::string data = zip.read(entry);
            std::cout << entry.name_utf8() << ": " << data.size() << " bytes\n";
            ++count;
        }
        if (count != zip.size()) {
            std::cerr << "walked " << count << " entries of " << zip.size() << "\n";
            return 1;
        }
        if (!zip.find(argv[2], pyx::Case::Fold)) {
            std::cerr << argv[2] << ": not found\n";
            return 1;
        }
        std::cout << count << " entries, " << argv[2] << " found\n";
    } catch (const pyx::Error &error) {
        std::cerr << argv[1] << ": " << error.what() << " (" << error.value() << ")\n";
        return 1;
    }
    return 0;
}
