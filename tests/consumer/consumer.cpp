// consumer.cpp: a program built against an installed pyx, once through
// find_package(pyx) and once through pkg-config.  Lists the archive, reads
// every entry whole (CRC-checked) and looks one up by name.
#include <iostream>
#include <pyx.hpp>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: consumer ARCHIVE NAME\n";
        return 2;
    }
    try {
        pyx::Archive zip(argv[1]);
        std::size_t count = 0;
        for (const pyx::Entry &entry : zip) {
            const std::string data = zip.read_current();
            std::cout << entry.name << ": " << data.size() << " bytes\n";
            ++count;
        }
        if (count != zip.entry_count()) {
            std::cerr << "walked " << count << " entries of " << zip.entry_count() << "\n";
            return 1;
        }
        if (!zip.find(argv[2])) {
            std::cerr << argv[2] << ": not found\n";
            return 1;
        }
        std::cout << pyxBanner << ": " << count << " entries, " << argv[2] << " found\n";
    } catch (const pyx::Error &error) {
        std::cerr << argv[1] << ": " << error.what() << " (" << error.code() << ")\n";
        return 1;
    }
    return 0;
}
