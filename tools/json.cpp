// json.cpp -- an archive that cannot be opened, and test's verdicts, as JSON.
#include "json.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace pyxtool {

namespace {

using Json = nlohmann::ordered_json;

// Text as list --json gives it: bytes that are not valid UTF-8 go with U+FFFD
// for each bad byte, and exactly, as hex, under key + "_hex".
void putText(Json &object, const std::string &key, const std::string &text) {
    if (isUtf8(text)) {
        object[key] = text;
        return;
    }
    object[key] = validUtf8(text);
    object[key + "_hex"] = toHex(text);
}

std::string dump(const Json &j, std::size_t indent) {
    std::string text = j.dump(2, ' ', true, Json::error_handler_t::replace);
    const std::string pad(indent, ' ');
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        text.insert(at + 1, pad);
    }
    return text;
}

}  // namespace

std::string openFailureJson(const std::string &path, const OpenFailure &failure,
                            std::size_t indent) {
    Json j;
    putText(j, "archive", path);
    putText(j, "error", failure.words);
    j["code"] = failure.code;
    return dump(j, indent);
}

TestJson::TestJson(const std::string &path, std::size_t indent) : pad_(indent, ' ') {
    Json head;
    putText(head, "archive", path);
    std::string text = dump(head, indent);
    text.erase(text.rfind('\n'));  // reopened for the entries
    std::printf("%s,\n%s  \"entries\": [", text.c_str(), pad_.c_str());
}

void TestJson::entry(const pyx::Entry &entry, const std::string &name, const char *verdict,
                     const std::string &message) {
    Json j;
    j["name"] = isUtf8(name) ? name : validUtf8(name);
    // The stored name's bytes, which --name-hex takes back, as list gives them.
    j["name_hex"] = toHex(entry.name());
    j["verdict"] = verdict;
    putText(j, "message", message);
    std::printf("%s\n%s    %s", first_ ? "" : ",", pad_.c_str(), dump(j, pad_.size() + 4).c_str());
    first_ = false;
}

void TestJson::finish(const TestCounts &counts) {
    Json summary;
    summary["entries"] = counts.entries;
    summary["ok"] = counts.ok;
    summary["damaged"] = counts.damaged;
    summary["unsupported"] = counts.unsupported;
    summary["encrypted"] = counts.locked;
    Json unmatched = Json::array();
    for (const std::string &message : counts.unmatched) {
        unmatched.push_back(validUtf8(message));
    }
    summary["unmatched"] = unmatched;
    summary["complete"] = counts.complete;
    summary["status"] = counts.status;
    std::printf("%s],\n%s  \"summary\": %s\n%s}", first_ ? "" : ("\n" + pad_ + "  ").c_str(),
                pad_.c_str(), dump(summary, pad_.size() + 2).c_str(), pad_.c_str());
}

}  // namespace pyxtool
