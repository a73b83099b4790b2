/*
 * Opens a downloaded arc package read-only with consistency checks and walks it in a fixed order.
 * Every member other than the two descriptors is digested and compared with its own name.
 * arcinfo.json is then matched against the set of content members found, and members no entry
 * names are noted. Finally, arcconfig.json's start commands are matched against the destinations
 * arcinfo.json declared. The content-member set and the ArcInfoUse built on the way are the only
 * state passed between steps, so arcinfo.json must be read before arcconfig.json. Each finding
 * becomes a problem or a note on the EditionReport, and only a package that does not open ends the
 * walk early.
 */
#include "tools/publisher/verify/package_check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/hash_context.h"
#include "core/json_reader.h"
#include "core/text_conversion.h"
#include "tools/publisher/publication_names.h"
#include "tools/publisher/quoted.h"
#include "tools/publisher/release/zip_handle.h"

namespace {

// Descriptors are read into memory; anything larger is no descriptor a launcher should parse.
constexpr zip_uint64_t kDescriptorLimit = 16 * 1024 * 1024;

// What arcinfo.json makes of the package: the files it writes and the members it uses.
struct ArcInfoUse {
    // Paths are stored after SlashSeparators, so "bin\\a.exe" and "bin/a.exe" are one file;
    // duplicate writes and start command paths are compared in this form.
    std::set<std::string> destinations;  // with "/" separators
    // Every "hash" value arcinfo.json gives is kept here, even one that names no content member,
    // so NoteUnusedMembers only has to compare names.
    std::set<std::string> usedMembers;
};

// Lowercases byte by byte through unsigned char, so bytes above 127 reach tolower as non-negative
// values; used to recognise descriptors whatever their letter case.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string SlashSeparators(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Reads a descriptor the way the launcher finds it: by its whole name, letter case ignored.
std::optional<std::string> ReadDescriptor(zip_t* archive, const char* name,
                                          std::vector<std::string>& problems) {
    // ZIP_FL_NOCASE also finds a member stored as "ArcInfo.JSON"; a negative index means no member
    // has the name.
    const zip_int64_t index = zip_name_locate(archive, name, ZIP_FL_NOCASE);
    if (index < 0) {
        problems.push_back(std::string("the package has no ") + name);
        return std::nullopt;
    }
    zip_stat_t stat;
    // The size is checked before the buffer below is allocated, so a member recording a huge size
    // never gets a buffer of that size.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        stat.size > kDescriptorLimit) {
        problems.push_back(std::string(name) + " is larger than 16 MiB");
        return std::nullopt;
    }
    ZipFileHandle file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    // The buffer holds exactly the recorded size, and a short read counts as unreadable, so a
    // partly read descriptor is never parsed.
    std::string text(static_cast<std::size_t>(stat.size), '\0');
    if (!file ||
        zip_fread(file.get(), text.data(), text.size()) != static_cast<zip_int64_t>(text.size())) {
        problems.push_back(std::string(name) + " cannot be read: " + zip_strerror(archive));
        return std::nullopt;
    }
    return text;
}

// A descriptor read and parsed; nothing when it is missing, unreadable or does not parse.
std::optional<JsonValue> ParseDescriptor(zip_t* archive, const char* name,
                                         std::vector<std::string>& problems) {
    const auto text = ReadDescriptor(archive, name, problems);
    if (!text) {
        return std::nullopt;
    }
    std::string error;
    JsonValue document = JsonValue::Parse(*text, &error);
    // A null result is taken as a parse failure, and error holds the parser's reason.
    if (document.IsNull()) {
        problems.push_back(std::string(name) + " does not parse: " + error);
        return std::nullopt;
    }
    return document;
}

// SHA-256 of one member, streamed; libzip checks the member's CRC when it reaches the end.
std::optional<std::string> MemberDigest(zip_t* archive, zip_uint64_t index, std::string& error) {
    ZipFileHandle file(zip_fopen_index(archive, index, 0));
    if (!file) {
        error = zip_strerror(archive);
        return std::nullopt;
    }
    HashContext digest("SHA256", "");
    // Reading in 1 MiB pieces keeps a large member from ever being held in memory whole.
    std::vector<char> buffer(1 << 20);
    zip_int64_t got = 0;
    while ((got = zip_fread(file.get(), buffer.data(), buffer.size())) > 0) {
        digest.Update(buffer.data(), static_cast<std::size_t>(got));
    }
    // zip_fread returns 0 at the end and a negative value on a read error, including a CRC
    // mismatch found at the end, so only a negative last result is a failure.
    if (got < 0) {
        error = zip_file_strerror(file.get());
        return std::nullopt;
    }
    return digest.Finish(true);
}

void CheckMemberContent(zip_t* archive, zip_uint64_t index, const std::string& name,
                        EditionReport& report) {
    std::string error;
    const auto digest = MemberDigest(archive, index, error);
    if (!digest) {
        report.problems.push_back("member " + name + " cannot be read: " + error);
    } else if (*digest != name) {
        report.problems.push_back("member " + name +
                                  " does not match its name: its content "
                                  "has the SHA-256 " +
                                  *digest);
    }
}

// Checks every member named by a SHA-256 digest against its content; returns their names.
std::set<std::string> CheckContentMembers(zip_t* archive, EditionReport& report) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::set<std::string> contentMembers;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // ZIP_FL_ENC_RAW gives the stored name bytes without conversion, so the name compared with
        // the digest is the one in the archive; a null name becomes empty.
        const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        const std::string name = rawName != nullptr ? rawName : "";
        const std::string lower = Lower(name);
        // Descriptors are recognised case-insensitively, like ReadDescriptor's lookup, so they are
        // neither digested nor noted.
        if (lower == "arcinfo.json" || lower == "arcconfig.json") {
            continue;
        }
        // Other names only get a note: they are not counted and not returned, so an arcinfo.json
        // entry naming one is still reported as having no content member.
        if (!IsLowerHexDigest(name, 64)) {
            report.notes.push_back("member " + Quoted(name) +
                                   " is neither a descriptor nor named by a SHA-256 digest");
            continue;
        }
        // Counted before the content check, so an unreadable or mismatching member still counts.
        ++report.members;
        contentMembers.insert(name);
        CheckMemberContent(archive, index, name, report);
    }
    return contentMembers;
}

void CheckDestinations(const JsonValue& entry, const std::string& where, ArcInfoUse& use,
                       EditionReport& report) {
    const auto dst = entry["dst"].Elements();
    // A "dst" with no elements is a problem of its own; the loop below then has nothing to check.
    if (dst.empty()) {
        report.problems.push_back(where + "no destination");
    }
    for (const JsonValue& destination : dst) {
        const std::string path = destination.String();
        // An empty path is caught before the UTF-16 conversion; IsContainedRelativePath decides
        // whether the path stays inside the extraction folder.
        if (path.empty() || !IsContainedRelativePath(ToUtf16(path))) {
            report.problems.push_back(where + "destination " + Quoted(path) +
                                      " is not a path inside the extraction folder");
        } else if (!use.destinations.insert(SlashSeparators(path)).second) {
            report.problems.push_back(where + "destination " + Quoted(path) + " is written twice");
        }
    }
}

ArcInfoUse CheckArcInfo(zip_t* archive, const std::set<std::string>& contentMembers,
                        EditionReport& report) {
    ArcInfoUse use;
    const auto info = ParseDescriptor(archive, "arcinfo.json", report.problems);
    if (!info) {
        return use;
    }
    // With no array, use stays empty: every content member is then noted as unused, and every
    // start command path is reported as not a file of the package.
    if (!info->IsArray()) {
        report.problems.push_back("arcinfo.json is not a JSON array");
        return use;
    }
    // Entries are numbered from 0 in the messages.
    std::size_t number = 0;
    for (const JsonValue& entry : info->Elements()) {
        const std::string where = "arcinfo.json entry " + std::to_string(number++) + ": ";
        const std::string hash = entry["hash"].String();
        // A missing "hash" gives an empty string, which is reported like any other name without a
        // content member.
        if (contentMembers.count(hash) == 0) {
            report.problems.push_back(where + "no content member named " + Quoted(hash));
        }
        // Recorded even when no content member has the name, so the unused-member notes depend
        // only on what arcinfo.json names.
        use.usedMembers.insert(hash);
        CheckDestinations(entry, where, use, report);
    }
    return use;
}

void NoteUnusedMembers(const std::set<std::string>& contentMembers, const ArcInfoUse& use,
                       EditionReport& report) {
    for (const std::string& member : contentMembers) {
        if (use.usedMembers.count(member) == 0) {
            report.notes.push_back("member " + member + " is not used by arcinfo.json");
        }
    }
}

// A start command must start a file of the package, for a language and bitness a launcher picks.
void CheckStartCommand(const JsonValue& command, const std::string& where,
                       const std::set<std::string>& destinations, EditionReport& report) {
    const std::string path = command["command"].String();
    if (path.empty()) {
        report.notes.push_back(where + "no command (the entry is passed over)");
    } else if (destinations.count(SlashSeparators(path)) == 0) {
        report.problems.push_back(where + Quoted(path) + " is not a file of the package");
    }
    const std::string language = command["language"].String();
    const std::string bitness = command["bitness"].String();
    // A missing language or bitness gives an empty string, which is not "*", so it is noted as
    // well.
    if (language != "*" && language != "de" && language != "en") {
        report.notes.push_back(where + "language " + Quoted(language) + " is never chosen");
    }
    if (bitness != "*" && bitness != "x64" && bitness != "x86") {
        report.notes.push_back(where + "bitness " + Quoted(bitness) + " is never chosen");
    }
}

void CheckArcConfig(zip_t* archive, const std::set<std::string>& destinations,
                    EditionReport& report) {
    const auto config = ParseDescriptor(archive, "arcconfig.json", report.problems);
    if (!config) {
        return;
    }
    if (!config->IsObject()) {
        report.problems.push_back("arcconfig.json is not a JSON object");
        return;
    }
    const JsonValue commands = (*config)["startCommands"];
    // A missing "startCommands" is only a note, while an arcconfig.json that is missing or not an
    // object is a problem.
    if (!commands.IsArray()) {
        report.notes.push_back(
            "arcconfig.json has no \"startCommands\" list: the launcher "
            "opens the extraction folder instead of a setup");
        return;
    }
    std::size_t number = 0;
    for (const JsonValue& command : commands.Elements()) {
        const std::string where = "arcconfig.json start command " + std::to_string(number++) + ": ";
        CheckStartCommand(command, where, destinations, report);
    }
}

}  // namespace

void CheckPackage(const std::filesystem::path& file, EditionReport& report) {
    std::string reason;
    // ZIP_CHECKCONS has libzip check the archive's consistency when it opens, so a damaged archive
    // fails here with the reason libzip gives.
    ZipHandle archive = OpenZip(file.string(), ZIP_RDONLY | ZIP_CHECKCONS, reason);
    if (!archive) {
        report.problems.push_back("the package does not open as a zip archive: " + reason);
        return;
    }
    // The order matters: the content set feeds the arcinfo.json check, whose destinations feed the
    // arcconfig.json check.
    const std::set<std::string> contentMembers = CheckContentMembers(archive.get(), report);
    const ArcInfoUse use = CheckArcInfo(archive.get(), contentMembers, report);
    NoteUnusedMembers(contentMembers, use, report);
    CheckArcConfig(archive.get(), use.destinations, report);
}
