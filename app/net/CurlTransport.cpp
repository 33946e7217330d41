/*
 * Sends HTTP requests through one libcurl multi handle driven by a single detached thread. send()
 * checks the request on the caller's thread, builds a Transfer with a configured easy handle and
 * hands it to the Engine's queue; from then on only the network thread touches it. The loop there
 * takes in queued transfers and cancellations, lets curl work, and gives each ended transfer's
 * result to its completion. curl's callbacks reach the Transfer through raw pointers, so it stays
 * at one heap address until its easy handle has left the multi handle.
 */
#include "app/net/CurlTransport.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text/Text.h"

namespace kestrilo {
namespace {

// Everything one request needs until its completion has run. The easy handle holds raw pointers to
// this object, its error buffer and its header list, so the object is moved about only by its
// unique_ptr.
struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HTTPRequest request;
    HTTPTransport::Completion completion;
    std::size_t maxBodyBytes = 0;
    bool tooLarge = false;
    std::vector<std::pair<std::string, std::string>> replyHeaders;
    std::string replyBody;
    char errorText[CURL_ERROR_SIZE] = {};
    std::shared_ptr<const LoopbackServerCheck> serverCheck;
    std::optional<std::string> refusedServer;  // why nothing was sent to the server reached

    ~Transfer() {
        // The handle goes first, because it still refers to the header list; the error buffer, a
        // member, outlives both calls.
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // A body of exactly maxBodyBytes passes and one byte more ends the transfer. tooLarge lets
    // errorFor() tell this from other write errors.
    if (transfer->replyBody.size() + bytes > transfer->maxBodyBytes) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->replyBody.append(data, bytes);
    return bytes;
}

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Every status line (an interim 1xx, a redirect followed) starts the
    // header block afresh: the caller sees the final reply's fields only.
    if (line.starts_with("HTTP/")) {
        transfer->replyHeaders.clear();
        transfer->replyBody.clear();
        return bytes;
    }
    auto colon = line.find(':');
    // A line without a name before a colon, such as the blank line that ends the headers, is
    // skipped. It still has to be reported as consumed, since any other count makes curl fail the
    // transfer.
    if (colon == std::string_view::npos || colon == 0) return bytes;
    std::string name(text::trimmed(line.substr(0, colon)));
    std::string value(text::trimmed(line.substr(colon + 1)));
    transfer->replyHeaders.emplace_back(std::move(name), std::move(value));
    return bytes;
}

// Called once the connection stands (a new one or one kept from an earlier
// request), before the request's first byte.
int beforeRequest(void* user, char* serverAddress, char* localAddress, int serverPort, int localPort) {
    auto* transfer = static_cast<Transfer*>(user);
    const char* scheme = nullptr;
    curl_easy_getinfo(transfer->easy, CURLINFO_SCHEME, &scheme);
    // Runs again for each redirect followed, so a remote server cannot lead a request on to
    // another user's loopback port. An unknown scheme is passed as empty text, which does not
    // count as https and so is checked.
    transfer->refusedServer = transfer->serverCheck->refusal(
        scheme ? scheme : "",
        {localAddress, static_cast<std::uint16_t>(localPort), serverAddress, static_cast<std::uint16_t>(serverPort)});
    return transfer->refusedServer ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Close-on-exec is set as the socket is made, so a program started from another thread at that
// moment does not inherit the connection. A failed call gives -1, which is curl's bad-socket
// value.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A line break would let a value add header lines of its own, and a zero byte would cut the line
// short where it is handed to curl as a C string.
bool safeHeaderText(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

TransportError errorFor(CURLcode code, const Transfer& transfer) {
    using Kind = TransportError::Kind;
    // As a server that is not there: nothing of the request reached it.
    if (transfer.refusedServer) return {Kind::cannotConnect, "refused " + *transfer.refusedServer};
    // curl's own text for this transfer is more exact when it wrote one; otherwise the general
    // text for the code is used.
    std::string description = transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(code);
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {Kind::cannotConnect, description};
    case CURLE_OPERATION_TIMEDOUT:
        return {Kind::timedOut, description};
    case CURLE_UNSUPPORTED_PROTOCOL: {
        // The address itself was checked before sending: this is a redirect
        // to another scheme, or a peer answering without HTTP's status line.
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        // A status of 0 means that no HTTP reply was ever read; after a redirect it is the
        // redirect's own, such as 302.
        if (status == 0) return {Kind::badServerResponse, description};
        return {Kind::unsupportedURL, description};
    }
    case CURLE_URL_MALFORMAT:
        return {Kind::unsupportedURL, description};
    case CURLE_WRITE_ERROR:
        if (transfer.tooLarge) return {Kind::badServerResponse, "reply body too large"};
        return {Kind::failed, description};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return {Kind::badServerResponse, description};
    default:
        return {Kind::failed, description};
    }
}

// The process-wide engine. Created on first use and never destroyed: a
// transfer may still be finishing while the process exits.
class Engine {
public:
    static Engine& shared() {
        // The initialisation of a local static runs once even when several threads send first at
        // the same time.
        static Engine* engine = new Engine;
        return *engine;
    }

    void add(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            adds_.push_back(std::move(transfer));
        }
        // Wakes the loop out of its poll. A wakeup that comes before the poll is not lost: it
        // makes the next poll return at once.
        curl_multi_wakeup(multi_);
    }

    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            cancels_.push_back(id);
        }
        curl_multi_wakeup(multi_);
    }

    // Ids start at 1 and are not used again, so a late cancel cannot hit a newer transfer.
    std::uint64_t nextId() { return ++lastId_; }

private:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        // The thread starts last, since loop() uses the multi handle from its first pass.
        thread_ = std::thread([this] { loop(); });
        thread_.detach();
    }

    void loop() {
        // Linux allows 15 characters in a thread name and refuses a longer one, leaving the name
        // unchanged.
        pthread_setname_np(pthread_self(), "Kestrilo net");
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> adds;
            std::vector<std::uint64_t> cancels;
            {
                // The lock covers only the swap. Completions run without it, so one of them may
                // call send() or cancel a transfer without a deadlock.
                std::lock_guard lock(mutex_);
                adds.swap(adds_);
                cancels.swap(cancels_);
            }
            for (auto& transfer : adds) {
                CURL* easy = transfer->easy;
                curl_multi_add_handle(multi_, easy);
                running_.emplace(transfer->id, std::move(transfer));
            }
            // Adds are taken in before cancels, so a request sent and cancelled within one pass is
            // found here and ended.
            for (std::uint64_t id : cancels) {
                auto found = running_.find(id);
                // The transfer has already finished and its completion has run, so there is
                // nothing left to cancel.
                if (found == running_.end()) continue;
                std::unique_ptr<Transfer> transfer = std::move(found->second);
                running_.erase(found);
                // The handle must leave the multi handle before the Transfer is destroyed at the
                // end of this block, which cleans the handle up.
                curl_multi_remove_handle(multi_, transfer->easy);
                finish(*transfer, std::unexpected(TransportError{TransportError::Kind::cancelled, "cancelled"}));
            }

            int active = 0;
            curl_multi_perform(multi_, &active);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
                // The message does not survive the removal of its handle, so the result code is
                // copied out first.
                CURLcode code = message->data.result;
                curl_multi_remove_handle(multi_, message->easy_handle);
                auto found = running_.find(raw->id);
                if (found == running_.end()) continue;
                std::unique_ptr<Transfer> transfer = std::move(found->second);
                running_.erase(found);
                finish(*transfer, result(*transfer, code));
            }
            // Returns early on socket activity, a curl timer that is due or a wakeup; 1000 ms is
            // only the longest wait.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    static HTTPResult result(Transfer& transfer, CURLcode code) {
        if (code != CURLE_OK) return std::unexpected(errorFor(code, transfer));
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status <= 0)
            return std::unexpected(TransportError{TransportError::Kind::badServerResponse, "not an HTTP reply"});
        return HTTPResponse(static_cast<int>(status), transfer.replyHeaders, std::move(transfer.replyBody));
    }

    static void finish(Transfer& transfer, HTTPResult result) {
        // The completion is moved out before it is called, so it can run only once.
        auto completion = std::move(transfer.completion);
        if (completion) completion(std::move(result));
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> adds_;
    std::vector<std::uint64_t> cancels_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running_;  // network thread only
    std::atomic<std::uint64_t> lastId_{0};
};

}  // namespace

// Requests refused in this function complete before it returns, on the caller's thread; those
// handed to the engine complete on the network thread.
void CurlTransport::send(HTTPRequest request, Completion completion, Cancellation cancellation) {
    using Kind = TransportError::Kind;
    const auto& scheme = request.url.scheme();
    if (!scheme || (*scheme != "http" && *scheme != "https") || !request.url.hasAuthority()) {
        completion(std::unexpected(TransportError{Kind::unsupportedURL, "only http and https addresses are sent"}));
        return;
    }
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !safeHeaderText(name) || name.find(':') != std::string::npos || !safeHeaderText(value)) {
            completion(std::unexpected(TransportError{Kind::failed, "a header name or value holds a line break"}));
            return;
        }
    }

    if (cancellation.isCancelled()) {
        completion(std::unexpected(TransportError{Kind::cancelled, "cancelled"}));
        return;
    }
    Engine& engine = Engine::shared();
    auto transfer = std::make_unique<Transfer>();
    transfer->id = engine.nextId();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    transfer->maxBodyBytes = options_.maxBodyBytes;
    transfer->serverCheck = serverCheck_;
    // Serves only until the transfer is handed over: it takes the completion out of it, and the
    // Transfer then cleans up whatever was set so far.
    auto refuse = [&transfer] {
        auto done = std::move(transfer->completion);
        done(std::unexpected(TransportError{Kind::failed, "cannot set up a transfer"}));
    };
    CURL* easy = transfer->easy = curl_easy_init();
    if (!easy) return refuse();
    const HTTPRequest& r = transfer->request;
    std::string url = r.url.text();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Loopback names bypass any proxy from the environment, so the address beforeRequest() sees is
    // the server's and not a proxy's.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.idleTimeout.count()));
    // Less than 1 byte per second on average over the idle time-out counts as stalled. A peer
    // sending a few bytes each second passes this test and is stopped only by the whole-request
    // limit below.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.idleTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());

    if (r.method == "GET" && !r.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD" && !r.body) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // POST as such, so that a redirect turns it into a GET as browsers
        // do; every other method exactly as named.
        if (r.method == "POST")
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
        else
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        // A POST without a body still gets an empty one, because curl would otherwise read the
        // data from standard input.
        if (r.body || r.method == "POST") {
            const std::string& body = r.body ? *r.body : std::string();
            // The size is set before the copy: curl then copies that many bytes, zero bytes
            // included, instead of stopping at the first one. It copies at once, so the local
            // string may go.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
    }

    bool callerSetsContentType = false;
    for (const auto& [name, value] : r.headers) {
        if (text::equalsIgnoringCase(name, "content-type")) callerSetsContentType = true;
        // "Name;" is how curl is told to send a field with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }
    // No type of curl's own on a body the caller did not describe, and no
    // "Expect: 100-continue" round trip before a body.
    if (!callerSetsContentType) transfer->headerList = curl_slist_append(transfer->headerList, "Content-Type:");
    transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
    // curl_slist_append answers null when it fails, so the list is checked before the handle uses
    // it.
    if (!transfer->headerList) return refuse();
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);

    // The id is copied because the engine owns the transfer after add() and may have freed it by
    // the next line.
    std::uint64_t id = transfer->id;
    engine.add(std::move(transfer));
    // Registered only after add(). A cancel queued ahead of its transfer would find nothing in the
    // loop and be lost.
    cancellation.onCancel([id] { Engine::shared().cancel(id); });
}

}  // namespace kestrilo
