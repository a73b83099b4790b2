#include "app/launch_flow.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "catalogue/index_retrieval.h"
#include "catalogue/release_selection.h"
#include "catalogue/trusted_index_keys.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/file_system.h"
#include "core/product_identity.h"
#include "core/safe_text.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "download/archive_download.h"
#include "download/image_download.h"
#include "install/archive_extraction.h"
#include "install/iso_mount.h"
#include "install/release_update.h"
#include "install/unpack_stage.h"
#include "ui/dialog_views.h"
#include "ui/version_selection.h"
#include "usage/usage_events.h"
#include "usage/usage_reporter.h"

ProductCatalog LaunchStations::FetchIndex(const std::u16string& product, std::string& error) {
    return FetchTrustedIndex(product, error, IndexKeys());
}

std::vector<std::string> LaunchStations::IndexKeys() {
    return TrustedIndexKeys();
}

SetupSelection LaunchStations::SelectRelease(const ProductCatalog& catalog,
                                             const std::string& product) {
    return ::SelectRelease(catalog, product);
}

void LaunchStations::SendUsageEvent(const std::u16string& product, const std::string& version,
                                    const std::string& action, const std::string& duration,
                                    std::uint32_t launcherVersion) {
    UsageEvent event{product, version, action, duration, launcherVersion};
    if (mUsage == nullptr) {
        ::SendUsageEvent(event, ConfiguredTableCredentials(), ConfiguredTableEndpoint());
        return;
    }
    mUsage->Queue(std::move(event), ConfiguredTableCredentials(), ConfiguredTableEndpoint());
}

LaunchStations::UsageScope::UsageScope(LaunchStations& stations, UsageReporter& reporter)
    : mStations(stations), mPrevious(stations.mUsage) {
    stations.mUsage = &reporter;
}

LaunchStations::UsageScope::~UsageScope() {
    mStations.mUsage = mPrevious;
}

ArchiveDelivery LaunchStations::DownloadArchive(SetupSelection selection) {
    // The ways an "arc" release comes, first that applies:
    // 1. An update, when older releases of the product are unpacked in the destination: only the
    //    members none of them holds are fetched (install/release_update.h). It declines (saying
    //    why in the log) when the index names no member map, the package is already downloaded,
    //    or fetching the rest would cost nearly as much as the whole package, and whenever
    //    something does not check out.
    // 2. The whole package, unpacked while it downloads (install/unpack_stage.h); the install
    //    decides whether what the stage unpacked can be used, else unpacks the package after it.
    // Anything other than "arc" is downloaded as it is.
    if (selection.filetype != "arc") {
        return {::DownloadArchive(std::move(selection)), nullptr, nullptr};
    }
    if (std::shared_ptr<BuiltUpdate> update = UpdateRelease(selection)) {
        return {std::move(selection), nullptr, std::move(update)};
    }
    // On failure the stage goes (stopped, its staging folder removed) before the message.
    auto stage = std::make_shared<UnpackStage>(selection);
    SetupSelection downloaded = ::DownloadArchive(std::move(selection), stage.get());
    return {std::move(downloaded), std::move(stage), nullptr};
}

SetupSelection LaunchStations::DownloadImage(SetupSelection selection) {
    return ::DownloadImage(std::move(selection));
}

void LaunchStations::InstallArchive(ArchiveDelivery delivery) {
    if (delivery.update) {
        delivery.update->Install(delivery.selection);
        return;
    }
    ::InstallArchive(std::move(delivery.selection), delivery.stage.get());
}

void LaunchStations::MountIsoAndOpen(SetupSelection selection) {
    ::MountIsoAndOpen(std::move(selection));
}

void RefuseUnsafeSelection(const SetupSelection& selection, const std::string& product) {
    if (!IsPlainFileName(selection.version)) {
        THROW_DOWNLOAD(product + ": refusing the release key \"" + selection.version +
                       "\" from the release index: it is no plain folder name");
    }
    if (!IsPlainFileName(selection.filename)) {
        THROW_DOWNLOAD(product + ": refusing the file name \"" + selection.filename +
                       "\" from the release index: it is no plain file name");
    }
}

namespace {

// A date and time in UTC as "2026-03-05 14:07:09 UTC", so that no locale or time zone of the
// machine enters it.
std::string UtcDateText(std::int64_t secondsSince1970) {
    using namespace std::chrono;
    const sys_seconds time{seconds{secondsSince1970}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long long>(clock.hours().count()),
                  static_cast<long long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return text;
}

}  // namespace

ProductCatalog FetchTrustedIndex(const std::u16string& product, std::string& error,
                                 const std::vector<std::string>& trustedKeys) {
    if (trustedKeys.empty()) {
        // A build without keys (a test or demo build) says so at every launch.
        LOG_RECORD(ToUtf8(product) +
                   ": this launcher carries no trusted index key: the release index is used "
                   "without checking a signature");
    }
    SignatureOutcome outcome;
    ProductCatalog catalog =
        FetchReleaseIndex(product, error, trustedKeys, outcome, std::time(nullptr));
    const std::string productUtf8 = ToUtf8(product);
    const IndexStatement& statement = outcome.statement;
    switch (outcome.check) {
        case IndexSignatureCheck::NotRequired:
            break;
        case IndexSignatureCheck::Verified:
            LOG_RECORD(productUtf8 + ": release index verified with trusted key " +
                       std::to_string(outcome.key + 1) + " of " +
                       std::to_string(trustedKeys.size()));
            LOG_RECORD(productUtf8 + ": release index publication " +
                       std::to_string(statement.sequence) +
                       " accepted (highest before: " + std::to_string(outcome.accepted) + ")");
            break;
        case IndexSignatureCheck::Missing:
            THROW_DOWNLOAD("The release index of " + productUtf8 +
                           " is not signed by its publisher: index.sig is missing");
        case IndexSignatureCheck::Unavailable:
            // The store could not be asked: a download failure like that of the index itself.
            THROW_DOWNLOAD(productUtf8 + " is not available for download");
        case IndexSignatureCheck::Malformed:
            THROW_DOWNLOAD("The release index of " + productUtf8 +
                           " is not signed by its publisher: index.sig holds no signature");
        case IndexSignatureCheck::Mismatch:
            THROW_DOWNLOAD("The signature of the release index of " + productUtf8 +
                           " does not match: the index was not signed by its publisher or was "
                           "changed since");
        case IndexSignatureCheck::OtherProduct:
            THROW_DOWNLOAD("The release index served for " + productUtf8 +
                           " was signed for another product: \"" + AsciiText(statement.product) +
                           "\"");
        case IndexSignatureCheck::Changed:
            THROW_DOWNLOAD("The release index of " + productUtf8 +
                           " was changed after it was signed: its SHA-256 is not the signed one");
        case IndexSignatureCheck::Expired:
            THROW_DOWNLOAD("The release index of " + productUtf8 + " expired on " +
                           UtcDateText(*statement.expires) +
                           ": its publisher no longer vouches for it");
        case IndexSignatureCheck::Replayed:
            THROW_DOWNLOAD("The release index of " + productUtf8 +
                           " was replayed: its publication " + std::to_string(statement.sequence) +
                           " is older than publication " + std::to_string(outcome.accepted) +
                           ", which this launcher has already used");
    }
    return catalog;
}

SetupSelection ChooseSetup(const std::u16string& product, LaunchStations& stations) {
    std::string productUtf8 = ToUtf8(product);
    if (productUtf8.empty()) {
        THROW_DOWNLOAD("strProduct is empty");
    }
    std::string error;
    ProductCatalog catalog = stations.FetchIndex(product, error);
    if (catalog.IsNull()) {
        THROW_DOWNLOAD(productUtf8 + " is not available for download");
    }
    SetupSelection selection = stations.SelectRelease(catalog, productUtf8);
    RefuseUnsafeSelection(selection, productUtf8);
    if (selection.required_setup > LauncherVersion) {
        THROW_DOWNLOAD(productUtf8 + " requires a newer downloader");
    }
    stations.SendUsageEvent(product, selection.version, "begin", "0", LauncherVersion);
    return selection;
}

void RunLauncher(const std::u16string& product, LaunchStations& stations) {
    DownloadHost = ConfiguredDownloadEndpoint();
    // A refused table override ends the launch here, before any request is sent.
    ConfiguredTableEndpoint();
    // Declared before the scope, so that it outlives it: on every way out, the reporter waits for
    // the events still in flight (each bounded by its POST's attempts and time limits).
    UsageReporter usage;
    const LaunchStations::UsageScope usageScope(stations, usage);
    const std::uint64_t start = TickCount64();
    // An image is downloaded and mounted; an "arc" release delivered and installed; any other
    // file only downloaded.
    ArchiveDelivery delivery;
    {
        ScopeTimer timer(u"downloadSetup");
        SetupSelection selection = ChooseSetup(product, stations);
        if (selection.filetype == "iso") {
            delivery.selection = stations.DownloadImage(std::move(selection));
        } else {
            delivery = stations.DownloadArchive(std::move(selection));
        }
    }
    const SetupSelection& selection = delivery.selection;
    const std::uint64_t duration = (TickCount64() - start) / 1000;
    stations.SendUsageEvent(product, selection.version, "success", std::to_string(duration),
                            LauncherVersion);
    if (selection.filetype == "arc") {
        stations.InstallArchive(std::move(delivery));
    } else if (selection.filetype == "iso") {
        stations.MountIsoAndOpen(std::move(delivery.selection));
    }
}

int RunLaunchAndReport(LaunchStations& stations, std::u16string (*determineProduct)()) {
    try {
        RunLauncher(determineProduct(), stations);
    } catch (const AbortException&) {
        // The user cancelled: nothing more to say.
    } catch (const std::exception& e) {
        Views().ShowMessage(e.what());
    } catch (...) {
        Views().ShowMessage("The setup launcher stopped after an unexpected error.");
    }
    return 0;
}
