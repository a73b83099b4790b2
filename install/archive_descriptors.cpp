/*
 * Reads the package's two JSON descriptors from the open archive into memory and turns them into
 * lists. ReadArchiveMember does the reading for both, and a missing descriptor becomes empty text,
 * so the parsers yield empty lists. The Parse functions work on text alone. ChooseStartCommand
 * searches the parsed commands in a fixed order of ever narrower matches.
 */
#include "install/archive_descriptors.h"

#include <cstring>
#include <memory>

#include "core/json_reader.h"
#include "core/machine_bitness.h"
#include "core/text_conversion.h"
#include "install/archive.h"
#include "ui/language_selection.h"

namespace {

// Closes the member on every return path, including when the reading loop ends early.
struct MemberCloser {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

}  // namespace

std::optional<std::string> ReadArchiveMember(zip_t* archive, const std::string& name) {
    zip_uint64_t index = 0;
    if (!LocateMember(archive, name, index)) {
        return std::nullopt;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    // A size libzip cannot state is refused like an oversized one, so the buffer below is never
    // sized from an unknown value.
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        stat.size > kMaxDescriptorSize) {
        return std::nullopt;
    }
    // A member that cannot be inflated leaves zero bytes, which read as an empty document.
    std::string text(static_cast<std::size_t>(stat.size), '\0');
    if (std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(archive, index, 0));
        member) {
        std::size_t done = 0;
        // zip_fread may return fewer bytes than asked, so reading repeats until the buffer is
        // full; a read that fails or returns nothing leaves the rest of the buffer zero.
        while (done < text.size()) {
            const zip_int64_t got = zip_fread(member.get(), text.data() + done, text.size() - done);
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
    }
    // The text is cut at its first zero byte, so an unread tail or an embedded zero shortens it: a
    // 10-byte member whose sixth byte is zero reads as 5 bytes.
    text.resize(std::strlen(text.c_str()));
    return text;
}

bool IsDescriptorTooLarge(zip_t* archive, const std::string& name) {
    zip_uint64_t index = 0;
    if (!LocateMember(archive, name, index)) {
        return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The same tests as ReadArchiveMember's, so the two agree on which members are too large.
    return zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
           stat.size > kMaxDescriptorSize;
}

std::vector<ArcInfoEntry> ReadArcInfo(zip_t* archive) {
    const std::optional<std::string> text = ReadArchiveMember(archive, "arcinfo.json");
    return ParseArcInfo(text ? *text : std::string());
}

std::vector<ArcInfoEntry> ParseArcInfo(const std::string& bytes) {
    // Viewing the bytes through c_str stops the text at its first zero byte, as a member read from
    // the package is cut.
    const std::vector<JsonValue> elements =
        JsonValue::Parse(std::string_view(bytes.c_str())).Elements();
    std::vector<ArcInfoEntry> entries;
    entries.reserve(elements.size());
    for (const JsonValue& element : elements) {
        ArcInfoEntry entry;
        entry.hash = element["hash"].String();
        for (const JsonValue& destination : element["dst"].Elements()) {
            // Destinations are converted to UTF-16 and kept in their listed order.
            entry.destinations.push_back(ToUtf16(destination.String()));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<StartCommand> ReadStartCommands(zip_t* archive) {
    const std::optional<std::string> text = ReadArchiveMember(archive, "arcconfig.json");
    return ParseStartCommands(text ? *text : std::string());
}

std::vector<StartCommand> ParseStartCommands(const std::string& bytes) {
    const std::vector<JsonValue> elements =
        JsonValue::Parse(std::string_view(bytes.c_str()))["startCommands"].Elements();
    std::vector<StartCommand> commands;
    commands.reserve(elements.size());
    for (const JsonValue& element : elements) {
        commands.push_back(StartCommand{element["language"].String(), element["bitness"].String(),
                                        element["command"].String()});
    }
    return commands;
}

StartCommand FindStartCommand(const std::vector<StartCommand>& commands,
                              const std::string& language, const std::string& bitness) {
    // The first match wins, so a later entry with the same language and bitness is never chosen.
    for (const StartCommand& command : commands) {
        if (command.bitness == bitness && command.language == language) {
            return command;
        }
    }
    return StartCommand{};
}

std::string MachineBitness() {
    return IsRunningOnWow64() ? "x64" : "x86";
}

StartCommand ChooseStartCommand(const std::vector<StartCommand>& commands) {
    return ChooseStartCommand(commands, MachineBitness());
}

StartCommand ChooseStartCommand(const std::vector<StartCommand>& commands,
                                const std::string& machineBitness) {
    // A found entry whose command is empty does not end the search.
    StartCommand chosen = FindStartCommand(commands, "*", "*");
    if (!chosen.command.empty()) {
        return chosen;
    }
    chosen = FindStartCommand(commands, "*", machineBitness);
    if (!chosen.command.empty()) {
        return chosen;
    }
    // Any answer other than German picks the "en" commands.
    const std::string language = SelectLanguage() == LanguageSelectionDlg::kGerman ? "de" : "en";
    return FindStartCommand(commands, language, machineBitness);
}
