#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "core/unique_fd.h"

std::u16string LogFilePath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    if (folder.back() != '/') {
        folder += '/';
    }
    return ToUtf16(folder + "CAD-Setup.log");
}

void AppendLogLine(const std::u16string& path, const std::string& record, bool checkSize) {
    std::string file = ToUtf8(path);
    struct stat info {};
    if (checkSize && ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == ::geteuid() && static_cast<std::uint64_t>(info.st_size) > kLogSizeLimit) {
        ::unlink(file.c_str());
    }
    // The log lives in a folder that every user may write to: it is created readable by its owner
    // alone, and whatever else stands at its name (a link, a FIFO, a device, a second name of
    // another file, another user's file, which its owner could read or spoil) is not written to.
    // O_NONBLOCK keeps a FIFO there from holding up the open.
    UniqueFd fd(::open(file.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_nlink != 1 || info.st_uid != ::geteuid()) {
        return;
    }
    // One write per record, so records of other processes never interleave inside a line.
    std::string line = record + "\r\n";
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(fd.Get(), data, left);
        if (written <= 0) {
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}
