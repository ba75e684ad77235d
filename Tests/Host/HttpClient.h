// A small HTTP/1.1 client for the view's tests, over the server's own
// library (Boost.Beast), so that it builds wherever the view does. Every
// operation has a deadline: a server that does not answer fails the test
// instead of hanging it. One connection per request.
//
// Thread affinity: a Client on one thread at a time; separate Clients on
// separate threads at once.
#ifndef OLM_TEST_HTTP_CLIENT_H
#define OLM_TEST_HTTP_CLIENT_H

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olmtest::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int status = 0;
    std::string body;
    Headers headers;

    std::string get_header_value(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (beast::iequals(key, name)) return value;
        return "";
    }
};
using Result = std::optional<Response>;

// What a query parameter's value becomes in a URL.
inline std::string encodeQuery(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Runs the asynchronous operations started on io until they end.
inline void runAll(net::io_context& io) {
    io.restart();
    io.run();
}

class Client {
public:
    Client(std::string host, int port) : host_(std::move(host)), port_(port) {}

    void set_read_timeout(long seconds, long microseconds = 0) {
        timeout_ = std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    }

    Result Get(const std::string& path, const Headers& headers = {}) {
        return request(bhttp::verb::get, path, headers, "");
    }
    Result Post(const std::string& path, const Headers& headers, const std::string& body,
                const std::string& contentType) {
        Headers all = headers;
        all.emplace_back("Content-Type", contentType);
        return request(bhttp::verb::post, path, all, body);
    }
    // A GET whose body is handed to receive as it arrives, until the body
    // ends or receive returns false (the client leaves mid-answer). False
    // when no answer came.
    bool Get(const std::string& path, const std::function<bool(const char*, size_t)>& receive) {
        net::io_context io;
        beast::tcp_stream stream(io);
        if (!connect(io, stream) || !send(io, stream, message(bhttp::verb::get, path, {}, ""))) return false;
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::buffer_body> parser;
        parser.body_limit(boost::none);
        ErrorCode error;
        stream.expires_after(timeout_);
        bhttp::async_read_header(stream, buffer, parser, [&](ErrorCode e, size_t) { error = e; });
        runAll(io);
        if (error) return false;
        while (!parser.is_done()) {
            char chunk[4096];
            parser.get().body().data = chunk;
            parser.get().body().size = sizeof chunk;
            stream.expires_after(timeout_);
            bhttp::async_read_some(stream, buffer, parser, [&](ErrorCode e, size_t) { error = e; });
            runAll(io);
            if (error == bhttp::error::need_buffer) error = {};
            if (error) break;
            const size_t got = sizeof chunk - parser.get().body().size;
            if (got > 0 && !receive(chunk, got)) break;
        }
        stream.close();
        return true;
    }

private:
    bhttp::request<bhttp::string_body> message(bhttp::verb verb, const std::string& path, const Headers& headers,
                                               const std::string& body) const {
        bhttp::request<bhttp::string_body> out{verb, path, 11};
        out.set(bhttp::field::host, host_ + ":" + std::to_string(port_));
        for (const auto& [name, value] : headers) out.set(name, value);
        if (verb == bhttp::verb::post) {
            out.body() = body;
            out.content_length(body.size());
        }
        return out;
    }

    bool connect(net::io_context& io, beast::tcp_stream& stream) {
        ErrorCode error;
        stream.expires_after(timeout_);
        stream.async_connect(tcp::endpoint(net::ip::make_address(host_), static_cast<unsigned short>(port_)),
                             [&](ErrorCode e) { error = e; });
        runAll(io);
        return !error;
    }

    bool send(net::io_context& io, beast::tcp_stream& stream, const bhttp::request<bhttp::string_body>& out) {
        ErrorCode error;
        stream.expires_after(timeout_);
        bhttp::async_write(stream, out, [&](ErrorCode e, size_t) { error = e; });
        runAll(io);
        return !error;
    }

    Result request(bhttp::verb verb, const std::string& path, const Headers& headers, const std::string& body) {
        net::io_context io;
        beast::tcp_stream stream(io);
        if (!connect(io, stream)) return std::nullopt;
        // The server may refuse by the headers and stop reading the body:
        // its answer counts even when the rest of the body cannot be sent.
        send(io, stream, message(verb, path, headers, body));
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        ErrorCode error;
        stream.expires_after(timeout_);
        bhttp::async_read(stream, buffer, parser, [&](ErrorCode e, size_t) { error = e; });
        runAll(io);
        stream.close();
        if (error) return std::nullopt;
        Response response;
        response.status = int(parser.get().result_int());
        response.body = parser.get().body();
        for (const auto& field : parser.get())
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        return response;
    }

    std::string host_;
    int port_;
    std::chrono::steady_clock::duration timeout_ = std::chrono::seconds(30);
};

// A connection of the test's own to the server on this machine's loopback
// address, to write raw bytes on and read raw bytes from.
class RawConnection {
public:
    explicit RawConnection(int port) : stream_(io_) {
        ErrorCode error;
        stream_.expires_after(std::chrono::seconds(30));
        stream_.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                              [&](ErrorCode e) { error = e; });
        runAll(io_);
        connected_ = !error;
    }
    bool connected() const { return connected_; }
    bool write(const std::string& bytes) {
        ErrorCode error;
        stream_.expires_after(std::chrono::seconds(30));
        net::async_write(stream_, net::buffer(bytes), [&](ErrorCode e, size_t) { error = e; });
        runAll(io_);
        return !error;
    }
    // What arrives before the deadline, appended to into; false once the
    // server has closed the connection (or reset it).
    bool readUntil(std::chrono::steady_clock::time_point deadline, std::string& into) {
        char buffer[4096];
        ErrorCode error;
        size_t got = 0;
        stream_.expires_at(deadline);
        stream_.async_read_some(net::buffer(buffer), [&](ErrorCode e, size_t n) {
            error = e;
            got = n;
        });
        runAll(io_);
        into.append(buffer, got);
        if (error == beast::error::timeout) {
            timedOut_ = true;
            return true;
        }
        return !error;
    }
    bool timedOut() const { return timedOut_; }
    void close() { stream_.close(); }

private:
    net::io_context io_;
    beast::tcp_stream stream_;
    bool connected_ = false;
    bool timedOut_ = false;
};

}  // namespace olmtest::http

#endif
