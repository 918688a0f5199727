// list.cpp -- the list command: a table of the entries, the archive comment
// and totals, or the same as JSON (written by nlohmann-json).
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace pyxtool {

namespace {

using Json = nlohmann::ordered_json;

int ratio(std::uint64_t compressed, std::uint64_t size) {
    if (size == 0) {
        return 0;
    }
    return static_cast<int>(std::lround(100.0 * (1.0 - static_cast<double>(compressed) / size)));
}

// Sets key to text; text that is not valid UTF-8 goes there with U+FFFD for
// each bad byte, and exactly, as hex, in key + "_hex".
void putText(Json &object, const std::string &key, const std::string &text) {
    if (isUtf8(text)) {
        object[key] = text;
        return;
    }
    object[key] = validUtf8(text);
    object[key + "_hex"] = toHex(text);
}

// The comment, a line at a time, each marked: no line of it can pass for an
// entry's line or the header.  CR LF and LF end lines; a lone CR is escaped.
void printComment(const std::string &comment) {
    if (comment.empty()) {
        return;
    }
    std::string text = textAsUtf8(comment);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) {
            end = text.size();
        }
        std::size_t cut = end;
        if (cut > start && text[cut - 1] == '\r') {
            --cut;
        }
        std::printf("Comment: %s\n", escape(text.substr(start, cut - start), true).c_str());
        if (last) {
            break;
        }
        start = end + 1;
    }
}

struct Listing {
    std::string comment;
    std::vector<pyx::Entry> entries;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    int status = kAllWell;
};

Listing collect(pyx::Archive &archive, const std::string &path) {
    Listing listing;
    try {
        listing.comment = archive.comment();
    } catch (const pyx::Error &error) {
        complain(path, "", std::string("cannot read the archive comment: ") + error.what());
        listing.status = kProblem;
    }
    std::vector<std::string> seen;
    try {
        for (const pyx::Entry &entry : archive) {
            seen.push_back(utf8Name(entry));
            // Sizes of 0xFFFFFFFF stand for ZIP64 values elsewhere: listing them
            // would be nonsense.
            const Support s = support(entry);
            if (s.kind == Support::kZip64) {
                complain(path, seen.back(), s.words);
                listing.status = kProblem;
                continue;
            }
            listing.entries.push_back(entry);
        }
    } catch (const pyx::Error &error) {
        complain(path, "", walkFailure(seen, error));
        listing.status = kProblem;
    }
    for (const pyx::Entry &e : listing.entries) {
        listing.size += e.uncompressed_size;
        listing.compressed += e.compressed_size;
    }
    return listing;
}

Json entryJson(const pyx::Entry &e) {
    Json j;
    putText(j, "name", utf8Name(e));
    j["size"] = e.uncompressed_size;
    j["compressed_size"] = e.compressed_size;
    j["method"] = e.method;
    j["method_name"] = methodName(e.method);
    j["ratio"] = ratio(e.compressed_size, e.uncompressed_size);
    const std::string time = isoTime(e.modified);
    j["modified"] = e.modified.valid() ? Json(time) : Json(nullptr);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08" PRIx32, e.crc);
    j["crc32"] = crc;
    j["directory"] = e.is_directory();
    j["encrypted"] = e.encrypted();
    j["utf8"] = e.utf8();
    if (e.unix_mode() != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%06" PRIo32, e.unix_mode());
        j["unix_mode"] = mode;
    } else {
        j["unix_mode"] = nullptr;
    }
    putText(j, "comment", utf8Comment(e));
    return j;
}

void printJson(const std::string &path, const Listing &listing) {
    Json top;
    putText(top, "archive", path);
    putText(top, "comment", textAsUtf8(listing.comment));
    Json entries = Json::array();
    for (const pyx::Entry &e : listing.entries) {
        entries.push_back(entryJson(e));
    }
    top["entries"] = std::move(entries);
    top["total"] = {{"entries", listing.entries.size()},
                    {"size", listing.size},
                    {"compressed_size", listing.compressed},
                    {"ratio", ratio(listing.compressed, listing.size)}};
    // ASCII only: every other character as \uXXXX, exact and harmless on a terminal.
    std::printf("%s\n", top.dump(2, ' ', true, Json::error_handler_t::replace).c_str());
}

void printTable(const std::string &path, const Listing &listing) {
    say("Archive: " + path);
    printComment(listing.comment);
    std::printf("%10s  %10s  %-9s  %5s  %-19s  %-8s  %s\n", "Size", "Compressed", "Method", "Ratio",
                "Modified", "CRC-32", "Name");
    std::printf("----------  ----------  ---------  -----  -------------------  --------  ----\n");
    for (const pyx::Entry &e : listing.entries) {
        char row[160];
        std::snprintf(
            row, sizeof row, "%10" PRIu32 "  %10" PRIu32 "  %-9s  %4d%%  %-19s  %08" PRIx32 "  ",
            e.uncompressed_size, e.compressed_size, methodName(e.method).c_str(),
            ratio(e.compressed_size, e.uncompressed_size), isoTime(e.modified).c_str(), e.crc);
        say(row + utf8Name(e));
    }
    std::printf("----------  ----------             -----                                 ----\n");
    std::printf("%10" PRIu64 "  %10" PRIu64
                "             %4d%%                                 "
                "%zu %s\n",
                listing.size, listing.compressed, ratio(listing.compressed, listing.size),
                listing.entries.size(), listing.entries.size() == 1 ? "entry" : "entries");
}

}  // namespace

int runList(const Options &options) {
    std::optional<OpenArchive> open = openArchive(options.archive);
    if (!open) {
        return kCannotOpen;
    }
    const Listing listing = collect(open->archive, options.archive);
    if (options.json) {
        printJson(options.archive, listing);
    } else {
        printTable(options.archive, listing);
    }
    return listing.status;
}

}  // namespace pyxtool
