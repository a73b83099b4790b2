#pragma once
// Small helpers shared by tests: a temporary folder removed at the end, an environment variable
// set for one scope, whole-file reads and writes, and bytes that do not compress.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }
    // The folder as a UTF-16 path with a trailing separator (the form of a destination).
    std::u16string folder() const;

  private:
    std::filesystem::path mPath;
};

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string mName;
    std::optional<std::string> mOld;
};

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

// Bytes that do not compress (a linear congruential sequence from seed), so that a package of
// them spans as many blocks as it has bytes; the same seed gives the same bytes.
std::string NoiseBytes(std::size_t size, std::uint32_t seed = 7);
// Text of the given length that deflates well but is not all one byte: numbered lines that begin
// with word.
std::string ProseBytes(std::size_t length, const std::string& word = "line");
// A file edited in place as a rebuild edits one: about one in fifty of its 4 KiB pages rewritten
// and a few short runs inserted (seed chooses where); the rest is base's bytes.
std::string EditedBytes(const std::string& base, std::uint32_t seed = 5);

// Gives path and everything below it to another user (uid and gid 65534), as if that user had
// planted it; false where this process may not (it is not root).
bool GiveToAnotherUser(const std::filesystem::path& path);

// Makes a file or folder immutable for the object's life: nobody, root included, may remove or
// change it (another user's folder in a shared folder that the launcher cannot remove). Made() is
// false where the flag cannot be set (not root, or a file system without it).
class ScopedImmutable {
  public:
    explicit ScopedImmutable(std::filesystem::path path);
    ~ScopedImmutable();
    ScopedImmutable(const ScopedImmutable&) = delete;
    ScopedImmutable& operator=(const ScopedImmutable&) = delete;
    bool Made() const { return mMade; }

  private:
    std::filesystem::path mPath;
    bool mMade = false;
};
