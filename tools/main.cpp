// main.cpp -- the pyx command line: commands list, test, cat and extract,
// `pyx help COMMAND`, `pyx --version`.  Parsing is CLI11's; usage errors are
// said in the form other tools use ("pyx: unknown option '-q' for 'list'",
// then a line pointing to `pyx help`) and end with status 2.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include "stream.hpp"
#include "tool.hpp"

namespace {

// Whether the operands of list or test after the first are archives rather
// than names: they are when every one of them names an existing file, so that
// `pyx test *.zip` and `pyx list a.zip 'docs/*.txt'` both do what they say.  An
// entry name that happens to exist as a file here can still be given with -i.
bool laterOperandsAreFiles(const std::vector<std::string> &operands) {
    return std::all_of(operands.begin() + 1, operands.end(), [](const std::string &operand) {
        struct stat status;
        return ::stat(operand.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
    });
}

using namespace pyxtool;

constexpr const char *kCommands[] = {"list", "test", "cat", "extract", "help"};

constexpr const char *kStatuses =
    "Exit status:\n"
    "  0  all well\n"
    "  1  some entry damaged, unsupported, refused or not written; a NAME or pattern\n"
    "     that selects nothing\n"
    "  2  usage error\n"
    "  3  an archive cannot be opened (missing, not a regular file, not ZIP, damaged)\n"
    "With several archives the status is the worst of theirs.";

constexpr const char *kOperands =
    "list and test take one ARCHIVE, then NAMEs or patterns, or several ARCHIVEs\n"
    "when every operand after the first is an existing file; cat and extract take\n"
    "one ARCHIVE, then NAMEs or patterns, as unzip does.";

constexpr const char *kNames =
    "Names are shown and written as UTF-8: as stored when an entry is flagged UTF-8,\n"
    "else from its Unicode Path field, else translated from code page 437.  Control characters, C1 "
    "and bidirectional\n"
    "controls and bytes that are not UTF-8 are shown escaped (\\x1b, \\u202e, \\xff;\n"
    "a backslash as \\\\).  Run `pyx help COMMAND` for a command's options.";

constexpr const char *kMatching =
    "Entries are named exactly, byte for byte as shown (-C folds ASCII case).\n"
    "Patterns take *, ? and [...] ([!...] for none of a set), * crosses '/' as\n"
    "in unzip, and \\ makes the next character literal; a pattern also selects\n"
    "all under a directory it matches.  --name-hex HEX names an entry by its\n"
    "stored bytes (list --json gives them as name_hex for names that are not\n"
    "UTF-8).  A NAME or pattern that selects nothing is an error (status 1).";

constexpr const char *kSeveralArchives =
    "The first operand is an ARCHIVE.  When every operand after it names an\n"
    "existing file, they are ARCHIVEs too (so `pyx test *.zip` tests each one,\n"
    "with a summary each); otherwise they are NAMEs or patterns of the first\n"
    "(`pyx list a.zip 'docs/*.txt'`).  -i PATTERN always names entries.";

constexpr const char *kListNotes =
    "-h means human-readable sizes here; --help shows this help.  -v shows every\n"
    "field of each entry's record, as zipinfo -v does.  --json prints one object,\n"
    "or an array of them for several archives, in ASCII.";

constexpr const char *kTestNotes =
    "An entry is damaged when its CRC-32 does not match, a read fails, its data ends\n"
    "before or runs past its recorded size, or its local header disagrees with the\n"
    "directory; entries that overlap another (a zip bomb) are refused.  ZIP64 and the\n"
    "methods Stored, Deflate, Deflate64, BZip2, LZMA, Zstandard and XZ are read;\n"
    "encrypted entries and other methods are reported as unsupported, by name.  With\n"
    "-j the lines come in directory order, as with one thread.";

constexpr const char *kCatNotes =
    "The operands after ARCHIVE are NAMEs or patterns, as with unzip; each one's\n"
    "entries are written in directory order, in the order the NAMEs are given\n"
    "(NAME operands, then -i, then --name-hex).";

constexpr const char *kExtractNotes =
    "The operands after ARCHIVE are NAMEs or patterns, as with unzip (default: all).\n"
    "Names that would land outside DIR (absolute, drive letters, '..', backslashes, a\n"
    "zero byte, invalid UTF-8) are refused; symbolic links are not created (unless\n"
    "--symlinks), nor followed, nor written through where one stands under DIR.\n"
    "Entries that overlap another, or whose local header names another entry, are\n"
    "refused and nothing is written for them.  A file that exists\n"
    "is kept, and said once (status 1) unless -n, --overwrite, -u or --freshen says\n"
    "what to do.  Each file is renamed into place only once its CRC-32 checked out;\n"
    "SIGINT, SIGTERM and SIGHUP remove the files in flight.  Times come exactly from\n"
    "the NTFS or extended-timestamp field (UTC) when an entry has one, else from the\n"
    "DOS date and time, read as local time; Unix permission bits are restored for\n"
    "entries made on Unix, masked by the umask, never set-uid, set-gid or sticky.\n"
    "Only directories pyx creates get a mode and a time.  With -j, threads read\n"
    "ahead, but files are put in place in directory order: the outcome is that of\n"
    "one thread.";

std::string footer(const char *notes, bool matching = true) {
    return std::string(notes) + (matching ? std::string("\n\n") + kMatching : "") + "\n\n" +
           kStatuses + "\n";
}

// Edit distance, for "did you mean".
std::size_t distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// " (did you mean 'list'?)" for a near miss, else "".
std::string suggestion(const std::string &word) {
    std::string best;
    std::size_t bestDistance = 3;
    for (const char *command : kCommands) {
        const std::size_t d = distance(word, command);
        const bool prefix = !word.empty() && std::string(command).rfind(word, 0) == 0;
        if (d < bestDistance || (prefix && best.empty())) {
            best = command;
            bestDistance = prefix ? 0 : d;
        }
    }
    return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

int usage(const std::string &message, const std::string &command) {
    std::fprintf(stderr, "pyx: %s\n", escape(message).c_str());
    if (command.empty()) {
        std::fprintf(stderr, "Run 'pyx help' for the commands and their options.\n");
    } else {
        std::fprintf(stderr, "Run 'pyx help %s' for its options.\n", command.c_str());
    }
    return kUsage;
}

bool isCommand(const std::string &word) {
    return std::any_of(std::begin(kCommands), std::end(kCommands),
                       [&](const char *c) { return word == c; });
}

}  // namespace

int main(int argc, char **argv) {
    processUmask();  // read once, before any thread
    // A listing of a million entries is some 90 MB: written in blocks of
    // 64 KiB rather than of the file's block size.  A terminal keeps its
    // line buffering.
    if (::isatty(STDOUT_FILENO) == 0) {
        static char block[1 << 16];
        std::setvbuf(stdout, block, _IOFBF, sizeof block);
    }

    // The command comes first, after the options of pyx itself: anything
    // else there is a usage error, said before CLI11 sees it.
    bool asked = false;  // for help or the version
    bool command = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help" || word == "-V" || word == "--version") {
            asked = true;
            continue;
        }
        if (word == "--" || word.empty() || word[0] != '-' || word == "-") {
            if (!isCommand(word)) {
                return usage("unknown command '" + word + "'" + suggestion(word), "");
            }
            command = true;
            break;
        }
        return usage("unknown option '" + word + "'", "");
    }
    if (!command && !asked) {
        return usage("no command given (list, test, cat, extract or help)", "");
    }

    CLI::App app{
        "pyx: lists, tests, prints and extracts ZIP archives (ZIP64; Deflate, Deflate64, "
        "BZip2, LZMA, Zstandard, XZ).",
        "pyx"};
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("-V,--version", std::string("pyx ") + PYX_TOOL_VERSION,
                         "Print the version and exit");
    app.footer(std::string(kOperands) + "\n\n" + kStatuses + "\n\n" + kNames + "\n");
    app.require_subcommand(1);

    Options options;
    options.jobs = coresAvailable();
    std::vector<std::string> names;     // NAME operands of cat and extract
    std::vector<std::string> includes;  // -i
    std::vector<std::string> hexNames;  // --name-hex, as typed
    std::string archive;                // the ARCHIVE of cat and extract
    bool keepCase = false;              // --case, which changes nothing now

    const auto selectionOptions = [&](CLI::App *command) {
        command
            ->add_option("-i,--include", includes,
                         "Only the entries that PATTERN selects (repeatable)")
            ->type_name("PATTERN");
        command
            ->add_option("-x,--exclude", options.excludes,
                         "Leave out the entries that PATTERN selects (repeatable)")
            ->type_name("PATTERN");
        command
            ->add_option("--name-hex", hexNames,
                         "The entry whose stored name is these bytes, in hex (repeatable)")
            ->type_name("HEX");
        command->add_flag("-C,--ignore-case", options.ignoreCase,
                          "ASCII letters in NAMEs and patterns match either case");
    };
    std::vector<CLI::Option *> jobsOptions;
    const auto jobsOption = [&](CLI::App *command) {
        jobsOptions.push_back(
            command
                ->add_option(
                    "-j,--jobs", options.jobs,
                    "Threads reading entries side by side (default: the number of cores; "
                    "test: one for entries of under 512 bytes on average; more than one also "
                    "decodes a large BZip2 entry on several threads); "
                    "the output is the same for any number")
                ->type_name("N")
                ->check(CLI::Range(1u, kMostJobs)));
    };
    const auto caseOption = [&](CLI::App *command) {
        command->add_flag("--case", keepCase,
                          "Match names with their case: the default now, kept for old scripts");
    };
    const auto severalArchives = [&](CLI::App *command) {
        command
            ->add_option("OPERAND", options.archives,
                         "An ARCHIVE, then more ARCHIVEs or NAMEs and patterns of its entries")
            ->required();
    };
    const auto oneArchive = [&](CLI::App *command, const char *what) {
        command->add_option("ARCHIVE", archive, "The ZIP archive")->required();
        command->add_option("NAME", names, what);
    };

    CLI::App *list = app.add_subcommand(
        "list", "List the entries (sizes, method, ratio, time, CRC-32, name), comment, totals");
    list->set_help_flag("--help", "Print this help and exit");
    severalArchives(list);
    list->add_flag("-v,--verbose", options.verbose,
                   "Every field of each entry's record, as zipinfo -v shows them");
    list->add_flag("-h,--human-readable", options.human, "Sizes in K, M, G (powers of 1024)");
    list->add_flag("--json", options.json, "Print the listing as JSON");
    selectionOptions(list);
    list->footer(footer((std::string(kSeveralArchives) + "\n" + kListNotes).c_str()));

    CLI::App *test = app.add_subcommand("test", "Read every entry whole and check its CRC-32");
    severalArchives(test);
    test->add_flag("-q,--quiet", options.quiet, "Print only problems and the summary");
    jobsOption(test);
    selectionOptions(test);
    test->footer(footer((std::string(kSeveralArchives) + "\n" + kTestNotes).c_str()));

    CLI::App *cat = app.add_subcommand("cat", "Write entries' data to standard output");
    oneArchive(cat, "Entries to write: names or patterns, in this order");
    selectionOptions(cat);
    caseOption(cat);
    cat->footer(footer(kCatNotes));

    CLI::App *extract =
        app.add_subcommand("extract", "Write entries under a directory (default: the current one)");
    oneArchive(extract, "Entries to write: names or patterns (default: all)");
    extract
        ->add_option("-d,--directory", options.directory,
                     "Target directory, created when missing (default: the current one)")
        ->type_name("DIR");
    CLI::Option *skip =
        extract->add_flag("-n,--skip-existing", "Keep files that exist, quietly (status 0)");
    CLI::Option *overwrite = extract->add_flag("-o,--overwrite", "Replace files that exist");
    CLI::Option *update = extract->add_flag(
        "-u,--update", "Replace files older than their entry, and create missing ones");
    CLI::Option *freshen =
        extract->add_flag("--freshen", "Replace files older than their entry; create no new ones");
    extract->add_flag("--junk-paths", options.junkPaths,
                      "Write files under DIR by their file names only; two of one name are "
                      "refused");
    extract->add_flag("--symlinks", options.symlinks,
                      "Create the symbolic links stored in the archive whose targets stay "
                      "inside DIR");
    extract->add_flag("-q,--quiet", options.quiet, "Print only problems and the summary");
    for (CLI::App *command : {list, test, extract}) {
        command->add_flag("--salvage", pyxtool::salvageAsked(),
                          "Read the entries from their local headers (a cut or damaged archive)");
    }
    jobsOption(extract);
    selectionOptions(extract);
    caseOption(extract);
    extract->footer(footer(kExtractNotes));

    CLI::App *help = app.add_subcommand("help", "Show help for a command");
    std::string topic;
    help->add_option("COMMAND", topic, "The command to explain");
    help->footer("");

    CLI::App *const commands[] = {list, test, cat, extract, help};
    for (CLI::App *command : commands) {
        command->allow_extras();  // unknown options are said here, in our words
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return app.exit(CLI::CallForHelp());
    } catch (const CLI::CallForVersion &error) {
        return app.exit(error);
    } catch (const CLI::ParseError &error) {
        std::string where;
        for (CLI::App *command : commands) {
            if (command->parsed()) {
                where = command->get_name();
            }
        }
        if (error.get_exit_code() == 0) {
            app.exit(error);  // help of a command
            return kAllWell;
        }
        return usage(where.empty() ? error.what() : where + ": " + error.what(), where);
    }

    for (CLI::App *command : commands) {
        if (!command->parsed()) {
            continue;
        }
        const std::vector<std::string> extras = command->remaining();
        if (!extras.empty()) {
            const std::string &first = extras.front();
            const std::string name = command->get_name();
            if (first.size() > 1 && first[0] == '-') {
                return usage("unknown option '" + first + "' for '" + name + "'", name);
            }
            return usage("unexpected operand '" + first + "' for '" + name + "'", name);
        }
    }

    if (help->parsed()) {
        if (topic.empty()) {
            // app.help() would hand over to the command parsed, `help` itself.
            std::cout << app.get_formatter()->make_help(&app, "pyx", CLI::AppFormatMode::Normal);
            return kAllWell;
        }
        for (CLI::App *command : commands) {
            if (command->get_name() == topic) {
                std::cout << command->help("pyx");
                return kAllWell;
            }
        }
        return usage("help: unknown command '" + topic + "'" + suggestion(topic), "");
    }

    for (const CLI::Option *jobs : jobsOptions) {
        options.jobsGiven = options.jobsGiven || jobs->count() > 0;
    }
    options.patterns = names;
    options.patterns.insert(options.patterns.end(), includes.begin(), includes.end());
    for (const std::string &hex : hexNames) {
        const std::optional<std::string> bytes = fromHex(hex);
        if (!bytes) {
            const std::string name = list->parsed()   ? "list"
                                     : test->parsed() ? "test"
                                     : cat->parsed()  ? "cat"
                                                      : "extract";
            return usage(name + ": --name-hex wants pairs of hex digits, not '" + hex + "'", name);
        }
        options.hexNames.push_back(*bytes);
    }
    if ((list->parsed() || test->parsed()) && !laterOperandsAreFiles(options.archives)) {
        options.patterns.insert(options.patterns.end(), options.archives.begin() + 1,
                                options.archives.end());
        options.archives.resize(1);
    }
    if (list->parsed()) {
        return pyxtool::withSalvage(runList(options));
    }
    if (test->parsed()) {
        return pyxtool::withSalvage(runTest(options));
    }
    options.archives = {archive};
    if (cat->parsed()) {
        if (options.patterns.empty() && options.hexNames.empty()) {
            return usage("cat: name the entries to write (NAME, -i PATTERN or --name-hex HEX)",
                         "cat");
        }
        return runCat(options);
    }
    if (skip->count() + overwrite->count() + update->count() + freshen->count() > 1) {
        return usage("extract: -n, --overwrite, -u and --freshen exclude one another", "extract");
    }
    if (skip->count() > 0) {
        options.existing = Existing::kSkip;
    } else if (overwrite->count() > 0) {
        options.existing = Existing::kOverwrite;
    } else if (update->count() > 0) {
        options.existing = Existing::kUpdate;
    } else if (freshen->count() > 0) {
        options.existing = Existing::kFreshen;
    }
    return pyxtool::withSalvage(runExtract(options));
}
