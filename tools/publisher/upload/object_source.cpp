/*
 * Implements the two ObjectSource kinds and the file sink declared beside them. StoreSource
 * fetches objects over HTTP or HTTPS from one endpoint, and gets the index through the launcher's
 * FetchReleaseIndex. StagingSource reads the same object paths ("container/name") as files under a
 * staging folder. Both Stream methods call the sink's Restart before their first Write and then
 * pass data in fixed-size chunks, so a sink always starts from an empty state. FileObjectSink
 * reopens and truncates its file on each Restart, and reports write failures only when Close is
 * called.
 */
#include "tools/publisher/upload/object_source.h"

#include <fstream>
#include <vector>

#include "catalogue/index_retrieval.h"
#include "core/text_conversion.h"
#include "net/http_transfer.h"
#include "tools/publisher/publication_names.h"
#include "tools/publisher/release/release_builder.h"

namespace fs = std::filesystem;

namespace {

class StoreSource : public ObjectSource {
  public:
    // Setting the process-wide DownloadHost is what points ReadIndex at this endpoint, since
    // FetchReleaseIndex is given only the product. A second StoreSource would redirect it.
    explicit StoreSource(const Endpoint& endpoint) : mEndpoint(endpoint) {
        DownloadHost = endpoint;
    }

    std::string Describe() const override {
        std::string text = (mEndpoint.secure ? "https://" : "http://") + ToUtf8(mEndpoint.host);
        if (mEndpoint.port != 0) {
            text += ":" + std::to_string(mEndpoint.port);
        }
        return text;
    }

    ProductCatalog ReadIndex(const std::string& product, std::string& error) override {
        ProductCatalog catalog = FetchReleaseIndex(ToUtf16(product), error);
        // FetchReleaseIndex can return null without setting error. This fills in a reason, so a
        // null catalog always comes with an error.
        if (catalog.IsNull() && error.empty()) {
            error = "cannot be read";
        }
        return catalog;
    }

    bool ReadText(const std::string& objectPath, std::string& out) override {
        // Clearing first means text from an earlier call cannot stay in out when this request
        // fails.
        out.clear();
        return HttpGetText(mEndpoint.host, ToUtf16(objectPath), out, std::nullopt, mEndpoint.secure,
                           mEndpoint.port);
    }

    bool Stream(const std::string& objectPath, ObjectSink& sink) override {
        // The sink is restarted each time the reader runs. It then reads 256 KiB chunks until Read
        // returns 0.
        const ResponseReader reader = [&sink](ResponseBody& body) {
            sink.Restart();
            std::vector<char> buffer(256 * 1024);
            while (const std::size_t got = body.Read(buffer.data(), buffer.size())) {
                sink.Write(buffer.data(), got);
            }
            return true;
        };
        return HttpGet(mEndpoint.host, ToUtf16(objectPath), mEndpoint.secure, mEndpoint.port,
                       reader, std::nullopt);
    }

  private:
    Endpoint mEndpoint;
};

class StagingSource : public ObjectSource {
  public:
    explicit StagingSource(fs::path staging) : mStaging(std::move(staging)) {}

    std::string Describe() const override { return mStaging.string(); }

    ProductCatalog ReadIndex(const std::string& product, std::string& error) override {
        std::string text;
        if (!ReadText(IndexObjectPath(product), text)) {
            error = "cannot be read";
            return {};
        }
        // A parse failure puts its reason into error. The caller gets whatever Parse returns.
        return JsonValue::Parse(text, &error);
    }

    bool ReadText(const std::string& objectPath, std::string& out) override {
        // The object path is joined onto the staging folder. Binary mode keeps the bytes
        // unchanged.
        std::ifstream in(mStaging / objectPath, std::ios::binary);
        if (!in) {
            return false;
        }
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Hitting the end of the file sets eof, not bad. Only a real read error makes this false.
        return !in.bad();
    }

    bool Stream(const std::string& objectPath, ObjectSink& sink) override {
        std::ifstream in(mStaging / objectPath, std::ios::binary);
        if (!in) {
            return false;
        }
        sink.Restart();
        std::vector<char> buffer(1 << 20);
        // The last read is usually short and sets eof and fail. gcount still gives the bytes it
        // got, so the final partial chunk is written. That pass may write 0 bytes.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            sink.Write(buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
        // True only when the loop ended at the end of the file rather than on a read error.
        return in.eof();
    }

  private:
    fs::path mStaging;
};

}  // namespace

void FileObjectSink::Restart() {
    mOut.close();
    // Clearing the error flags keeps a failure from an earlier attempt from surviving the reopen.
    mOut.clear();
    mOut.open(mPath, std::ios::binary | std::ios::trunc);
}

void FileObjectSink::Write(const char* data, std::size_t length) {
    mOut.write(data, static_cast<std::streamsize>(length));
}

bool FileObjectSink::Close() {
    mOut.close();
    // Stream flags set by any earlier failed write stay set until here, so fail() covers every
    // Write as well as the close.
    return !mOut.fail();
}

std::unique_ptr<ObjectSource> MakeStoreSource(const Endpoint& endpoint) {
    return std::make_unique<StoreSource>(endpoint);
}

std::unique_ptr<ObjectSource> MakeStagingSource(const fs::path& staging) {
    return std::make_unique<StagingSource>(staging);
}
