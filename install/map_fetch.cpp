#include "install/map_fetch.h"

#include <algorithm>
#include <new>

#include "core/hash_context.h"
#include "net/blob_store.h"
#include "net/http_transfer.h"

namespace {
// Bytes of the member map asked for in each read.
constexpr std::size_t kMapPiece = 65536;
}  // namespace

std::string FetchMemberMap(const SetupSelection& selection, const std::atomic<bool>& cancel,
                           std::optional<MemberMap>& map) {
    map.reset();
    try {
        // The map is read whole, like the digest list, with a bound; the body is ended one byte
        // past the bound, so a larger one costs one transfer of that many bytes, not one per
        // attempt. No messages are pumped here.
        std::string text;
        bool tooLarge = false;
        const ResponseReader reader = [&](ResponseBody& body) {
            text.clear();  // every attempt reads the map again from its first byte
            std::string piece(kMapPiece, '\0');
            for (;;) {
                if (cancel.load(std::memory_order_relaxed)) return false;
                const std::uint64_t room = kMaxMemberMapSize + 1 - text.size();
                if (room == 0) {
                    tooLarge = true;
                    return false;
                }
                const std::size_t got = body.Read(
                    piece.data(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), room)));
                if (got == 0) return true;
                text.append(piece.data(), got);
            }
        };
        HttpOutcome outcome;
        const bool fetched =
            PerformHttpCall(ReleaseStore().ObjectCall(selection.containername, selection.mapname,
                                                      std::nullopt, kMaxMemberMapSize + 1),
                            reader, &outcome);
        if (tooLarge) {
            return "it is larger than " + std::to_string(kMaxMemberMapSize) + " bytes";
        }
        if (!fetched) {
            return "it could not be fetched" +
                   (outcome.status ? " (status " + std::to_string(*outcome.status) + ")"
                                   : std::string());
        }
        if (!outcome.error.empty()) {
            return "its transfer broke off";
        }
        if (HashText(text, "SHA256", true) != selection.maphash) {
            return "its SHA-256 is not the index's maphash";
        }
        std::string error;
        map = ParseMemberMap(text, selection.filesize, error);
        if (!map) {
            return "it does not read as a member map: " + error;
        }
        return {};
    } catch (const std::bad_alloc&) {
        map.reset();
        return "there is no memory to hold it";
    }
}
