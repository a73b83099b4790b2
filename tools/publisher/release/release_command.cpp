// release: add or replace a release in a product's index in a staging folder.
#include <iostream>
#include <optional>

#include "tools/publisher/progress_bar.h"
#include "tools/publisher/publisher_command.h"
#include "tools/publisher/publisher_error.h"
#include "tools/publisher/release/release_builder.h"
#include "tools/publisher/signing/index_signing.h"

namespace {

// Collects the command line into a ReleaseRequest plus the signing options, and then runs one
// release through building, printing, re-signing the staged index and listing what the launcher
// offers.
class ReleaseCommand : public PublisherCommand {
  public:
    CLI::App* Add(CLI::App& app) override {
        CLI::App* command = app.add_subcommand(
            "release",
            "Add or replace a release (or one of its language editions) in a product's "
            "index in a staging folder: computes size, SHA-256 and the block digest list");
        // Only the package must exist when the arguments are parsed; the staging folder is handed
        // to AddRelease as given.
        command->add_option("file", mRequest.file, "The package or disc image")
            ->required()
            ->check(CLI::ExistingFile);
        command->add_option("-s,--staging", mRequest.staging, "Staging folder (mirrors the store)")
            ->required();
        command->add_option("-p,--product", mRequest.product, "Product, e.g. tarnwick-x64-sql")
            ->required();
        command->add_option("-r,--release", mRequest.key, "Release key, e.g. 2024.1")->required();
        command->add_option("-t,--text", mRequest.displayText,
                            "Display text in the version list (default: the key)");
        command->add_option("--type", mRequest.filetype, "File type")
            ->check(CLI::IsMember({"arc", "iso"}))
            ->capture_default_str();
        command->add_option("-l,--language", mRequest.language,
                            "Language edition, a locale name such as de-DE");
        // With false, CLI11 counts a unit suffix as a power of 1024, so "4MiB" and "4M" both give
        // 4194304 bytes.
        command->add_option("-b,--block-size", mRequest.blocksize, "Verified block size, e.g. 4MiB")
            ->transform(CLI::AsSizeValue(false))
            ->capture_default_str();
        command
            ->add_option("--required-setup", mRequest.requiredSetup,
                         "Lowest launcher version that may install it")
            ->capture_default_str();
        command->add_option("--container", mRequest.container,
                            "Blob container of the release's files (default: the product)");
        command->add_option("--filename", mRequest.filename,
                            "Object name of the file (default: product-release[-language]"
                            ".zip or .iso)");
        command->add_flag("--current", mRequest.makeCurrent, "Make it the current release");
        // Each use adds one release key to patchFrom; left empty, the request falls back to the
        // newest kDefaultPatchReleases other releases of the index.
        command->add_option("--patch-from", mRequest.patchFrom,
                            "Make patches of changed members against this release's package in "
                            "the staging folder (repeatable; default: the newest three others)");
        command
            ->add_option("--patch-base", mRequest.patchBases,
                         "Make patches against this package file as well (repeatable)")
            ->check(CLI::ExistingFile);
        command->add_flag("--patch-from-store", mRequest.patchFromStore,
                          "Read the packages of earlier releases that are not staged from the "
                          "store (SETUP_LAUNCHER_DOWNLOAD_ENDPOINT or the built-in one)");
        command->add_flag("--no-patches", mRequest.noPatches, "Make no patches");
        command
            ->add_option("--patch-level", mRequest.patchLevel,
                         "zstd level the patches are made with")
            ->check(CLI::Range(1, 19))
            ->capture_default_str();
        // Whether or not a key is given, Run passes the outcome to UpdateStagedSignature, so the
        // staged index.sig never keeps a signature of the index it replaced.
        command
            ->add_option("--signing-key", mSigningKey,
                         "Private key file (keygen): sign the changed index into index.sig "
                         "beside it (without it, a staged index.sig is removed)")
            ->check(CLI::ExistingFile);
        // The range excludes 0, so mExpiresDays stays 0 exactly when --expires was not given, and
        // Run uses that as "no expiry".
        command
            ->add_option("--expires", mExpiresDays,
                         "With --signing-key: launchers refuse the signed index after this many "
                         "days (default: it does not expire)")
            ->check(CLI::Range(1u, 36500u));
        return command;
    }

    // The order matters: option checks and loading the key come before AddRelease writes into the
    // staging folder, and signing comes after it, so the signature covers the index as AddRelease
    // left it.
    int Run() override {
        if (mRequest.displayText.empty()) {
            mRequest.displayText = mRequest.key;
        }
        // The key is read first, so that a bad key file leaves the staging untouched.
        if (mExpiresDays != 0 && mSigningKey.empty()) {
            throw PublisherError("--expires needs --signing-key: only a signed index expires");
        }
        // A key file that cannot be loaded fails here through the IndexSigner constructor, before
        // anything is staged.
        std::optional<IndexSigner> signer;
        if (!mSigningKey.empty()) {
            signer.emplace(mSigningKey);
        }
        // Any PublisherError from AddRelease leaves Run here, so nothing is printed and the
        // signature is left unchanged.
        const ReleaseResult result = AddRelease(mRequest);
        PrintResult(result);
        PrintNotes(result.notes);
        std::vector<std::string> warnings;
        // A null signer asks for the staged signature to be removed; an expiry of 0 days becomes
        // nullopt, which means the signed index does not expire.
        PrintNotes(UpdateStagedSignature(
            result.indexFile, mRequest.product, signer ? &*signer : nullptr,
            mExpiresDays != 0 ? std::optional<unsigned>(mExpiresDays) : std::nullopt, warnings));
        PrintWarnings(warnings);
        std::cout << "The launcher offers:\n";
        // The offer is read back from the index file just written, so it shows what the staging
        // folder now holds, with the current release first.
        for (const std::string& line : DescribeOffer(result.indexFile)) {
            std::cout << "  " << line << "\n";
        }
        return 0;
    }

  private:
    // The map and patch lines appear only when AddRelease wrote those files; for example, one
    // patch of 900 bytes prints "(1 patch, 900 bytes for ...)".
    void PrintResult(const ReleaseResult& result) const {
        std::cout << "Release " << mRequest.key;
        if (!mRequest.language.empty()) {
            std::cout << " (" << mRequest.language << ")";
        }
        // The block count is the number of block MD5s, each covering mRequest.blocksize bytes.
        std::cout << ": " << Counted(result.digests.size, "byte") << ", "
                  << Counted(result.digests.blockMd5s.size(), "block") << " of "
                  << Counted(mRequest.blocksize, "byte") << "\n"
                  << "  sha256  " << result.digests.sha256 << "\n"
                  << "  file    " << result.releaseFile.string() << "\n"
                  << "  digests " << result.digestListFile.string() << "\n";
        if (!result.memberMapFile.empty()) {
            std::cout << "  map     " << result.memberMapFile.string() << "\n";
        }
        if (!result.patchPackFile.empty()) {
            std::cout << "  patches " << result.patchPackFile.string() << " (" << result.patches
                      << (result.patches == 1 ? " patch, " : " patches, ")
                      << Counted(result.patchBytes, "byte") << " for "
                      << Counted(result.patchedBytes, "byte") << " of members)\n";
        }
        std::cout << "  index   " << result.indexFile.string() << "\n";
    }

    ReleaseRequest mRequest;
    unsigned mExpiresDays = 0;  // 0: the statement does not expire
    std::string mSigningKey;
};

}  // namespace

// Each call builds a fresh command with a default request.
std::unique_ptr<PublisherCommand> MakeReleaseCommand() {
    return std::make_unique<ReleaseCommand>();
}
