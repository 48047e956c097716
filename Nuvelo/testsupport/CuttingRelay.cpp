/*
 * Relays TCP connections from an ephemeral loopback port to a local HTTP server, optionally
 * swallowing one answer. The constructor binds and starts acceptLoop, which connects each accepted
 * client to the server and starts serve on a Link kept in a std::list. serve reads one whole
 * request, forwards it, then reads the whole answer before either passing it on or, when takeCut
 * matches the armed Cut, closing the client side instead. m_mutex guards m_links, m_armed, m_cuts
 * and the closing of link sockets. The destructor stops accepting, shuts down open links and joins
 * every thread.
 */
#include "Nuvelo/testsupport/CuttingRelay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <netinet/in.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace nuvelo::testsupport {

namespace {

// Port 0 lets the kernel choose a free port; the fields are converted to network byte order.
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that would
// kill the test program. Partial sends loop until every byte is out.
bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One recv per call, appending at most 16384 bytes; false on end of stream (0) or on any error
// other than EINTR.
bool receiveMore(int fd, std::string& buffer)
{
    char chunk[16384];
    while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // Casting through unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The value of a header in a message's head ("" when absent).
std::string headerValue(std::string_view head, std::string_view name)
{
    const std::string wanted = lower(name);
    // Starts at the first CRLF, which skips the request or status line. The loop ends once only
    // the final CRLF remains; for "GET / HTTP/1.1\r\nHost: a\r\n\r\n" (27 bytes) it checks "Host:
    // a", then the empty line at 25, and stops because 27 < 27 is false.
    std::size_t start = head.find("\r\n");
    while (start != std::string_view::npos && start + 2 < head.size()) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t colon = line.find(':');
        // Names compare case-insensitively, and the first matching line wins.
        if (colon != std::string_view::npos && lower(line.substr(0, colon)) == wanted) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            return std::string(value);
        }
        start = end;
    }
    return {};
}

// One whole message (head and Content-Length body) from `fd` into `message`; `buffer` keeps what came after it.
// `requestMethod`: empty for a request, else the method of the request this answers.
bool readMessage(int fd, std::string& buffer, std::string& message, const std::string& requestMethod)
{
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!receiveMore(fd, buffer))
            return false;
    // headEnd now counts the blank line's four bytes, so the body starts there.
    headEnd += 4;
    const std::string_view head(buffer.data(), headEnd);
    // The throw ends the connection through the catch in serve.
    if (!headerValue(head, "Transfer-Encoding").empty())
        throw std::runtime_error("CuttingRelay passes bodies with a Content-Length only");
    std::size_t length = 0;
    bool bodiless = false;
    if (!requestMethod.empty()) {
        // Reads the three status digits that follow "HTTP/1.x " in the status line.
        const int status = std::stoi(std::string(head.substr(9, 3)));
        // Answers to HEAD, 1xx, 204 and 304 carry no body even when they send a Content-Length.
        bodiless = requestMethod == "HEAD" || status < 200 || status == 204 || status == 304;
    }
    if (!bodiless) {
        const std::string value = headerValue(head, "Content-Length");
        if (!value.empty())
            length = static_cast<std::size_t>(std::stoull(value));
    }
    // Bytes past this message stay in `buffer` and start the next read, so a pipelined message is
    // not lost.
    while (buffer.size() < headEnd + length)
        if (!receiveMore(fd, buffer))
            return false;
    message = buffer.substr(0, headEnd + length);
    buffer.erase(0, headEnd + length);
    return true;
}

} // namespace

CuttingRelay::CuttingRelay(int serverPort) : m_serverPort(serverPort)
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        throw std::runtime_error("CuttingRelay: no socket");
    const int yes = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    // getsockname reads back the port that the kernel picked for port 0.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 64) != 0
        || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(m_listen);
        throw std::runtime_error("CuttingRelay: cannot listen");
    }
    m_port = ntohs(address.sin_port);
    // The thread starts only after m_port is set, so baseURL is valid from the start.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

CuttingRelay::~CuttingRelay()
{
    // shutdown wakes the blocked accept4 with an error, which acceptLoop treats as the end because
    // m_stopping is already set.
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listen);
    std::vector<std::thread*> threads;
    {
        std::lock_guard lock(m_mutex);
        for (Link& link : m_links) {
            // Links that serve has already closed are skipped, so their socket numbers, possibly
            // reused by now, are not shut down.
            if (!link.finished) {
                ::shutdown(link.client, SHUT_RDWR);
                ::shutdown(link.server, SHUT_RDWR);
            }
            threads.push_back(&link.thread);
        }
    }
    // Joins happen after the lock is released, because each serve takes m_mutex before it returns;
    // joining under the lock would deadlock.
    for (std::thread* thread : threads)
        thread->join();
}

std::string CuttingRelay::baseURL() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void CuttingRelay::cutOnce(Cut cut)
{
    std::lock_guard lock(m_mutex);
    m_armed = std::move(cut);
}

int CuttingRelay::cuts() const
{
    std::lock_guard lock(m_mutex);
    return m_cuts;
}

void CuttingRelay::acceptLoop()
{
    while (true) {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        // Failed accepts are retried unless the relay is stopping.
        if (client < 0) {
            if (m_stopping)
                return;
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(m_serverPort);
        // When the server refuses, closing the client makes the client see its connection end.
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (server >= 0)
                ::close(server);
            ::close(client);
            continue;
        }
        std::lock_guard lock(m_mutex);
        // Checked under the lock, so a connection accepted while the destructor begins is closed
        // instead of getting a thread the destructor might miss.
        if (m_stopping) {
            ::close(server);
            ::close(client);
            return;
        }
        // std::list keeps this Link at the same address as more are added, which the thread's
        // captured reference relies on.
        Link& link = m_links.emplace_back();
        link.client = client;
        link.server = server;
        link.thread = std::thread([this, &link] { serve(link); });
    }
}

bool CuttingRelay::takeCut(const std::string& requestLine, bool reused, Ending& ending)
{
    std::lock_guard lock(m_mutex);
    // The target is matched as a substring of the whole request line, and the request's reused
    // state must equal the armed Connection kind. A match consumes the cut, so only one request
    // per cutOnce is affected.
    if (!m_armed || requestLine.find(m_armed->target) == std::string::npos
        || reused != (m_armed->connection == Connection::reused))
        return false;
    ending = m_armed->ending;
    m_armed.reset();
    ++m_cuts;
    return true;
}

void CuttingRelay::serve(Link& link)
{
    std::string fromClient;
    std::string fromServer;
    // False for the first request; it becomes true once an answer has gone back on this
    // connection.
    bool reused = false;
    try {
        while (true) {
            std::string request;
            if (!readMessage(link.client, fromClient, request, {}))
                break;
            const std::string requestLine = request.substr(0, request.find("\r\n"));
            const std::string method = requestLine.substr(0, requestLine.find(' '));
            Ending ending = Ending::close;
            // The choice is made before forwarding, but the cut only happens after the server's
            // whole answer has been read, so the server has already acted.
            const bool cut = takeCut(requestLine, reused, ending);
            std::string answer;
            if (!sendAll(link.server, request) || !readMessage(link.server, fromServer, answer, method))
                break;
            if (cut) {
                if (ending == Ending::reset) {
                    // Linger on with a zero timeout makes the close below send RST instead of FIN.
                    const linger now{1, 0};
                    ::setsockopt(link.client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                }
                break;
            }
            if (!sendAll(link.client, answer))
                break;
            reused = true;
            // The head is cut after its last header line's CRLF, dropping the blank line and the
            // body before the header search.
            if (lower(headerValue(answer.substr(0, answer.find("\r\n\r\n") + 2), "Connection")) == "close")
                break;
        }
    } catch (...) {
        // A message the relay cannot pass: the connection ends, and the client sees it fail.
    }
    // Closing and marking finished under the lock keeps the destructor from shutting down these
    // sockets after they are closed.
    std::lock_guard lock(m_mutex);
    ::close(link.client);
    ::close(link.server);
    link.finished = true;
}

} // namespace nuvelo::testsupport
