#include "ViewServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <olm/platform/Program.h>
#include "ListeningPort.h"
#include "ViewAssets.h"
#include "ViewHub.h"

namespace olm::capture {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using ErrorCode = beast::error_code;

// Requests are answered on threads of a pool that grows to this many as
// requests arrive at once, so that a request finds a thread while others
// wait on the hub or stream events; more wait for a free thread. Reading
// and writing connections takes no thread of it.
constexpr size_t REQUEST_THREADS = 128;
// A connection that sends nothing is closed after the keep-alive time, one
// whose request stalls after the read time-out, one that takes no answer
// after the write time-out: idle and half-open connections go.
constexpr std::chrono::seconds KEEP_ALIVE{2};
constexpr std::chrono::seconds READ_TIMEOUT{5};
constexpr std::chrono::seconds WRITE_TIMEOUT{5};
// Largest request head (request line and headers).
constexpr uint32_t HEADER_LIMIT = 16 * 1024;
// What a connection holds of what it has read at once: the head in full,
// the body in pieces.
constexpr size_t BUFFER_LIMIT = 64 * 1024;
// An idle event stream sends a comment this often.
constexpr std::chrono::seconds STREAM_PING{10};
// How often a waiting event stream looks whether the server is stopping or
// its client has gone.
constexpr std::chrono::milliseconds STREAM_POLL{250};
// Every request that changes something carries this header. A page of
// another origin cannot send it without the browser asking us first (which
// we never grant), so no other web site can drive the readers.
const char* const ACTION_HEADER = "X-Olm-View";

// A pool of threads that grows to `most` as jobs arrive and keeps its
// threads for the next ones. Thread affinity: enqueue on the server's I/O
// thread, shutdown on the thread that stops the server; the jobs on the
// pool's threads.
class RequestPool {
public:
    explicit RequestPool(size_t most) : most_(most) {}
    ~RequestPool() { shutdown(); }
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    void enqueue(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_.size() < most_) threads_.emplace_back([this] { work(); });
        ready_.notify_one();
    }
    // Runs what is queued, then ends every thread.
    void shutdown() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        ready_.notify_all();
        for (std::thread& thread : threads) thread.join();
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

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// %XX and '+' decoded, as a query's names and values are written.
std::string decodeComponent(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A request as the routes read it: method, path, query parameters, headers
// and body.
struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> parameters;
    http::request<http::string_body> message;

    bool hasHeader(const char* name) const { return message.find(name) != message.end(); }
    std::string header(const char* name) const {
        const auto found = message.find(name);
        return found == message.end() ? std::string() : std::string(found->value());
    }
    bool hasParameter(const char* name) const {
        return std::any_of(parameters.begin(), parameters.end(), [name](const auto& p) { return p.first == name; });
    }
    std::string parameter(const char* name) const {
        for (const auto& [key, value] : parameters)
            if (key == name) return value;
        return "";
    }
};

Request requestOf(http::request<http::string_body>&& message) {
    Request request;
    request.method = std::string(message.method_string());
    const std::string target(message.target());
    const size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) {
        std::istringstream query(target.substr(question + 1));
        for (std::string pair; std::getline(query, pair, '&');) {
            if (pair.empty()) continue;
            const size_t equals = pair.find('=');
            request.parameters.emplace_back(
                decodeComponent(pair.substr(0, equals)),
                equals == std::string::npos ? "" : decodeComponent(pair.substr(equals + 1)));
        }
    }
    request.message = std::move(message);
    return request;
}

// An answer: status, headers and body, or the head of an event stream.
struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType;
    std::string body;
    bool close = false;  // the connection ends after it

    void setContent(std::string bytes, std::string type) {
        body = std::move(bytes);
        contentType = std::move(type);
    }
    void setHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

void sendText(Response& response, int status, const std::string& text) {
    response.status = status;
    response.setContent(text + "\n", "text/plain; charset=utf-8");
}

// The bytes of an answer's head: status line and headers, the body's length
// or chunked for a stream.
std::string headOf(const Response& response, bool keepAlive, bool chunked) {
    http::response<http::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(response.status));
    if (!response.contentType.empty()) head.set(http::field::content_type, response.contentType);
    for (const auto& [name, value] : response.headers) head.set(name, value);
    if (chunked)
        head.chunked(true);
    else
        head.content_length(response.body.size());
    head.keep_alive(keepAlive);
    std::ostringstream out;
    out << head.base();
    return out.str();
}

std::string chunkOf(const std::string& bytes) {
    std::ostringstream out;
    out << std::hex << bytes.size() << "\r\n" << bytes << "\r\n";
    return out.str();
}

// The host of a Host header, without its port.
std::string hostOf(const std::string& header) {
    if (!header.empty() && header[0] == '[') return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

bool isByteCount(const std::string& text) {
    return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string notAByteCount(const std::string& length) {
    return "Content-Length \"" + length + "\" is not a number of bytes";
}

// Why the body of a POST is not taken, or empty: every action sends its
// bytes (an image file, or nothing) with a Content-Length.
std::string bodyRefusal(const Request& request) {
    if (request.hasHeader("Transfer-Encoding"))
        return "send the body with a Content-Length; Transfer-Encoding " + request.header("Transfer-Encoding") +
               " is not taken";
    if (request.header("Content-Type").rfind("multipart/", 0) == 0)
        return "send the image file's bytes as the body, not a form (" + request.header("Content-Type") + ")";
    if (!request.hasHeader("Content-Length")) return "a POST needs a Content-Length (0 for no body)";
    const std::string length = request.header("Content-Length");
    if (!isByteCount(length)) return notAByteCount(length);
    return "";
}

// The Content-Length of a request head the parser refused for it, read from
// the head's bytes, so that the refusal names it.
std::string rawContentLength(const std::string& head) {
    const std::string name = "content-length:";
    for (size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2)) {
        const std::string start = head.substr(line + 2, name.size());
        if (!equalsIgnoringCase(start, name)) continue;
        const size_t from = head.find_first_not_of(" \t", line + 2 + name.size());
        const size_t end = head.find("\r\n", line + 2);
        if (from == std::string::npos || from >= end) return "";
        std::string value = head.substr(from, end - from);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        return value;
    }
    return "";
}

std::string sseMessage(const char* event, const Json& data) {
    return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
}

bool isWildcardAddress(const std::string& address) {
    return address == "0.0.0.0" || address == "::" || address == "[::]";
}

std::string urlOf(const std::string& host, int port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + shown + ":" + std::to_string(port) + "/";
}

// The address of this machine that packets to other machines leave from, if
// not a loopback one: a UDP socket "connected" towards a documentation
// address (nothing is sent) is given it by the routing table.
std::string firstOtherAddress() {
    net::io_context io;
    net::ip::udp::socket probe(io);
    ErrorCode error;
    probe.open(net::ip::udp::v4(), error);
    if (error) return "";
    probe.connect({net::ip::make_address_v4("192.0.2.1"), 9}, error);
    if (error) return "";
    const net::ip::udp::endpoint local = probe.local_endpoint(error);
    if (error || local.address().is_unspecified()) return "";
    const std::string text = local.address().to_string();
    return isLoopbackAddress(text) ? "" : text;
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
    return address == "127.0.0.1" || address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

namespace {

class Connection;

// The server's state and its answers; ViewServer::Impl is this.
struct Server {
    Server(ViewHub& hub, const ViewOptions& options) : hub(hub), options(options), acceptor(io) {}

    ViewHub& hub;
    const ViewOptions options;
    // Every socket's operations run on the one thread that runs io; the
    // answers are made on the pool's threads.
    net::io_context io;
    // Keeps io running until stop has no more use for it.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
    tcp::acceptor acceptor;
    RequestPool pool{REQUEST_THREADS};
    int port = 0;
    std::thread thread;                // runs io
    std::atomic<bool> closing{false};  // set by stop; read by the pool's jobs
    std::atomic<size_t> streams{0};    // event streams being served
    // The open connections; only the I/O thread touches it.
    std::vector<std::weak_ptr<Connection>> connections;

    void accept();
    // The answer to a request (on a pool thread); an event stream instead
    // writes through the connection until it ends.
    void answer(const std::shared_ptr<Connection>& connection, Request& request);
    void route(const Request& request, Response& response, bool& stream);
    void streamEvents(const std::shared_ptr<Connection>& connection, const Request& request);
    static std::string parameter(const Request& request, const char* name);
    static int number(const Request& request, const char* name, int min, int max);
    // Runs an action and answers it: 200 with the new state, or the refusal.
    void act(Response& response, const std::function<void()>& action);
};

// One client's connection: its requests read one after another, each
// answered before the next is read. Thread affinity: the I/O thread, apart
// from writeFromPool and gone.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void start() { readRequest(); }
    void close() {
        ErrorCode ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    // Writes bytes and waits until they are written or refused; from a pool
    // thread. False once the client has gone.
    bool writeFromPool(std::string bytes) {
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> written = done->get_future();
        net::post(server_.io, [self = shared_from_this(), bytes = std::move(bytes), done]() mutable {
            self->write(std::move(bytes), [done](bool ok) { done->set_value(ok); });
        });
        return written.get();
    }
    // An answer made on a pool thread: written, then the next request read.
    void answerFromPool(std::string bytes, bool keepAlive) {
        net::post(server_.io, [self = shared_from_this(), bytes = std::move(bytes), keepAlive]() mutable {
            self->write(std::move(bytes), [self, keepAlive](bool ok) {
                if (ok && keepAlive)
                    self->readRequest();
                else
                    self->finish();
            });
        });
    }
    // After an event stream's head: the client's end is watched, so that a
    // stream whose page has gone stops at once.
    void watchForHangUp() {
        net::post(server_.io, [self = shared_from_this()] {
            self->stream_.socket().async_wait(tcp::socket::wait_read, [self](const ErrorCode&) { self->gone_ = true; });
        });
    }
    bool gone() const { return gone_; }

private:
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        parser_->body_limit(server_.options.uploadLimit);
        if (buffer_.size() > 0) return readHead();
        // Nothing yet: the keep-alive time for a first byte, then the read
        // time-out for the rest.
        stream_.expires_after(KEEP_ALIVE);
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](ErrorCode error, size_t got) {
            self->buffer_.commit(got);
            if (error) return self->finish();
            self->readHead();
        });
    }

    // The whole head is read first and kept, so that a refusal of what the
    // parser refuses can name it.
    void readHead() {
        stream_.expires_after(READ_TIMEOUT);
        net::async_read_until(stream_, buffer_, "\r\n\r\n", [self = shared_from_this()](ErrorCode error, size_t size) {
            if (error == net::error::not_found) return self->refuse(431, "request headers too large");
            if (error) return self->finish();
            self->head_ = std::string(static_cast<const char*>(self->buffer_.data().data()), size);
            http::async_read_header(self->stream_, self->buffer_, *self->parser_,
                                    [self](ErrorCode error, size_t) { self->onHead(error); });
        });
    }

    void onHead(const ErrorCode& error) {
        if (error == http::error::bad_content_length) return refuse(400, notAByteCount(rawContentLength(head_)));
        if (error == http::error::body_limit)
            return refuse(400, "upload larger than " + std::to_string(server_.options.uploadLimit) + " bytes");
        if (error == http::error::header_limit) return refuse(431, "request headers too large");
        if (error == beast::error::timeout || error == http::error::end_of_stream || error == net::error::eof ||
            error == net::error::operation_aborted || error == net::error::connection_reset)
            return finish();
        if (error)
            return refuse(400, "malformed request: unreadable headers, or a body cut short of its Content-Length");
        const auto& head = parser_->get();
        if (head.method() == http::verb::post) {
            // Judged from the headers, before any of the body is read, so
            // that each refusal names its own cause and none waits.
            Request request = requestOf(http::request<http::string_body>(head));
            if (const std::string refusal = preRouting(request); !refusal.empty()) return;
            const std::string refusal = bodyRefusal(request);
            if (!refusal.empty()) return refuse(request.hasHeader("Content-Length") ? 400 : 411, refusal);
            if (std::stoull(request.header("Content-Length")) > server_.options.uploadLimit)
                return refuse(400, "upload larger than " + std::to_string(server_.options.uploadLimit) + " bytes");
        }
        stream_.expires_after(READ_TIMEOUT);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](ErrorCode error, size_t) { self->onRequest(error); });
    }

    // The refusals that need no route: another host's name, an action
    // without the page's header. Answers and returns the refusal, or empty.
    std::string preRouting(const Request& request) {
        // On a loopback address only pages addressed to it are served, so
        // that a name of another site that resolves to us gets nothing.
        if (isLoopbackAddress(server_.options.listen)) {
            const std::string host = hostOf(request.header("Host"));
            if (host != "127.0.0.1" && host != "localhost" && host != "[::1]" && host != server_.options.listen) {
                const std::string refusal = "this server answers requests for 127.0.0.1 or localhost only";
                refuse(403, refusal);
                return refusal;
            }
        }
        if (request.method == "POST" && request.header(ACTION_HEADER) != "1") {
            const std::string refusal = std::string("actions need the header ") + ACTION_HEADER + ": 1";
            refuse(403, refusal);
            return refusal;
        }
        return "";
    }

    void onRequest(const ErrorCode& error) {
        if (error == beast::error::timeout || error == net::error::operation_aborted ||
            error == net::error::connection_reset)
            return finish();
        if (error == http::error::body_limit)
            return refuse(400, "upload larger than " + std::to_string(server_.options.uploadLimit) + " bytes");
        if (error)
            return refuse(400, "malformed request: unreadable headers, or a body cut short of its Content-Length");
        auto request = std::make_shared<Request>(requestOf(parser_->release()));
        if (request->method != "POST" && !preRouting(*request).empty()) return;
        if (server_.closing) return finish();
        server_.pool.enqueue([self = shared_from_this(), request] { self->server_.answer(self, *request); });
    }

    // Answers with a refusal and closes: the rest of the request, if any, is
    // not read, so the connection cannot carry another, and the client is
    // told so.
    void refuse(int status, const std::string& text) {
        Response response;
        sendText(response, status, text);
        write(headOf(response, false, false) + response.body, [self = shared_from_this()](bool) { self->finish(); });
    }

    void write(std::string bytes, std::function<void(bool)> done) {
        outgoing_ = std::move(bytes);
        stream_.expires_after(WRITE_TIMEOUT);
        net::async_write(
            stream_, net::buffer(outgoing_),
            [self = shared_from_this(), done = std::move(done)](ErrorCode error, size_t) { done(!error); });
    }

    // Sends what is left and closes. A client may still be sending the body
    // we did not read: its bytes are taken and dropped for a while, so that
    // the answer is not lost to a reset.
    void finish() {
        if (finished_) return;
        finished_ = true;
        ErrorCode ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drainUntil_ = Clock::now() + READ_TIMEOUT;
        drain();
    }
    void drain() {
        stream_.expires_at(std::min(drainUntil_, Clock::now() + std::chrono::seconds(1)));
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](ErrorCode error, size_t got) {
            self->buffer_.consume(self->buffer_.size());
            (void)got;
            if (error) return self->stream_.close();
            self->drain();
        });
    }

    Server& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{BUFFER_LIMIT};
    std::string head_;  // the request head being read, as it came
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string outgoing_;  // the bytes being written
    bool finished_ = false;
    Clock::time_point drainUntil_;   // when finish stops taking the client's bytes
    std::atomic<bool> gone_{false};  // the client of an event stream hung up
};

}  // namespace

struct ViewServer::Impl : Server {
    using Server::Server;
};

void Server::accept() {
    acceptor.async_accept([this](ErrorCode error, tcp::socket socket) {
        if (error) {
            if (error == net::error::operation_aborted || !acceptor.is_open()) return;
            return accept();  // too many files open, say: the next one may do
        }
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const std::weak_ptr<Connection>& c) { return c.expired(); }),
                          connections.end());
        connections.push_back(connection);
        connection->start();
        accept();
    });
}

std::string Server::parameter(const Request& request, const char* name) {
    if (!request.hasParameter(name)) throw ViewRefusal(400, std::string("missing parameter \"") + name + "\"");
    return request.parameter(name);
}

int Server::number(const Request& request, const char* name, int min, int max) {
    if (!request.hasParameter(name)) return 0;
    const std::string text = request.parameter(name);
    long value = 0;
    bool ok = !text.empty() && text.size() <= 6;
    for (const char c : text) ok = ok && c >= '0' && c <= '9';
    if (ok) value = std::stol(text);
    if (!ok || value < min || value > max)
        throw ViewRefusal(400, std::string("parameter \"") + name + "\" must be a whole number from " +
                                   std::to_string(min) + " to " + std::to_string(max));
    return int(value);
}

void Server::act(Response& response, const std::function<void()>& action) {
    try {
        action();
        uint64_t version = 0;
        response.setContent(hub.state(version).dump(), "application/json");
    } catch (const ViewRefusal& refusal) {
        sendText(response, refusal.status(), refusal.what());
    }
}

void Server::answer(const std::shared_ptr<Connection>& connection, Request& request) {
    Response response;
    bool stream = false;
    try {
        route(request, response, stream);
    } catch (const std::exception&) {
        response = Response();
        sendText(response, 500, "internal error");
    }
    const bool head = request.method == "HEAD";
    if (stream && !head) return streamEvents(connection, request);
    const bool keepAlive = request.message.keep_alive() && !closing;
    // HEAD: the head a GET would have, without the body.
    connection->answerFromPool(headOf(response, keepAlive, stream) + (head ? "" : response.body), keepAlive);
}

void Server::streamEvents(const std::shared_ptr<Connection>& connection, const Request& request) {
    const bool keepAlive = request.message.keep_alive();
    if (++streams > options.maxEventStreams) {
        --streams;
        Response refused;
        sendText(refused, 503, "too many event streams at once; close another page");
        connection->answerFromPool(headOf(refused, keepAlive, false) + refused.body, keepAlive);
        return;
    }
    Response head;
    head.contentType = "text/event-stream";
    head.setHeader("Cache-Control", "no-store");
    bool open = connection->writeFromPool(headOf(head, false, true) + chunkOf("retry: 2000\n\n"));
    if (open) connection->watchForHangUp();
    uint64_t version = 0;
    uint64_t logged = 0;
    while (open) {
        // Wait for a change, looking now and then whether we stop or the
        // page has gone.
        std::string out;
        const Clock::time_point ping = Clock::now() + STREAM_PING;
        for (;;) {
            if (closing || connection->gone() ||
                !hub.waitForChange(version, std::min(ping, Clock::now() + STREAM_POLL))) {
                open = false;
                break;
            }
            if (hub.version() != version) break;
            if (Clock::now() >= ping) {
                out = ": ping\n\n";
                break;
            }
        }
        if (!open) break;
        if (out.empty()) {
            const Json state = hub.state(version);
            for (const LogEntry& entry : hub.logAfter(logged)) {
                out += sseMessage("log", ViewHub::logJson(entry));
                logged = entry.sequence;
            }
            out += sseMessage("state", state);
        }
        open = connection->writeFromPool(chunkOf(out));
    }
    // The last chunk, then the connection ends.
    if (!connection->gone()) connection->writeFromPool("0\r\n\r\n");
    --streams;
    connection->answerFromPool("", false);
}

void Server::route(const Request& request, Response& response, bool& stream) {
    const std::string& path = request.path;
    if (request.method == "GET" || request.method == "HEAD") {
        for (const ViewAsset& asset : viewAssets()) {
            if (path != asset.path) continue;
            response.setHeader("Cache-Control", "no-store");
            response.setContent(std::string(reinterpret_cast<const char*>(asset.bytes), asset.size), asset.contentType);
            return;
        }
        if (path == "/api/state") {
            uint64_t version = 0;
            response.setHeader("Cache-Control", "no-store");
            response.setContent(hub.state(version).dump(), "application/json");
            return;
        }
        if (path == "/api/log") {
            // ?after=N: only the entries after sequence number N (a polling page).
            uint64_t after = 0;
            if (request.hasParameter("after")) {
                const std::string text = request.parameter("after");
                if (!isByteCount(text)) return sendText(response, 400, "parameter \"after\" must be a sequence number");
                after = std::stoull(text);
            }
            Json entries = Json::array();
            for (const LogEntry& entry : hub.logAfter(after)) entries.push_back(ViewHub::logJson(entry));
            response.setHeader("Cache-Control", "no-store");
            response.setContent(entries.dump(), "application/json");
            return;
        }
        if (path == "/api/events") {
            stream = true;
            response.contentType = "text/event-stream";
            response.setHeader("Cache-Control", "no-store");
            return;
        }
        if (path == "/api/image.png" || path == "/api/mask.png") {
            const bool mask = path == "/api/mask.png";
            try {
                const std::string reader = parameter(request, "reader");
                const std::string png = mask ? hub.maskPng(reader) : hub.imagePng(reader);
                response.setHeader("Cache-Control", "no-store");
                if (!mask && request.hasParameter("download"))
                    response.setHeader("Content-Disposition",
                                       "attachment; filename=\"" + hub.imageFileName(reader) + "\"");
                response.setContent(png, "image/png");
            } catch (const ViewRefusal& refusal) {
                sendText(response, refusal.status(), refusal.what());
            }
            return;
        }
    } else if (request.method == "POST") {
        const std::string& body = request.message.body();
        if (path == "/api/capture") {
            return act(response, [&] {
                const std::string on = parameter(request, "on");
                if (on != "0" && on != "1") throw ViewRefusal(400, "parameter \"on\" must be 1 or 0");
                hub.setCapture(parameter(request, "reader"), on == "1");
            });
        }
        if (path == "/api/sim/attach") {
            return act(response, [&] {
                hub.attach(parameter(request, "plugin"), request.parameter("device"), number(request, "width", 0, 4096),
                           number(request, "height", 0, 4096));
            });
        }
        if (path == "/api/sim/detach")
            return act(response, [&] { hub.detach(parameter(request, "plugin"), parameter(request, "device")); });
        if (path == "/api/sim/place") {
            return act(response, [&] {
                hub.place(parameter(request, "plugin"), parameter(request, "device"), body.empty() ? nullptr : &body);
            });
        }
        if (path == "/api/sim/lift")
            return act(response, [&] { hub.lift(parameter(request, "plugin"), parameter(request, "device")); });
        if (path == "/api/sim/fail")
            return act(response, [&] { hub.failOnce(parameter(request, "plugin"), parameter(request, "operation")); });
    }
    sendText(response, 404, "no such page");
}

ViewServer::ViewServer(ViewHub& hub, const ViewOptions& options) : impl_(std::make_unique<Impl>(hub, options)) {
    // A client that goes away mid-answer must not end the process: writes to
    // its socket fail instead.
    platform::ignoreBrokenPipes();
    Impl& impl = *impl_;
    const std::string& listen = options.listen;
    const std::string host = listen.size() > 2 && listen.front() == '[' && listen.back() == ']'
                                 ? listen.substr(1, listen.size() - 2)
                                 : listen;
    const auto cannot = [&] {
        return std::runtime_error("cannot listen on " + options.listen + " port " + std::to_string(options.port) +
                                  " (in use, or not an address of this machine)");
    };
    // An address, or a name of this machine ("localhost"): its first address.
    ErrorCode error;
    tcp::resolver resolver(impl.io);
    const auto found = resolver.resolve(host, std::to_string(options.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty()) throw cannot();
    const tcp::endpoint endpoint = found.begin()->endpoint();
    impl.acceptor.open(endpoint.protocol(), error);
    if (error) throw cannot();
    holdPortAlone(impl.acceptor, error);
    if (error) throw cannot();
    impl.acceptor.bind(endpoint, error);
    if (error == net::error::address_in_use)
        throw ViewPortInUse("port " + std::to_string(options.port) + " is in use on " + options.listen +
                            ": give another with --port, or --port 0 for any free one");
    if (error) throw cannot();
    impl.acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) throw cannot();
    impl.port = impl.acceptor.local_endpoint().port();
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

void ViewServer::start() {
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

void ViewServer::stop() {
    Impl& impl = *impl_;
    if (!impl.thread.joinable()) return;
    impl.closing = true;
    // No new connection, and every open one closed: requests being answered
    // find their connection gone, event streams end at their next look.
    std::promise<void> closed;
    net::post(impl.io, [&impl, &closed] {
        ErrorCode ignored;
        impl.acceptor.close(ignored);
        for (const std::weak_ptr<Connection>& weak : impl.connections)
            if (const std::shared_ptr<Connection> connection = weak.lock()) connection->close();
        impl.connections.clear();
        closed.set_value();
    });
    closed.get_future().wait();
    // The answers still being made write into closed connections, which
    // fails at once, while the I/O thread runs.
    impl.pool.shutdown();
    impl.work.reset();
    impl.io.stop();
    impl.thread.join();
}

}  // namespace olm::capture
