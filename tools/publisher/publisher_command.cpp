/*
 * Small helpers that the setup-publisher verbs share: an environment variable read as text, the
 * download endpoint picked from command-line text, and notes printed to standard output while
 * warnings go to standard error.
 */
#include "tools/publisher/publisher_command.h"

#include <cstdlib>
#include <iostream>

#include "core/safe_text.h"
#include "tools/publisher/publisher_error.h"

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable reads as empty text, so a caller cannot tell it apart from one set to
    // nothing.
    return value != nullptr ? value : "";
}

Endpoint ChooseEndpoint(const std::string& text) {
    if (text.empty()) {
        return ConfiguredDownloadEndpoint();
    }
    const auto endpoint = ParseEndpoint(text);
    if (!endpoint) {
        throw PublisherError("endpoint must look like https://host[:port], not " + SafeText(text));
    }
    return *endpoint;
}

void PrintNotes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) {
        std::cout << "note: " << note << "\n";
    }
}

void PrintWarnings(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) {
        std::cerr << "setup-publisher: warning: " << warning << "\n";
    }
}
