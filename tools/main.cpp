// main.cpp -- the pyx command line: commands list, test, cat and extract,
// `pyx help COMMAND`, `pyx --version` (read by command_line.cpp).
#include <cstdio>

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "command_line.hpp"
#include "password.hpp"
#include "stream.hpp"

int main(int argc, char **argv) {
    pyxtool::processUmask();  // read once, before any thread
#ifdef __GLIBC__
    // The memory budget (--memory-limit) bounds what decoders hold; blocks
    // of 1 MiB and more then come from mmap and go back when freed, rather
    // than stay resident in the arenas of threads that have moved on (glibc
    // raises the threshold as such blocks are freed, which would keep them).
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    // A listing of a million entries is some 90 MB: written in blocks of
    // 64 KiB rather than of the file's block size.  A terminal keeps its
    // line buffering.
    if (::isatty(STDOUT_FILENO) == 0) {
        static char block[1 << 16];
        std::setvbuf(stdout, block, _IOFBF, sizeof block);
    }
    const pyxtool::Request request = pyxtool::readCommandLine(argc, argv);
    // Status 4 when the password did not open some entry (password.hpp), at
    // least 1 when a salvage left something out (stream.hpp).
    return request.run != nullptr
               ? pyxtool::withPasswordStatus(pyxtool::withSalvage(request.run(request.options)))
               : request.status;
}
