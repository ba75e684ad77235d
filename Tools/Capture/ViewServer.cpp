#include "ViewServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <olm/platform/Program.h>
#include "ViewAssets.h"
#include "ViewHub.h"

namespace olm::capture {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Connections served at once, each on a thread of its own, made when one is
// needed and kept for the next; more wait for a free thread. A connection
// that sends nothing is closed after the keep-alive time (2 s), one whose
// request stalls after the read time-out (5 s), so idle and half-open
// connections hold threads for a bounded while and never the last one.
constexpr size_t SERVER_THREADS = 128;
// An idle event stream sends a comment this often, which also finds out
// that its client has gone.
constexpr std::chrono::seconds STREAM_PING{10};
// How often a waiting event stream looks whether the server is stopping.
constexpr std::chrono::milliseconds STREAM_POLL{250};
// Every request that changes something carries this header. A page of
// another origin cannot send it without the browser asking us first (which
// we never grant), so no other web site can drive the readers.
const char* const ACTION_HEADER = "X-Olm-View";

// cpp-httplib's task queue: a pool that grows to SERVER_THREADS threads as
// connections arrive, so that a request finds a thread while others sit on
// idle or half-open connections (its own pool has a fixed, small number).
// Thread affinity: enqueue on the server's accepting thread, shutdown on the
// thread that stops the server; the jobs on the pool's threads.
class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t most) : most_(most) {}
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_.size() < most_) threads_.emplace_back([this] { work(); });
        ready_.notify_one();
    }
    // Serves what is queued, then ends every thread.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping, nothing left
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const size_t most_;
    std::mutex mutex_;  // guards jobs_, idle_, stopping_ and threads_
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;  // threads waiting for a job
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

bool isLoopbackAddress(const std::string& address) {
    return address == "127.0.0.1" || address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

namespace {

// The host of a Host header, without its port.
std::string hostOf(const std::string& header) {
    // An IPv6 host keeps its brackets, as its own colons would be taken for the port: "[::1]:8080"
    // gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the result is empty.
    if (!header.empty() && header[0] == '[') return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

// Why the body of a POST is not taken, or empty: every action sends its
// bytes (an image file, or nothing) with a Content-Length.
std::string bodyRefusal(const httplib::Request& request) {
    if (request.has_header("Transfer-Encoding"))
        return "send the body with a Content-Length; Transfer-Encoding " + request.get_header_value("Transfer-Encoding") +
               " is not taken";
    if (request.get_header_value("Content-Type").rfind("multipart/", 0) == 0)
        return "send the image file's bytes as the body, not a form (" + request.get_header_value("Content-Type") +
               ")";
    if (!request.has_header("Content-Length")) return "a POST needs a Content-Length (0 for no body)";
    const std::string length = request.get_header_value("Content-Length");
    if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
        return "Content-Length \"" + length + "\" is not a number of bytes";
    // A body over the limit is cpp-httplib's to refuse (413, answered as a
    // 400 below), which takes it off the connection first.
    return "";
}

void sendText(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain; charset=utf-8");
}

// dump() without indentation writes one line and escapes line breaks inside strings, so the JSON
// fits a single data field. The blank line ends the message.
std::string sseMessage(const char* event, const Json& data) {
    return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

// What the server's threads share. The hub is only referenced and must outlive the server, while
// the options are a copy. port holds the bound port once the constructor is done, and thread is
// joinable from start until stop.
struct ViewServer::Impl {
    Impl(ViewHub& hub, const ViewOptions& options) : hub(hub), options(options) {}

    ViewHub& hub;
    ViewOptions options;
    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::atomic<bool> closing{false};  // set by stop; read by event streams
    std::atomic<size_t> streams{0};    // event streams being served

    void routes();
    void streamEvents(httplib::Response& response);
    // The named query parameter, or a 400 refusal.
    static std::string parameter(const httplib::Request& request, const char* name);
    static int number(const httplib::Request& request, const char* name, int min, int max);
    // Runs an action and answers it: 200 with the new state, or the refusal.
    void act(httplib::Response& response, const std::function<void()>& action);
};

// A parameter given with an empty value counts as present and comes back as an empty string. The
// throw relies on the caller running inside act or a try block of its own.
std::string ViewServer::Impl::parameter(const httplib::Request& request, const char* name) {
    if (!request.has_param(name)) throw ViewRefusal(400, std::string("missing parameter \"") + name + "\"");
    return request.get_param_value(name);
}

// An absent parameter gives 0 even when min is larger, so 0 stands for "not given".
int ViewServer::Impl::number(const httplib::Request& request, const char* name, int min, int max) {
    if (!request.has_param(name)) return 0;
    const std::string text = request.get_param_value(name);
    long value = 0;
    // Six digits at most keep std::stol from overflowing. The digit test refuses signs and spaces,
    // so "-1" and "+5" fail, while "0640" is read as 640.
    bool ok = !text.empty() && text.size() <= 6;
    for (const char c : text) ok = ok && c >= '0' && c <= '9';
    if (ok) value = std::stol(text);
    if (!ok || value < min || value > max)
        throw ViewRefusal(400, std::string("parameter \"") + name + "\" must be a whole number from " +
                                   std::to_string(min) + " to " + std::to_string(max));
    return int(value);
}

// Runs the action at once on the request's thread, so actions may capture the request by
// reference. Parameters should be read inside the action, because a refusal thrown outside it
// would end as a 500 from the exception handler.
void ViewServer::Impl::act(httplib::Response& response, const std::function<void()>& action) {
    try {
        action();
        uint64_t version = 0;
        response.set_content(hub.state(version).dump(), "application/json");
    } catch (const ViewRefusal& refusal) {
        sendText(response, refusal.status(), refusal.what());
    }
}

void ViewServer::Impl::streamEvents(httplib::Response& response) {
    // Counts first and checks afterwards, so two requests arriving together cannot both take the
    // last place. With the default limit of 16, the 24 threads leave 8 for other requests.
    if (++streams > options.maxEventStreams) {
        --streams;
        sendText(response, 503, "too many event streams at once; close another page");
        return;
    }
    struct Position {
        bool started = false;
        uint64_t version = 0;
        uint64_t logged = 0;
    };
    // The provider runs again and again after this function has returned, so its place in the
    // stream lives on the heap, shared with the lambda.
    auto position = std::make_shared<Position>();
    response.set_header("Cache-Control", "no-store");
    // Each call of the provider sends one piece and the library calls it again until done() or a
    // failed write. The last argument runs when the response is released and gives back the place
    // counted above, so the provider must not lower streams itself.
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, position](size_t, httplib::DataSink& sink) {
            std::string out;
            // The first call does not wait: it asks the browser to reconnect after 2000 ms, then
            // falls through to send the log and the state, so a new page is filled at once.
            if (!position->started) {
                position->started = true;
                out = "retry: 2000\n\n";
            } else {
                // Wait for a change, looking now and then whether we stop.
                const Clock::time_point ping = Clock::now() + STREAM_PING;
                for (;;) {
                    // Waits until the ping is due or 250 ms have passed, whichever is sooner, so
                    // closing is noticed even when the hub has no news. A false result from the
                    // hub ends the stream too.
                    if (closing || !hub.waitForChange(position->version, std::min(ping, Clock::now() + STREAM_POLL))) {
                        sink.done();
                        return true;
                    }
                    // A change is tested before the ping, so news that arrives at the deadline is
                    // sent instead of a bare comment.
                    if (hub.version() != position->version) break;
                    if (Clock::now() >= ping) {
                        out = ": ping\n\n";
                        break;
                    }
                }
            }
            // Only a ping starts with a colon. It goes out alone, while the first call and a
            // change both add the log and the state.
            if (out.empty() || out[0] != ':') {
                // The state is taken before the log, so an entry added in between still goes out
                // in this round. The log events precede the state event in the output.
                const Json state = hub.state(position->version);
                for (const LogEntry& entry : hub.logAfter(position->logged)) {
                    out += sseMessage("log", ViewHub::logJson(entry));
                    // Remembers the last entry sent, so the next round asks only for later ones.
                    position->logged = entry.sequence;
                }
                out += sseMessage("state", state);
            }
            // False once the client has gone: the connection is dropped.
            return sink.write(out.data(), out.size());
        },
        [this](bool) { --streams; });
}

void ViewServer::Impl::routes() {
    const bool loopback = isLoopbackAddress(options.listen);
    server.set_pre_routing_handler([this, loopback](const httplib::Request& request, httplib::Response& response) {
        // On a loopback address only pages addressed to it are served, so
        // that a name of another site that resolves to us gets nothing.
        if (loopback) {
            const std::string host = hostOf(request.get_header_value("Host"));
            if (host != "127.0.0.1" && host != "localhost" && host != "[::1]" && host != options.listen) {
                sendText(response, 403, "this server answers requests for 127.0.0.1 or localhost only");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (request.method == "POST" && request.get_header_value(ACTION_HEADER) != "1") {
            sendText(response, 403, std::string("actions need the header ") + ACTION_HEADER + ": 1");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "POST") {
            // Judged from the headers, before any of the body is read, so
            // that each refusal names its own cause and none waits.
            const std::string refusal = bodyRefusal(request);
            if (!refusal.empty()) {
                sendText(response, request.has_header("Content-Length") ? 400 : 411, refusal);
                // The body, if any, is not read: the connection cannot carry
                // another request, and the client is told so.
                response.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([this](const httplib::Request&, httplib::Response& response) {
        if (response.status == 413) {
            // The library refuses an oversized body before reading it.
            sendText(response, 400, "upload larger than " + std::to_string(options.uploadLimit) + " bytes");
        } else if (response.body.empty()) {
            sendText(response, response.status,
                     response.status == 404   ? "no such page"
                     : response.status == 400 ? "malformed request: unreadable headers, or a body cut short of its "
                                                "Content-Length"
                                              : "request refused");
        }
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        sendText(response, 500, "internal error");
    });

    for (const ViewAsset& asset : viewAssets()) {
        server.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_content(reinterpret_cast<const char*>(asset.bytes), asset.size, asset.contentType);
        });
    }

    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
        uint64_t version = 0;
        response.set_header("Cache-Control", "no-store");
        response.set_content(hub.state(version).dump(), "application/json");
    });
    server.Get("/api/log", [this](const httplib::Request& request, httplib::Response& response) {
        // ?after=N: only the entries after sequence number N (a polling page).
        uint64_t after = 0;
        if (request.has_param("after")) {
            const std::string text = request.get_param_value("after");
            if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
                sendText(response, 400, "parameter \"after\" must be a sequence number");
                return;
            }
            after = std::stoull(text);
        }
        Json entries = Json::array();
        for (const LogEntry& entry : hub.logAfter(after)) entries.push_back(ViewHub::logJson(entry));
        response.set_header("Cache-Control", "no-store");
        response.set_content(entries.dump(), "application/json");
    });
    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) { streamEvents(response); });

    auto picture = [this](bool mask) {
        return [this, mask](const httplib::Request& request, httplib::Response& response) {
            try {
                const std::string reader = parameter(request, "reader");
                const std::string png = mask ? hub.maskPng(reader) : hub.imagePng(reader);
                response.set_header("Cache-Control", "no-store");
                if (!mask && request.has_param("download"))
                    response.set_header("Content-Disposition",
                                        "attachment; filename=\"" + hub.imageFileName(reader) + "\"");
                response.set_content(png, "image/png");
            } catch (const ViewRefusal& refusal) {
                sendText(response, refusal.status(), refusal.what());
            }
        };
    };
    server.Get("/api/image.png", picture(false));
    server.Get("/api/mask.png", picture(true));

    server.Post("/api/capture", [this](const httplib::Request& request, httplib::Response& response) {
        act(response, [&] {
            const std::string on = parameter(request, "on");
            if (on != "0" && on != "1") throw ViewRefusal(400, "parameter \"on\" must be 1 or 0");
            hub.setCapture(parameter(request, "reader"), on == "1");
        });
    });
    server.Post("/api/sim/attach", [this](const httplib::Request& request, httplib::Response& response) {
        act(response, [&] {
            const std::string device = request.has_param("device") ? request.get_param_value("device") : "";
            hub.attach(parameter(request, "plugin"), device, number(request, "width", 0, 4096),
                       number(request, "height", 0, 4096));
        });
    });
    server.Post("/api/sim/detach", [this](const httplib::Request& request, httplib::Response& response) {
        act(response, [&] { hub.detach(parameter(request, "plugin"), parameter(request, "device")); });
    });
    server.Post("/api/sim/place", [this](const httplib::Request& request, httplib::Response& response) {
        act(response, [&] {
            if (request.body.size() > options.uploadLimit)
                throw ViewRefusal(400, "upload larger than " + std::to_string(options.uploadLimit) + " bytes");
            hub.place(parameter(request, "plugin"), parameter(request, "device"),
                      request.body.empty() ? nullptr : &request.body);
        });
    });
    server.Post("/api/sim/lift", [this](const httplib::Request& request, httplib::Response& response) {
        act(response, [&] { hub.lift(parameter(request, "plugin"), parameter(request, "device")); });
    });
    server.Post("/api/sim/fail", [this](const httplib::Request& request, httplib::Response& response) {
        act(response, [&] { hub.failOnce(parameter(request, "plugin"), parameter(request, "operation")); });
    });
}

namespace {

// The listening socket's options. Not SO_REUSEPORT (cpp-httplib's default),
// which would let a second server bind the port beside the first and share
// its connections; SO_REUSEADDR only lets a restarted server bind at once.
void listeningSocketOptions(socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Whether another socket holds the port on that address: a bind as the
// server's, refused with EADDRINUSE.
bool portInUse(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool inUse = false;
    for (const addrinfo* at = found; at != nullptr && !inUse; at = at->ai_next) {
        const int probe = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (probe < 0) continue;
        listeningSocketOptions(probe);
        inUse = bind(probe, at->ai_addr, at->ai_addrlen) != 0 && errno == EADDRINUSE;
        close(probe);
    }
    freeaddrinfo(found);
    return inUse;
}

bool isWildcardAddress(const std::string& address) {
    return address == "0.0.0.0" || address == "::" || address == "[::]";
}

// This machine's first IPv4 address that is not a loopback one, or empty.
std::string firstOtherAddress() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return "";
    std::string found;
    for (const ifaddrs* at = interfaces; at != nullptr && found.empty(); at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr && !isLoopbackAddress(text))
            found = text;
    }
    freeifaddrs(interfaces);
    return found;
}

std::string urlOf(const std::string& host, int port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + shown + ":" + std::to_string(port) + "/";
}

}  // namespace

ViewServer::ViewServer(ViewHub& hub, const ViewOptions& options) : impl_(std::make_unique<Impl>(hub, options)) {
    // A client that goes away mid-answer must not end the process: writes to
    // its socket fail instead.
    platform::ignoreBrokenPipes();
    httplib::Server& server = impl_->server;
    server.new_task_queue = [] { return new ConnectionPool(SERVER_THREADS); };
    server.set_payload_max_length(options.uploadLimit);
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_socket_options(listeningSocketOptions);
    impl_->routes();
    if (options.port == 0) {
        impl_->port = server.bind_to_any_port(options.listen);
    } else {
        impl_->port = server.bind_to_port(options.listen, options.port) ? options.port : -1;
    }
    if (impl_->port <= 0 && options.port != 0 && portInUse(options.listen, options.port))
        throw ViewPortInUse("port " + std::to_string(options.port) + " is in use on " + options.listen +
                            ": give another with --port, or --port 0 for any free one");
    if (impl_->port <= 0)
        throw std::runtime_error("cannot listen on " + options.listen + " port " + std::to_string(options.port) +
                                 " (in use, or not an address of this machine)");
}

ViewServer::~ViewServer() { stop(); }

int ViewServer::port() const { return impl_->port; }

std::string ViewServer::address() const {
    const std::string& listen = impl_->options.listen;
    if (isWildcardAddress(listen)) return urlOf(listen == "0.0.0.0" ? "127.0.0.1" : "::1", impl_->port);
    return urlOf(listen, impl_->port);
}

std::string ViewServer::otherMachinesAddress() const {
    const std::string& listen = impl_->options.listen;
    if (isLoopbackAddress(listen)) return "";
    if (!isWildcardAddress(listen)) return urlOf(listen, impl_->port);
    const std::string other = firstOtherAddress();
    return other.empty() ? "" : urlOf(other, impl_->port);
}

// The port is already bound, so port() and address() are valid before this call. Call it once
// only: assigning to a thread that is still joinable ends the process.
void ViewServer::start() {
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

void ViewServer::stop() {
    // Not started or already stopped, which lets the destructor call stop again.
    if (!impl_->thread.joinable()) return;
    // Set before the join, which waits for the workers too. Otherwise an idle stream would hold it
    // up at least until its next change or ping.
    impl_->closing = true;
    impl_->server.stop();
    impl_->thread.join();
}

}  // namespace olm::capture
