#include "b2emu/HttpServer.h"

#include "b2emu/Codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace b2emu {

namespace {

// Size of the read buffer for heads and bodies, and so the most a single receive can return.
constexpr size_t kChunk = 256 * 1024;
// Checked before each receive, so a head may grow up to kMaxHead plus one kChunk before the
// connection is dropped.
constexpr size_t kMaxHead = 256 * 1024;
// Poll timeout per receive: a peer silent for a minute is treated like one that closed the stream.
constexpr int kIdleMillis = 60'000;

// Sizes are compared first so std::equal never reads past b; the unsigned char cast keeps tolower
// defined for bytes above 127.
bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Unknown codes get a generic phrase so the status line stays well-formed.
const char* reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Loops over partial sends. MSG_NOSIGNAL turns a peer that closed into an error return rather than
// SIGPIPE.
bool sendAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// recv with an idle limit; 0 on end of stream or time-out, -1 on error.
ssize_t receive(int fd, char* buffer, size_t size)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each poll restarts the idle limit, so only a full minute without data ends the read.
        const int ready = ::poll(&p, 1, kIdleMillis);
        if (ready == 0)
            return 0;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Reads a Content-Length body: first bytes already buffered in pending, then the socket, never
// more than m_remaining, so a pipelined next request stays unread.
class SocketBody : public BodyReader {
public:
    SocketBody(int fd, std::string& pending, uint64_t length, bool expectContinue)
        : m_fd(fd), m_pending(pending), m_remaining(length), m_expectContinue(expectContinue)
    {
    }

    bool read(const std::function<bool(const char*, size_t)>& sink) override
    {
        // One-shot: a second call feeds nothing and only reports whether the first failed.
        if (m_started)
            return !m_failed;
        m_started = true;
        // 100 Continue is sent only if the client asked for it, a body is due, and none of it has
        // arrived yet.
        if (m_expectContinue && m_remaining > 0 && m_pending.empty()) {
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!sendAll(m_fd, kContinue, sizeof kContinue - 1))
                return fail();
        }
        if (!m_pending.empty() && m_remaining > 0) {
            // E.g. pending holds 10 bytes and 4 remain: 4 go to the sink and 6 stay in pending for
            // the next request.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(m_pending.size(), m_remaining));
            const bool ok = sink(m_pending.data(), n);
            m_pending.erase(0, n);
            m_remaining -= n;
            // A stopping sink does not set m_failed, but m_remaining stays above zero, so
            // complete() is false and serve closes the connection.
            if (!ok)
                return false;
        }
        std::string buffer(kChunk, '\0');
        while (m_remaining > 0) {
            const ssize_t n =
                receive(m_fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), m_remaining)));
            if (n <= 0)
                return fail();
            m_remaining -= static_cast<uint64_t>(n);
            if (!sink(buffer.data(), static_cast<size_t>(n)))
                return false;
        }
        return true;
    }

    // serve keeps the connection only when this holds. A handler that never called read leaves a
    // nonzero m_remaining and forces a close.
    bool complete() const { return m_remaining == 0 && !m_failed; }

protected:
    // Reads up to `size` bytes of the stream (pending bytes first); 0 at its end or on failure.
    size_t pull(char* out, size_t size)
    {
        if (!m_pending.empty()) {
            const size_t n = std::min(size, m_pending.size());
            std::memcpy(out, m_pending.data(), n);
            m_pending.erase(0, n);
            return n;
        }
        const ssize_t n = receive(m_fd, out, size);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    // Reads one byte at a time so nothing past the newline is consumed. Gives up after 4096 bytes
    // or on end of stream, and strips a trailing CR.
    bool pullLine(std::string& line)
    {
        line.clear();
        char c;
        while (line.size() < 4096) {
            if (pull(&c, 1) != 1)
                return false;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            line.push_back(c);
        }
        return false;
    }

    bool fail()
    {
        m_failed = true;
        return false;
    }

    int m_fd;
    // A reference to serve's buffer, so bytes this reader leaves behind are the start of the next
    // request.
    std::string& m_pending;
    uint64_t m_remaining;
    bool m_expectContinue;
    bool m_started = false;
    bool m_failed = false;
};

// A body in chunked transfer coding (JSON calls may arrive so; uploads are refused by the emulator's front).
class ChunkedBody final : public SocketBody {
public:
    // The base length is 0; serve uses done() for this reader, not complete().
    ChunkedBody(int fd, std::string& pending, bool expectContinue) : SocketBody(fd, pending, 0, expectContinue) {}

    bool read(const std::function<bool(const char*, size_t)>& sink) override
    {
        // One-shot like the base: later calls only report whether the body ended cleanly.
        if (m_begun)
            return m_done;
        m_begun = true;
        if (m_expectContinue && m_pending.empty()) {
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!sendAll(m_fd, kContinue, sizeof kContinue - 1))
                return false;
        }
        std::string line, buffer(kChunk, '\0');
        for (;;) {
            if (!pullLine(line))
                return false;
            size_t size = 0;
            try {
                // stoul stops at the first non-hex character, so chunk extensions are ignored:
                // "1a;x=y" gives 26.
                size = std::stoul(line, nullptr, 16);
            } catch (const std::exception&) {
                return false;
            }
            if (size == 0) {
                // Trailer lines are read and dropped until the blank line; a failed read also ends
                // this loop and still counts as done.
                while (pullLine(line) && !line.empty()) {
                }
                m_done = true;
                return true;
            }
            while (size > 0) {
                // pull serves bytes left in pending before reading the socket.
                const size_t n = pull(buffer.data(), std::min(size, buffer.size()));
                if (n == 0 || !sink(buffer.data(), n))
                    return false;
                size -= n;
            }
            // Consumes the CRLF after the chunk data without checking its contents.
            if (!pullLine(line))
                return false;
        }
    }

    bool done() const { return m_done; }

private:
    bool m_begun = false;
    bool m_done = false;
};

}  // namespace

// Case-insensitive lookup that returns the first match in arrival order; later duplicates are not
// seen.
std::optional<std::string> HttpRequest::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (equalsIgnoreCase(k, name))
            return v;
    return std::nullopt;
}

HttpServer::HttpServer(Handler handler) : m_handler(std::move(handler)) {}

HttpServer::~HttpServer()
{
    stop();
}

int64_t HttpServer::dateNow() const
{
    if (m_dateClock)
        return m_dateClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Port 0 lets the kernel choose a port; getsockname then reports the real one.
int HttpServer::start(int port)
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        throw std::runtime_error("cannot create a socket");
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listenFd, 512) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return ntohs(addr.sin_port);
}

void HttpServer::stop()
{
    // exchange makes stop idempotent, so an explicit call followed by the destructor's call is
    // harmless.
    if (m_stopping.exchange(true))
        return;
    // Shutting the listening socket makes a blocked accept4 return so the loop can see m_stopping.
    if (m_listenFd >= 0)
        ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    // Closed only after the join, so the accept thread never uses a closed descriptor.
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    std::list<Connection> connections;
    {
        std::lock_guard lock(m_mutex);
        // Connections marked done have already closed their fd and it may have been reused, so
        // only live ones are shut down. That wakes their blocked poll so the threads return.
        for (auto& c : m_connections)
            if (!c.done)
                ::shutdown(c.fd, SHUT_RDWR);
        // Joined outside the lock because each connection thread takes m_mutex on exit, and
        // joining under it would deadlock.
        connections.splice(connections.end(), m_connections);
    }
    for (auto& c : connections)
        if (c.thread.joinable())
            c.thread.join();
}

void HttpServer::acceptLoop()
{
    while (!m_stopping) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (m_stopping)
                return;
            // When descriptors run out, back off briefly instead of ending the loop.
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(m_mutex);
        // Reaps finished threads. done is set under this mutex as the thread's last step, so join
        // returns promptly.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->done) {
                it->thread.join();
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
        // Checked again under the lock, because stop splices the list under it: a connection added
        // afterwards would never be joined.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        // std::list keeps c at a fixed address while other entries are erased, so the thread may
        // capture &c.
        Connection& c = m_connections.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, fd, &c] {
            serve(fd);
            std::lock_guard inner(m_mutex);
            ::close(fd);
            c.done = true;
        });
    }
}

void HttpServer::serve(int fd)
{
    std::string pending;
    std::string buffer(kChunk, '\0');
    // One iteration per request on a keep-alive connection.
    for (;;) {
        // Request line and headers.
        size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            if (pending.size() > kMaxHead)
                return;
            const ssize_t n = receive(fd, buffer.data(), buffer.size());
            if (n <= 0)
                return;
            pending.append(buffer.data(), static_cast<size_t>(n));
        }
        const std::string head = pending.substr(0, headEnd);
        // The head and its blank line are removed; whatever follows is the start of the body.
        pending.erase(0, headEnd + 4);

        HttpRequest request;
        std::string version;
        size_t lineEnd = head.find("\r\n");
        {
            const std::string line = head.substr(0, lineEnd);
            const auto a = line.find(' ');
            const auto b = line.rfind(' ');
            // The method runs to the first space and the version follows the last, e.g. "GET /a?b
            // HTTP/1.1". A line with one space is rejected.
            if (a == std::string::npos || b == a)
                return;
            request.method = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            version = line.substr(b + 1);
        }
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            // Lines without a colon are skipped.
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            // If the value is all blanks, find_first_not_of gives npos and the whole value is
            // erased.
            value.erase(0, value.find_first_not_of(" \t"));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            request.headers.emplace_back(line.substr(0, colon), value);
        }

        uint64_t length = 0;
        bool chunked = false;
        // A chunked Transfer-Encoding wins: the plain reader then gets length 0.
        if (auto te = request.header("Transfer-Encoding"); te && te->find("chunked") != std::string::npos)
            chunked = true;
        if (auto cl = request.header("Content-Length")) {
            try {
                length = std::stoull(*cl);
            } catch (const std::exception&) {
                return;
            }
        }
        const bool expectContinue = equalsIgnoreCase(request.header("Expect").value_or(""), "100-continue");
        // Both readers are built, but only the one chosen below is handed to the handler.
        SocketBody plainBody(fd, pending, chunked ? 0 : length, expectContinue);
        ChunkedBody chunkedBody(fd, pending, expectContinue);
        BodyReader& body = chunked ? static_cast<BodyReader&>(chunkedBody) : plainBody;

        HttpResponse response;
        try {
            m_handler(request, body, response);
        } catch (...) {
            // Anything the handler had already set is discarded before the 500 is built.
            response = HttpResponse{};
            response.status = 500;
            response.body = "{\"status\": 500, \"code\": \"internal_error\", \"message\": \"unexpected failure\"}";
            response.setHeader("Content-Type", "application/json;charset=UTF-8");
        }

        bool keepAlive = version == "HTTP/1.1" && !equalsIgnoreCase(request.header("Connection").value_or(""), "close");
        // Unread body bytes would be parsed as the next request, so an unfinished body closes the
        // connection.
        if ((chunked ? !chunkedBody.done() : !plainBody.complete()) || response.cutAfter || m_stopping)
            keepAlive = false;

        const bool streamed = static_cast<bool>(response.provider);
        const uint64_t bodyLength = streamed ? response.length : response.body.size();
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
        bool hasLength = false, hasDate = false;
        for (const auto& [k, v] : response.headers) {
            hasLength = hasLength || equalsIgnoreCase(k, "Content-Length");
            hasDate = hasDate || equalsIgnoreCase(k, "Date");
            out += k + ": " + v + "\r\n";
        }
        if (!hasDate)
            out += "Date: " + httpDate(dateNow()) + "\r\n";
        // A Content-Length the handler set is sent as is, and nothing checks it against the body.
        if (!hasLength)
            out += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
        if (!keepAlive)
            out += "Connection: close\r\n";
        out += "\r\n";
        const bool withBody = request.method != "HEAD";
        // Small in-memory bodies go out with the head in one send; streamed, large or cut bodies
        // follow the head separately.
        if (withBody && !streamed && bodyLength <= 64 * 1024 && !response.cutAfter) {
            out += response.body;
            if (!sendAll(fd, out.data(), out.size()))
                return;
        } else {
            if (!sendAll(fd, out.data(), out.size()))
                return;
            if (withBody) {
                uint64_t sent = 0;
                const uint64_t limit = response.cutAfter.value_or(UINT64_MAX);
                auto write = [&](const char* p, size_t n) {
                    // E.g. limit 100, sent 90, n 30: 10 bytes are sent and false stops the
                    // provider.
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, limit - sent));
                    if (take > 0 && !sendAll(fd, p, take))
                        return false;
                    sent += take;
                    return take == n;
                };
                const bool ok = streamed ? response.provider(write) : write(response.body.data(), response.body.size());
                // A short or cut body breaks the announced length, so the connection is closed.
                if (!ok || sent != bodyLength)
                    return;
            }
        }
        if (!keepAlive)
            return;
    }
}

}  // namespace b2emu
