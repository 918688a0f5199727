// command_line.cpp -- pyx's command line, read in four steps: the words
// before the command (pyx's own -h and -V), the command's options (CLI11, one
// parser set up per command from the table below), its operands, and the
// checks that make Options of them.  Usage errors are said in the form other
// tools use ("pyx: unknown option '-q' for 'list'", then a line pointing to
// `pyx help`) and end with status 2.
//
// Every operand and option value reaches pyx as typed.  CLI11 would read
// "[a,b]" as a list of two values wherever an option or operand takes several,
// and an option taking several would run on over the operands after it; so
// each option takes exactly one value, and operands are not CLI11 positionals
// at all: they are the words it leaves, taken here in their order.
#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include <sys/stat.h>

#include "help.hpp"
#include "password.hpp"
#include "stream.hpp"

namespace pyxtool {

namespace {

// What one command's options are read into.
struct Reading {
    Options options;
    std::vector<std::string> includes;  // -i
    std::vector<std::string> hexNames;  // --name-hex, as typed
    std::string jobs;                   // -j, as typed
    CLI::Option *jobsOption = nullptr;
    std::string memoryLimit;  // --memory-limit, as typed
    CLI::Option *memoryOption = nullptr;
    bool keepCase = false;  // --case, which changes nothing now
    int quiet = 0;          // -q given once, or twice (-qq)
    struct {
        CLI::Option *option = nullptr;
        Existing way = Existing::kKeep;
    } existing[4];                            // extract: -n, --overwrite, -u, --freshen
    std::vector<const CLI::Option *> single;  // options given at most once
};

// What a command's operands are.
enum class Operands {
    kArchives,          // an ARCHIVE, then ARCHIVEs or NAMEs (list, test)
    kArchiveThenNames,  // an ARCHIVE, then NAMEs (cat, extract)
    kTopic,             // at most one COMMAND (help)
};

struct Command {
    const char *name;
    CommandHelp help;
    Operands operands;
    void (*setup)(CLI::App &, Reading &);
    int (*run)(const Options &);  // null for help
};

// ---- Per-command option setup --------------------------------------------------

// A flag: `--json=no` is refused rather than read as CLI11 reads it.
CLI::Option *flag(CLI::App &app, const char *names, bool &value, const char *description) {
    return app.add_flag(names, value, description)->disable_flag_override();
}

// An option with one value, given at most once (said in check()).
CLI::Option *single(CLI::App &app, Reading &reading, const char *names, std::string &value,
                    const char *type, const char *description) {
    CLI::Option *option = app.add_option(names, value, description)->type_name(type)->take_last();
    reading.single.push_back(option);
    return option;
}

// An option that may be given again, one value each time.
void repeatable(CLI::App &app, const char *names, std::vector<std::string> &values,
                const char *type, const char *description) {
    app.add_option(names, values, description)
        ->type_name(type)
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
}

void selectionOptions(CLI::App &app, Reading &reading) {
    repeatable(app, "-i,--include", reading.includes, "PATTERN",
               "Only the entries that PATTERN selects (repeatable)");
    repeatable(app, "-x,--exclude", reading.options.excludes, "PATTERN",
               "Leave out the entries that PATTERN selects (repeatable)");
    repeatable(app, "--name-hex", reading.hexNames, "HEX",
               "The entry whose stored name is these bytes, in hex (repeatable)");
    flag(app, "-C,--ignore-case", reading.options.ignoreCase,
         "ASCII letters in NAMEs and patterns match either case");
    single(app, reading, "-O,--name-encoding", reading.options.nameEncoding, "CP",
           "Read names and comments not marked UTF-8 in code page CP, an iconv name such as "
           "CP866, CP932, CP936 or KOI8-R (default: CP437)");
}

void jobsOption(CLI::App &app, Reading &reading) {
    reading.jobsOption =
        single(app, reading, "-j,--jobs", reading.jobs, "N",
               "Threads reading entries side by side, 1 to 256 (default: the number of cores; "
               "test: one for entries of under 512 bytes on average; more than one also decodes a "
               "large BZip2 entry on several threads); the output is the same for any number");
}

void memoryOption(CLI::App &app, Reading &reading) {
    reading.memoryOption =
        single(app, reading, "--memory-limit", reading.memoryLimit, "SIZE",
               "Memory all threads' decoders may hold together, in bytes or with K, M, G, T "
               "(default 512M); a stream needing more is refused");
}

void caseOption(CLI::App &app, Reading &reading) {
    flag(app, "--case", reading.keepCase,
         "Match names with their case: the default now, kept for old scripts");
}

void quietOption(CLI::App &app, Reading &reading) {
    app.add_flag("-q,--quiet", reading.quiet,
                 "Print only problems and the summary; -qq: only problems, nothing on success")
        ->disable_flag_override();
}

void salvageOption(CLI::App &app) {
    flag(app, "--salvage", salvageAsked(),
         "Walk the local headers from the start: every entry read whole (a cut archive)");
}

void setupList(CLI::App &app, Reading &reading) {
    app.set_help_flag("--help", "Print this help and exit");  // -h is human-readable
    flag(app, "-v,--verbose", reading.options.verbose,
         "Every field of each entry's record, as zipinfo -v shows them");
    flag(app, "-h,--human-readable", reading.options.human, "Sizes in K, M, G (powers of 1024)");
    flag(app, "--json", reading.options.json, "Print the listing as JSON");
    salvageOption(app);
    selectionOptions(app, reading);
    addPasswordOptions(&app);
}

void setupTest(CLI::App &app, Reading &reading) {
    quietOption(app, reading);
    flag(app, "--json", reading.options.json,
         "Print each entry's verdict and a summary as JSON, for scripts");
    salvageOption(app);
    jobsOption(app, reading);
    memoryOption(app, reading);
    selectionOptions(app, reading);
    addPasswordOptions(&app);
}

void setupCat(CLI::App &app, Reading &reading) {
    memoryOption(app, reading);
    single(app, reading, "--index", reading.options.indexFile, "FILE",
           "A saved index of the entry (pyx index): it reads on several threads");
    selectionOptions(app, reading);
    caseOption(app, reading);
    addPasswordOptions(&app);
}

void setupIndex(CLI::App &app, Reading &reading) {
    single(app, reading, "-o,--output", reading.options.indexFile, "FILE",
           "The file to write the index to (required)");
    selectionOptions(app, reading);
    addPasswordOptions(&app);  // as every selecting command; encrypted entries have no index
}

void setupExtract(CLI::App &app, Reading &reading) {
    single(app, reading, "-d,--directory", reading.options.directory, "DIR",
           "Target directory, created when missing (default: the current one)");
    const auto existing = [&](std::size_t i, const char *names, Existing way,
                              const char *description) {
        const std::string words = description;  // (a const string: CLI11's description overload)
        reading.existing[i] = {app.add_flag(names, words)->disable_flag_override(), way};
    };
    existing(0, "-n,--skip-existing", Existing::kSkip, "Keep files that exist, quietly (status 0)");
    existing(1, "-o,--overwrite", Existing::kOverwrite, "Replace files that exist");
    existing(2, "-u,--update", Existing::kUpdate,
             "Replace files older than their entry, and create missing ones");
    existing(3, "--freshen", Existing::kFreshen,
             "Replace files older than their entry; create no new ones");
    flag(app, "--junk-paths", reading.options.junkPaths,
         "Write files under DIR by their file names only; two of one name are refused");
    flag(app, "--symlinks", reading.options.symlinks,
         "Create the symbolic links stored in the archive whose targets stay inside DIR");
    salvageOption(app);
    quietOption(app, reading);
    jobsOption(app, reading);
    memoryOption(app, reading);
    selectionOptions(app, reading);
    caseOption(app, reading);
    addPasswordOptions(&app);
}

void setupHelp(CLI::App &, Reading &) {}

// ---- The command table ---------------------------------------------------------

const Command kCommands[] = {
    {"list",
     {"List the entries (sizes, method, ratio, time, CRC-32, name), comment, totals",
      "ARCHIVE [ARCHIVE... | NAME...]", kListNotes, true, true},
     Operands::kArchives,
     setupList,
     runList},
    {"test",
     {"Read every entry whole and check its CRC-32", "ARCHIVE [ARCHIVE... | NAME...]", kTestNotes,
      true, true},
     Operands::kArchives,
     setupTest,
     runTest},
    {"cat",
     {"Write entries' data to standard output", "ARCHIVE [NAME...]", kCatNotes, true, false},
     Operands::kArchiveThenNames,
     setupCat,
     runCat},
    {"extract",
     {"Write entries under a directory (default: the current one)", "ARCHIVE [NAME...]",
      kExtractNotes, true, false},
     Operands::kArchiveThenNames,
     setupExtract,
     runExtract},
    {"index",
     {"Save a deflated entry's access points, for fast seeks and reads on threads",
      "ARCHIVE NAME -o FILE", kIndexNotes, true, false},
     Operands::kArchiveThenNames,
     setupIndex,
     runIndex},
    {"help",
     {"Show help for a command", "[COMMAND]", "", false, false},
     Operands::kTopic,
     setupHelp,
     nullptr},
};

const Command *findCommand(const std::string &word) {
    for (const Command &command : kCommands) {
        if (word == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// The command's parser, reading into reading.
void setUp(CLI::App &app, const Command &command, Reading &reading) {
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.allow_extras();  // unknown options and operands are taken in check()
    command.setup(app, reading);
}

std::string helpOf(const Command &command) {
    Reading reading;
    CLI::App app{command.help.summary, command.name};
    setUp(app, command, reading);
    return commandHelpText(app, command.help);
}

std::string generalHelp() {
    std::vector<std::pair<const char *, const char *>> lines;
    for (const Command &command : kCommands) {
        lines.emplace_back(command.name, command.help.summary);
    }
    return generalHelpText(lines);
}

// ---- Usage errors ----------------------------------------------------------------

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
    for (const Command &command : kCommands) {
        const std::size_t d = distance(word, command.name);
        const bool prefix = !word.empty() && std::string(command.name).rfind(word, 0) == 0;
        if (d < bestDistance || (prefix && best.empty())) {
            best = command.name;
            bestDistance = prefix ? 0 : d;
        }
    }
    return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

// Says message, and where to look; command: the command it concerns, or "".
Request usage(const std::string &message, const std::string &command) {
    std::fprintf(stderr, "pyx: %s\n", escape(message).c_str());
    if (command.empty()) {
        std::fprintf(stderr, "Run 'pyx help' for the commands and their options.\n");
    } else {
        std::fprintf(stderr, "Run 'pyx help %s' for its options.\n", command.c_str());
    }
    Request request;
    request.status = kUsage;
    return request;
}

Request answered(const std::string &text) {
    std::cout << text;
    return Request{};
}

// "-d/--directory" for the option CLI11 names as "--directory".
std::string spelled(const CLI::Option &option) {
    std::string names = option.get_name(false, true);
    std::replace(names.begin(), names.end(), ',', '/');
    return names;
}

// CLI11's complaint about an option's values, in our words: a value missing
// after the last word, or one given to a flag (--json=no).
Request valueError(const CLI::App &app, const Command &command, const CLI::ParseError &error) {
    const std::string what = error.what();
    const std::string name = what.substr(0, what.find_first_of(": "));
    const CLI::Option *option = app.get_option_no_throw(name);
    if (option == nullptr) {
        option = app.get_option_no_throw("--" + name);
    }
    const std::string prefix = std::string(command.name) + ": ";
    if (option == nullptr) {
        return usage(prefix + what, command.name);
    }
    if (option->get_expected_max() == 0) {  // a flag
        return usage(prefix + spelled(*option) + " takes no value", command.name);
    }
    return usage(prefix + spelled(*option) + " needs a value (" + option->get_type_name() + ")",
                 command.name);
}

// ---- Operands and checks -----------------------------------------------------------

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

// -j's value: a decimal number of threads from 1 to kMostJobs.
std::optional<unsigned> jobsFrom(const std::string &text) {
    unsigned jobs = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || jobs > kMostJobs) {
            return std::nullopt;
        }
        jobs = jobs * 10 + static_cast<unsigned>(c - '0');
    }
    return jobs >= 1 && jobs <= kMostJobs ? std::optional<unsigned>(jobs) : std::nullopt;
}

// --memory-limit's value: a decimal number of bytes, or of K, M, G or T
// (powers of 1024, either case), at least 1 MiB, at most 2^64 - 1 bytes.
std::optional<std::uint64_t> sizeFrom(const std::string &text) {
    std::uint64_t value = 0;
    std::size_t at = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (at == 0 || text.size() - at > 1) {
        return std::nullopt;
    }
    unsigned shift = 0;
    if (at < text.size()) {
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
        const std::string units = "KMGT";
        const std::size_t which = units.find(unit);
        if (which == std::string::npos) {
            return std::nullopt;
        }
        shift = 10 * static_cast<unsigned>(which + 1);
    }
    if (value > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    value <<= shift;
    return value >= (std::uint64_t{1} << 20) ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// A usage error said, or nothing when all is well.
using Problem = std::optional<Request>;

// The words CLI11 left, in order: unknown options, operands, and "--" where
// the options end (a "--" after it is an operand).
Problem splitWords(const std::string &name, const std::vector<std::string> &left,
                   std::vector<std::string> &operands) {
    bool optionsEnded = false;
    for (const std::string &word : left) {
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
            return usage("unknown option '" + word + "' for '" + name + "'", name);
        } else {
            operands.push_back(word);
        }
    }
    return std::nullopt;
}

Problem onceEach(const std::string &name, const Reading &reading) {
    for (const CLI::Option *option : reading.single) {
        if (option->count() > 1) {
            return usage(name + ": " + spelled(*option) + " is given more than once", name);
        }
    }
    return std::nullopt;
}

// `pyx help [COMMAND]`.
Request answerHelp(const std::vector<std::string> &operands) {
    if (operands.size() > 1) {
        return usage("unexpected operand '" + operands[1] + "' for 'help'", "help");
    }
    if (operands.empty()) {
        return answered(generalHelp());
    }
    const Command *topic = findCommand(operands[0]);
    if (topic == nullptr) {
        return usage("help: unknown command '" + operands[0] + "'" + suggestion(operands[0]), "");
    }
    return answered(helpOf(*topic));
}

Problem readJobs(const std::string &name, const Reading &reading, Options &options) {
    options.jobs = coresAvailable();
    if (reading.jobsOption == nullptr || reading.jobsOption->count() == 0) {
        return std::nullopt;
    }
    const std::optional<unsigned> jobs = jobsFrom(reading.jobs);
    if (!jobs) {
        // unzip's -j junks paths: then the word after it is an archive.
        const bool junk = name == "extract" &&
                          (reading.jobs.empty() || reading.jobs[0] < '0' || reading.jobs[0] > '9');
        return usage(name + ": -j takes a number of threads (1 to " + std::to_string(kMostJobs) +
                         "), not '" + reading.jobs + "'" +
                         (junk ? "; unzip's -j (junk paths) is --junk-paths" : ""),
                     name);
    }
    options.jobs = *jobs;
    options.jobsGiven = true;
    return std::nullopt;
}

Problem readMemoryLimit(const std::string &name, const Reading &reading, Options &options) {
    if (reading.memoryOption == nullptr || reading.memoryOption->count() == 0) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> bytes = sizeFrom(reading.memoryLimit);
    if (!bytes) {
        return usage(name +
                         ": --memory-limit takes a size of at least 1M (such as 2G or 768M), "
                         "not '" +
                         reading.memoryLimit + "'",
                     name);
    }
    options.memoryLimit = *bytes;
    return std::nullopt;
}

// The archives and the entries named: operands, then -i, then --name-hex.
Problem readSelection(const Command &command, const std::vector<std::string> &operands,
                      const Reading &reading, Options &options) {
    const std::string name = command.name;
    if (operands.empty()) {
        return usage(name + ": no ARCHIVE given", name);
    }
    options.archives = {operands[0]};
    options.patterns = {operands.begin() + 1, operands.end()};
    if (command.operands == Operands::kArchives && laterOperandsAreFiles(operands)) {
        options.archives = operands;
        options.patterns.clear();
    }
    options.patterns.insert(options.patterns.end(), reading.includes.begin(),
                            reading.includes.end());
    for (const std::string &hex : reading.hexNames) {
        const std::optional<std::string> bytes = fromHex(hex);
        if (!bytes) {
            return usage(name + ": --name-hex wants pairs of hex digits, not '" + hex + "'", name);
        }
        options.hexNames.push_back(*bytes);
    }
    if (name == "cat" && options.patterns.empty() && options.hexNames.empty()) {
        return usage("cat: name the entries to write (NAME, -i PATTERN or --name-hex HEX)", "cat");
    }
    if (name == "index" && options.patterns.size() + options.hexNames.size() != 1) {
        return usage("index: name one entry (NAME, -i PATTERN or --name-hex HEX)", "index");
    }
    if (name == "index" && options.indexFile.empty()) {
        return usage("index: say where to write the index (-o FILE)", "index");
    }
    return std::nullopt;
}

// extract's -n, --overwrite, -u and --freshen: one at most.
Problem readExisting(const Reading &reading, Options &options) {
    std::size_t given = 0;
    for (const auto &[option, way] : reading.existing) {
        if (option != nullptr && option->count() > 0) {
            ++given;
            options.existing = way;
        }
    }
    if (given > 1) {
        return usage("extract: -n, --overwrite, -u and --freshen exclude one another", "extract");
    }
    return std::nullopt;
}

// What CLI11 read, and the words it left, made into a request.
Request check(const Command &command, Reading &reading, const std::vector<std::string> &left) {
    std::vector<std::string> operands;
    Options &options = reading.options;
    if (Problem p = splitWords(command.name, left, operands)) {
        return *p;
    }
    if (Problem p = onceEach(command.name, reading)) {
        return *p;
    }
    if (command.operands == Operands::kTopic) {
        return answerHelp(operands);
    }
    if (Problem p = readJobs(command.name, reading, options)) {
        return *p;
    }
    if (Problem p = readMemoryLimit(command.name, reading, options)) {
        return *p;
    }
    if (Problem p = readSelection(command, operands, reading, options)) {
        return *p;
    }
    if (Problem p = readExisting(reading, options)) {
        return *p;
    }
    options.quiet = reading.quiet > 0;
    options.silent = reading.quiet > 1;
    if (!options.nameEncoding.empty() && !pyx::Archive::name_encoding_known(options.nameEncoding)) {
        return usage(std::string(command.name) + ": -O: iconv knows no encoding '" +
                         options.nameEncoding + "' (try CP866, CP932, CP936, KOI8-R)",
                     command.name);
    }
    if (const std::string problem = settlePassword(); !problem.empty()) {
        return usage(std::string(command.name) + ": " + problem, command.name);
    }
    Request request;
    request.run = command.run;
    request.options = std::move(options);
    return request;
}

// Reads the command's words (argv[0] is the command itself).
Request readCommand(const Command &command, int argc, char **argv) {
    Reading reading;
    CLI::App app{command.help.summary, command.name};
    setUp(app, command, reading);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return answered(commandHelpText(app, command.help));
    } catch (const CLI::ArgumentMismatch &error) {
        return valueError(app, command, error);
    } catch (const CLI::ParseError &error) {
        return usage(std::string(command.name) + ": " + error.what(), command.name);
    }
    return check(command, reading, app.remaining());
}

}  // namespace

Request readCommandLine(int argc, char **argv) {
    // The command comes first, after the options of pyx itself: anything
    // else there is a usage error.
    bool help = false;
    bool version = false;
    const Command *command = nullptr;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string word = argv[at];
        if (word == "-h" || word == "--help") {
            help = true;
        } else if (word == "-V" || word == "--version") {
            version = true;
        } else if (word == "--" || word.empty() || word[0] != '-' || word == "-") {
            command = findCommand(word);
            if (command == nullptr) {
                return usage("unknown command '" + word + "'" + suggestion(word), "");
            }
            break;
        } else {
            return usage("unknown option '" + word + "'", "");
        }
    }
    if (version) {
        return answered(std::string("pyx ") + PYX_TOOL_VERSION + "\n");
    }
    if (help) {
        return answered(command != nullptr ? helpOf(*command) : generalHelp());
    }
    if (command == nullptr) {
        return usage("no command given (list, test, cat, extract or help)", "");
    }
    return readCommand(*command, argc - at, argv + at);
}

}  // namespace pyxtool
