#pragma once

// A small HTTP/1.1 server for the emulator: one thread per connection, keep-alive, Content-Length bodies streamed
// in both directions, raw request headers and target (B2 percent-encodes names in headers, so the emulator must see
// them exactly as sent), and a way to cut a connection in the middle of an answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace b2emu {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    HeaderPairs headers;  // names and values as sent
    std::optional<std::string> header(std::string_view name) const;
};

// The request body, read at most once, as it arrives.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Feeds the remaining body to `sink`; false when the connection failed or the sink stopped.
    virtual bool read(const std::function<bool(const char*, size_t)>& sink) = 0;
    // Drops the remaining body; false when the connection failed.
    bool drain()
    {
        return read([](const char*, size_t) { return true; });
    }
};

struct HttpResponse {
    int status = 200;
    HeaderPairs headers;
    std::string body;
    // A streamed body of `length` bytes: the provider writes [offset, offset + length) through `write`.
    uint64_t length = 0;
    std::function<bool(const std::function<bool(const char*, size_t)>& write)> provider;
    // Cut the connection after sending this many bytes of the body (fault injection).
    std::optional<uint64_t> cutAfter;
    void setHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, BodyReader&, HttpResponse&)>;
    explicit HttpServer(Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The clock of the Date header every answer carries (milliseconds since the epoch); the system clock by default.
    void setDateClock(std::function<int64_t()> clock) { m_dateClock = std::move(clock); }

    // Binds 127.0.0.1:port (0 = any free port) and starts accepting; returns the port.
    int start(int port);
    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    int64_t dateNow() const;

    Handler m_handler;
    std::function<int64_t()> m_dateClock;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    struct Connection {
        int fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Connection> m_connections;
};

}  // namespace b2emu
