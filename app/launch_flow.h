#pragma once
// The order of one launch: index, version dialog, version check, "begin", download, "success",
// installation or mount. The two events are sent beside the download and the installation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/release_index.h"
#include "core/launcher_version.h"
#include "core/product_identity.h"

class BuiltUpdate;
class UnpackStage;
class UsageReporter;

// An "arc" release as its download delivered it, and so how its extraction folder is built: from
// a package unpacked while it downloaded (stage), from an update's staging folder (update; no
// package was downloaded), or from the package after its download (neither).
struct ArchiveDelivery {
    SetupSelection selection;
    std::shared_ptr<UnpackStage> stage;
    std::shared_ptr<BuiltUpdate> update;
};

// The stations of a launch. The defaults are the real operations; tests replace single stations.

class LaunchStations {
  public:
    virtual ~LaunchStations() = default;
    // The release index; with trusted keys only one that a key verifies (else it throws
    // DownloadException, see FetchTrustedIndex).
    virtual ProductCatalog FetchIndex(const std::u16string& product, std::string& error);
    // The public keys trusted to sign release indexes: the build's list.
    virtual std::vector<std::string> IndexKeys();
    virtual SetupSelection SelectRelease(const ProductCatalog& catalog, const std::string& product);
    // Within RunLauncher: queues the event on the launch's usage reporter, which sends it beside
    // the launch; the table endpoint and credentials are taken now. Outside one: sends it at once.
    virtual void SendUsageEvent(const std::u16string& product, const std::string& version,
                                const std::string& action, const std::string& duration,
                                std::uint32_t launcherVersion);
    // Which way an "arc" release comes is decided here (see the definition).
    virtual ArchiveDelivery DownloadArchive(SetupSelection selection);
    virtual SetupSelection DownloadImage(SetupSelection selection);
    virtual void InstallArchive(ArchiveDelivery delivery);
    virtual void MountIsoAndOpen(SetupSelection selection);

    // For the length of one launch, the default SendUsageEvent queues on the given reporter.
    class UsageScope {
      public:
        UsageScope(LaunchStations& stations, UsageReporter& reporter);
        ~UsageScope();
        UsageScope(const UsageScope&) = delete;
        UsageScope& operator=(const UsageScope&) = delete;

      private:
        LaunchStations& mStations;
        UsageReporter* mPrevious;
    };

  private:
    UsageReporter* mUsage = nullptr;
};

// Throws DownloadException naming the product and the value when a release key or file name from
// the index could reach outside its folder (empty, "." or "..", or holding "/", "\", ":" or NUL).
void RefuseUnsafeSelection(const SetupSelection& selection, const std::string& product);

// Fetches the index with the given trusted keys (none: unsigned, as the store serves it). Throws
// DownloadException saying so when the keys are not empty and none verifies the index; that
// happens before anything is shown, downloaded or reported.
ProductCatalog FetchTrustedIndex(const std::u16string& product, std::string& error,
                                 const std::vector<std::string>& trustedKeys);

// One launch. Its usage events go out on a thread of their own while it goes on; before it
// returns or throws, it waits for those still in flight.
void RunLauncher(const std::u16string& product, LaunchStations& stations);
// The index, the version dialog, the checks of the selection and the "begin" event.
SetupSelection ChooseSetup(const std::u16string& product, LaunchStations& stations);

// The entry's handler around one launch: a cancel ends silently, any other failure (also one not
// derived from std::exception) ends in the message box. Always returns 0. The product is
// determined inside the handler.
int RunLaunchAndReport(LaunchStations& stations,
                       std::u16string (*determineProduct)() = DetermineProduct);
