/*
 * Copies the launcher into a private folder, runs it through sh with a rebuilt environment and
 * piped answers, and gathers its exit code, output, log and peak memory. Launch builds a single
 * env command line: the defaults merged with the caller's overrides, the removals, the
 * assignments, and then the launcher under timeout.
 */
#include "support/launcher_process.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {
// Wraps text in single quotes for sh; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}
}  // namespace

LauncherSandbox::LauncherSandbox(const std::string& product, const std::filesystem::path& binary) {
    std::filesystem::create_directories(mDir.path() / "bin");
    std::filesystem::create_directories(mDir.path() / "tmp");
    std::filesystem::create_directories(home());
    mLauncher = mDir.path() / "bin" / (product + ".run");
    std::filesystem::copy_file(binary, mLauncher);
}

LaunchResult LauncherSandbox::Launch(const std::string& answers, const Environment& environment) {
    auto io = mDir.path() / "io";
    std::filesystem::create_directories(io);
    WriteFileBytes(io / "in", answers);
    Environment env = {
        {"HOME", home().string()},          {"TMPDIR", (mDir.path() / "tmp").string()},
        {"XDG_DOWNLOAD_DIR", std::nullopt}, {"LC_ALL", std::nullopt},
        {"LC_MESSAGES", std::nullopt},      {"LANG", "C.UTF-8"},
        {"XDG_STATE_HOME", std::nullopt}};
    // The caller's entries replace the defaults by name, so a nullopt turns a default assignment
    // into a removal.
    for (const auto& [name, value] : environment) {
        env[name] = value;
    }
    std::string command = "cd " + Quoted(mDir.path().string()) + " && env";
    // env takes its removals before its assignments.
    for (const auto& [name, value] : env) {
        if (!value) command += " -u " + Quoted(name);
    }
    for (const auto& [name, value] : env) {
        if (value) command += " " + Quoted(name + "=" + *value);
    }
    // A launch that hangs fails its test instead of the whole run.
    command += " timeout 600 " + Quoted(mLauncher.string()) + " <" + Quoted((io / "in").string()) +
               " >" + Quoted((io / "out").string()) + " 2>" + Quoted((io / "err").string());
    // Started and waited for here rather than through system(): the wait returns the resources
    // of the shell and of everything it waited for, the launcher among them.
    LaunchResult result;
    std::string shell = "sh";
    std::string option = "-c";
    char* const arguments[] = {shell.data(), option.data(), command.data(), nullptr};
    pid_t child = 0;
    int status = -1;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, arguments, environ) == 0) {
        rusage usage{};
        // Retries the wait only when a signal interrupted it.
        while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        // On Linux ru_maxrss is already in KiB.
        result.peakMemoryKiB = static_cast<std::uint64_t>(usage.ru_maxrss);
    }
    // A launch killed by a signal, or one that never started, reports -1; otherwise the exit
    // status of the command line passes through sh.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFileBytes(io / "out");
    result.err = ReadFileBytes(io / "err");
    // The launcher writes its log into the sandbox's TMPDIR; a missing log reads as empty.
    result.log = ReadFileBytes(mDir.path() / "tmp" / "CAD-Setup.log");
    return result;
}
