// main.cpp -- the pyx command line: subcommands list, test, cat and extract,
// `pyx help SUBCOMMAND`, `pyx --version`.  Parsing is CLI11's; every usage
// error ends with status 2, whatever CLI11 would have chosen.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "tool.hpp"

namespace {

constexpr const char *kStatuses =
    "Exit status:\n"
    "  0  all well\n"
    "  1  some entry damaged, unsupported or refused\n"
    "  2  usage error\n"
    "  3  the archive cannot be opened";

constexpr const char *kNames =
    "Names are shown and written as UTF-8: as stored when an entry is flagged UTF-8,\n"
    "else translated from code page 437.  Run `pyx help SUBCOMMAND` for details.";

constexpr const char *kTestNotes =
    "An entry is damaged when its CRC-32 does not match, a read fails, or its data ends\n"
    "before its recorded size.  Encrypted entries, methods other than stored and\n"
    "deflated, and ZIP64 are reported as unsupported.  With -j the lines come in\n"
    "directory order, as with one thread.";

constexpr const char *kExtractNotes =
    "Times come from each entry's DOS date and time, read as local time; Unix permission\n"
    "bits are restored for entries made on Unix, never set-uid, set-gid or sticky.\n"
    "Names that would land outside DIR (absolute, drive letters, '..', backslashes, a\n"
    "zero byte, invalid UTF-8) are refused; symbolic links are neither created nor\n"
    "followed, nor written through where one stands under DIR.  Existing files are kept\n"
    "unless --overwrite.  Each file is renamed into place only once its CRC-32 checked\n"
    "out, so a damaged entry leaves no file behind.  With -j, threads read ahead, but\n"
    "files are put in place in directory order: the outcome is that of one thread.";

std::string footer(const char *notes) { return std::string(notes) + "\n\n" + kStatuses; }

}  // namespace

int main(int argc, char **argv) {
    using namespace pyxtool;
    processUmask();  // read once, before any thread
    CLI::App app{
        "pyx: lists, tests, prints and extracts ZIP archives (stored and deflated "
        "entries).",
        "pyx"};
    app.set_version_flag("--version", std::string(pyxBanner), "Print the library's version");
    app.footer(std::string(kStatuses) + "\n\n" + kNames);
    app.require_subcommand(1);

    Options options;
    options.jobs = coresAvailable();
    const auto archiveOption = [&](CLI::App *command) {
        command->add_option("ARCHIVE", options.archive, "The ZIP archive")->required();
    };
    const auto jobsOption = [&](CLI::App *command) {
        command
            ->add_option("-j,--jobs", options.jobs,
                         "Threads reading entries side by side (default: the number of cores); "
                         "the output is the same for any number")
            ->type_name("N")
            ->check(CLI::Range(1u, kMostJobs));
    };
    const auto caseOption = [&](CLI::App *command) {
        command->add_flag("--case", options.caseSensitive,
                          "Match names with their case (by default ASCII letters match either "
                          "case)");
    };

    CLI::App *list = app.add_subcommand(
        "list", "List the entries (sizes, method, ratio, time, CRC-32, name), comment, totals");
    archiveOption(list);
    list->footer(kStatuses);
    list->add_flag("--json", options.json, "Print the listing as JSON");

    CLI::App *test = app.add_subcommand("test", "Read every entry whole and check its CRC-32");
    archiveOption(test);
    jobsOption(test);
    test->footer(footer(kTestNotes));

    CLI::App *cat = app.add_subcommand("cat", "Write entries' data to standard output");
    archiveOption(cat);
    cat->footer(kStatuses);
    cat->add_option("NAME", options.names, "Entries to write, in this order")->required();
    caseOption(cat);

    CLI::App *extract =
        app.add_subcommand("extract", "Write entries under a directory (default: the current one)");
    archiveOption(extract);
    extract->footer(footer(kExtractNotes));
    extract->add_option("NAME", options.names,
                        "Entries to write (a directory name selects what is under it); "
                        "default: all");
    extract
        ->add_option("-d,--directory", options.directory,
                     "Target directory, created when missing (default: the current one)")
        ->type_name("DIR");
    extract->add_flag("--overwrite", options.overwrite, "Replace files that exist");
    jobsOption(extract);
    caseOption(extract);

    CLI::App *help = app.add_subcommand("help", "Show help for a subcommand");
    std::string topic;
    help->add_option("SUBCOMMAND", topic, "The subcommand to explain");
    help->footer("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error);
        return code == 0 ? kAllWell : kUsage;
    }

    if (help->parsed()) {
        if (topic.empty()) {
            // app.help() would hand over to the subcommand parsed, `help` itself.
            std::cout << app.get_formatter()->make_help(&app, "pyx", CLI::AppFormatMode::Normal);
            return kAllWell;
        }
        for (CLI::App *command : {list, test, cat, extract, help}) {
            if (command->get_name() == topic) {
                std::cout << command->help("pyx");
                return kAllWell;
            }
        }
        std::fprintf(stderr, "pyx: no subcommand named %s\n", escape(topic).c_str());
        return kUsage;
    }
    if (list->parsed()) {
        return runList(options);
    }
    if (test->parsed()) {
        return runTest(options);
    }
    if (cat->parsed()) {
        return runCat(options);
    }
    return runExtract(options);
}
