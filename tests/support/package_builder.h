#pragma once
// Builds small "arc" packages (zip files) for tests: members by name, content members named by
// their SHA-256, and the two descriptors.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_digests.h"

class PackageBuilder {
  public:
    // A member with the given stored name ("dir/" adds a folder entry).
    PackageBuilder& Add(std::string name, std::string content);
    // A content member stored under the SHA-256 of its content; returns that name.
    std::string AddContent(const std::string& content);
    PackageBuilder& ArcInfo(std::string json) { return Add("arcinfo.json", std::move(json)); }
    PackageBuilder& ArcConfig(std::string json) { return Add("arcconfig.json", std::move(json)); }
    // Members are stored uncompressed instead of deflated.
    PackageBuilder& Stored() {
        mStored = true;
        return *this;
    }

    // The end records as a package over 4 GiB has them: a ZIP64 end record and its locator, with
    // the classic end record's counts, size and offset saturated.
    PackageBuilder& Zip64End() {
        mZip64End = true;
        return *this;
    }

    // The member's central directory entry (and, below 4 GiB, its local header) claims `size`
    // inflated bytes instead of its true count; a claim of 4 GiB or more goes into a ZIP64 extra
    // field of the directory entry.
    PackageBuilder& ClaimSize(std::string name, std::uint64_t size) {
        mClaims.emplace_back(std::move(name), size);
        return *this;
    }

    // Members described as in a package over 4 GiB: every local header carries its sizes, and
    // every central directory entry its sizes and local header offset, in a ZIP64 extra field
    // (after the extra fields libzip wrote), the classic fields saturated.
    PackageBuilder& Zip64Members() {
        mZip64Members = true;
        return *this;
    }

    // Writes the package; a failure of libzip fails the calling test.
    void Write(const std::filesystem::path& path) const;

  private:
    std::vector<std::pair<std::string, std::string>> mMembers;
    std::vector<std::pair<std::string, std::uint64_t>> mClaims;
    bool mStored = false;
    bool mZip64End = false;
    bool mZip64Members = false;
};
