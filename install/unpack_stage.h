#pragma once
// Unpacking an "arc" package while it downloads. The zip's central directory lies at its end: the
// stage fetches that end first, when the download starts and before it opens its connections
// (range requests on a thread of its own while the launch's windows keep answering, held in memory
// only, so the file on disk stays a prefix of verified blocks),
// opens the package through a libzip source over "verified prefix of
// the file + end in memory", and inflates every content member (named by the SHA-256 of its
// content) into a hidden staging folder as soon as all of its bytes are verified, keeping it only
// when its digest matches its name. A read beyond the verified prefix waits until the download
// has written more, or fails once the download ended.
//
// When the index names a member map for the package, the stage fetches it right after the end,
// over the same connection (bounded by kMaxMemberMapSize, its SHA-256 checked against the index's
// "maphash"), and before it stages anything checks every central directory entry against it: the
// same count and, entry by entry, the same name, compressed size, method, CRC-32 and size (the
// local header's offset, which libzip does not report, is left to the members' digests). A
// difference gives the stage up, so the sizes it trusts are vouched for by the signed index, not
// by the store alone. A map that cannot be had (not fetched, too large, another digest, does not
// parse) gives the stage up too, with a log line: when the index names a map, the stage stages only
// by that map, fetched and verified. Without a map named, it stages by the central directory.
//
// Nothing of it is used until the install concludes it: the package's SHA-256 matched, the file
// is the one the stage read, and the end held in memory equals the verified file's bytes there.
// Otherwise (or when the package is one the stage cannot follow) the install unpacks the package
// after the download, as without the stage, and the staging folder is removed.
//
// One thread beside the download's (with a MemberWriter thread of its own while it inflates); in
// memory at most the package's end (TailBound), its member map until it was checked, and the
// writer's few pieces. On disk, before the package's SHA-256 is checked, at most each member's
// size as the central directory declares it: a member that inflates beyond it is cut off and the
// stage given up.
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "catalogue/release_index.h"
#include "core/answering_thread.h"
#include "core/file_system.h"
#include "download/package_watcher.h"
#include "install/member_map.h"
#include "install/staging_tree.h"

// The most bytes of a package's central directory and end records that the stage holds in memory
// (besides the last 64 KiB, where the end records are looked for): 16 MiB, 4 MiB in a 32-bit
// process. A package with a larger one is unpacked after the download.
std::uint64_t TailBound();
// Replaces the bound (tests); 0 restores the platform's.
void SetTailBound(std::uint64_t bytes);

class UnpackStage final : public PackageWatcher {
  public:
    explicit UnpackStage(const SetupSelection& selection);
    // Stops the thread (a waiting read fails) and removes the staging folder.
    ~UnpackStage() override;
    UnpackStage(const UnpackStage&) = delete;
    UnpackStage& operator=(const UnpackStage&) = delete;

    // Fetches the package's end and its member map (pumping messages meanwhile) and starts the
    // stage's thread. Lets an exception from the pumped messages (the user's cancel) pass, with
    // nothing staged. The download calls it before the launch's own connection joins its pool
    // (DownloadVerifiedBlocks does), so the end and the map travel over that connection while the
    // first blocks may travel over the pool's other one: a store that allows a client two
    // connections never sees a third.
    void Started(std::uint64_t keptBytes) override;
    void Verified(std::uint64_t bytes) override;
    void Ended() override;

    // The download started the stage (not when the file was already complete).
    bool Active() const { return mRunner != nullptr; }
    // After the download: waits for the stage's thread, then decides whether its members may be
    // used. False with the reason (for the log) when not; the staging folder is then gone.
    bool Conclude(const ReadOnlyFile& package, std::string& why);
    // The staging folder (install/staging_tree.h) whose members it checked and keeps.
    StagingTree& Tree() { return mTree; }

    // The libzip source's reads (called on the stage's thread by libzip).
    zip_int64_t ReadPackage(std::uint64_t offset, void* out, std::uint64_t length);
    std::uint64_t PackageSize() const { return mSelection.filesize; }

  private:
    void Run();
    std::string Unpack();
    // The package's end, then its member map when the index names one, fetched on a thread of its
    // own while the calling (launch's) thread pumps its messages; an exception from them (the
    // user's cancel) gives the fetch up and passes. Logs why a named map is not used.
    std::string FetchTailAnswering();
    std::string FetchTail(const std::atomic<bool>& cancel);
    std::string PlanAndStage(zip_t* archive);
    bool Interrupted();
    bool TailMatches(const ReadOnlyFile& package) const;

    const SetupSelection mSelection;
    StagingTree mTree;

    std::unique_ptr<ReadOnlyFile> mFile;  // the release file, read-only (Started)
    std::string mTail;                    // the package's bytes from mTailStart to its end
    std::uint64_t mTailStart = 0;
    std::string mTailFailure;  // why the end could not be used, empty when it can
    // The member map the index vouches for (FetchMap), until the stage's thread checked the central
    // directory against it.
    std::optional<MemberMap> mMap;

    mutable std::mutex mMutex;
    std::condition_variable mWake;  // more verified bytes, the download's end, or stop
    std::uint64_t mVerified = 0;
    bool mEnded = false;
    bool mStopping = false;
    std::string mWhy;  // why the stage could not follow the package

    std::unique_ptr<AnsweringThread> mRunner;    // the stage's thread
    const std::atomic<bool>* mCancel = nullptr;  // its cancel flag (set and read on that thread)
};
