/*
 * Implements the shared test helpers: a uniquely named temporary folder removed with its contents,
 * scoped environment variables and immutable flags whose destructors restore what was there,
 * whole-file byte reads and writes, and generators of prose, noise and edited copies. The noise
 * and edit generators use the same linear congruential step, so a given seed always gives the same
 * bytes.
 */
#include "support/test_environment.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <utility>

#include "core/text_conversion.h"

TempDir::TempDir() {
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        // Tries another random number until create_directory makes a new folder; it returns false
        // when the name already exists.
        mPath = base / ("setup-launcher-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(mPath)) {
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code error;
    // Folders made read-only by a test must not keep their contents alive.
    for (auto it = std::filesystem::recursive_directory_iterator(mPath, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, error);
    }
    std::filesystem::remove_all(mPath, error);
}

std::u16string TempDir::folder() const {
    // The trailing '/' marks the path as a folder.
    return ToUtf16(mPath.string() + "/");
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : mName(name) {
    // Remembers whether the variable existed, so that the destructor unsets it instead of setting
    // it to an empty value.
    if (const char* old = std::getenv(name)) {
        mOld = old;
    }
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (mOld) {
        ::setenv(mName.c_str(), mOld->c_str(), 1);
    } else {
        ::unsetenv(mName.c_str());
    }
}

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as empty.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ProseBytes(std::size_t length, const std::string& word) {
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i) {
        text += word + " " + std::to_string(i) + " of the setup's data\n";
    }
    text.resize(length);
    return text;
}

std::string NoiseBytes(std::size_t size, std::uint32_t seed) {
    std::string data(size, '\0');
    for (char& c : data) {
        // Only the top byte of each new state is used.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return data;
}

std::string EditedBytes(const std::string& base, std::uint32_t seed) {
    constexpr std::size_t kPage = 4096;
    std::string edited = base;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // Drops the low 8 bits of each state.
        return seed >> 8;
    };
    // Only whole 4 KiB pages are considered, each replaced when a draw falls on a multiple of 50;
    // a trailing partial page is never replaced.
    for (std::size_t page = 0; page + kPage <= edited.size(); page += kPage) {
        if (next() % 50 == 0) {
            edited.replace(page, kPage, NoiseBytes(kPage, next()));
        }
    }
    for (int run = 0; run < 16 && !edited.empty(); ++run) {
        // 16 insertions of 8 to 63 noise bytes, at positions drawn from the current size, so a
        // later run can land inside an earlier one; an empty base stays empty.
        edited.insert(next() % edited.size(), NoiseBytes(8 + next() % 56, next()));
    }
    return edited;
}

bool GiveToAnotherUser(const std::filesystem::path& path) {
    constexpr uid_t kOther = 65534;
    // Changing ownership needs root, so any other user gets false without the file being touched.
    if (::geteuid() != 0) return false;
    // lchown changes a link itself rather than its target, and symlink_status keeps a link to a
    // folder from being walked.
    if (::lchown(path.c_str(), kOther, kOther) != 0) return false;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            if (::lchown(entry.path().c_str(), kOther, kOther) != 0) return false;
        }
    }
    return true;
}

namespace {
// Sets or clears the immutable flag; false when it cannot be changed.
bool SetImmutable(const std::filesystem::path& path, bool on) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; folders open read-only as well, which the
    // flag ioctls accept.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}
}  // namespace

ScopedImmutable::ScopedImmutable(std::filesystem::path path)
    : mPath(std::move(path)), mMade(SetImmutable(mPath, true)) {}

ScopedImmutable::~ScopedImmutable() {
    if (mMade) SetImmutable(mPath, false);
}
