#pragma once

// A TCP relay between a client and an HTTP/1.1 server on this computer (the emulator), for tests of an answer
// lost on the way back. It passes each request and its answer through, one exchange at a time per connection,
// and can lose one answer: it passes the chosen request on, waits for the server's whole answer (so the server
// has acted), then ends the client's connection without sending it a byte of that answer.
//
//     b2emu::Emulator emu;
//     CuttingRelay relay(emu.port());
//     emu.setPublicBaseURL(relay.baseURL());          // the API URL B2 gives out now leads through the relay
//     relay.cutOnce({"/b2_delete_key", CuttingRelay::Connection::reused, CuttingRelay::Ending::close});
//
// Exchanges are held in memory whole (bodies with a Content-Length, as the emulator and libcurl send them), so
// it suits small requests and answers.

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nuvelo::testsupport {

class CuttingRelay {
public:
    // Which request of its connection the cut may take.
    enum class Connection {
        reused, // one sent on a connection that already carried a request (a connection taken from a pool)
        fresh,  // the first request of its connection
    };
    enum class Ending {
        close, // an orderly close (FIN)
        reset, // a reset (RST: SO_LINGER 0)
    };
    struct Cut {
        std::string target; // text the request line's target contains, e.g. "/b2_hide_file"
        Connection connection = Connection::reused;
        Ending ending = Ending::close;
    };

    explicit CuttingRelay(int serverPort);
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    int port() const { return m_port; }
    std::string baseURL() const; // "http://127.0.0.1:<port>"

    // The next request that matches loses its answer; one cut per call.
    void cutOnce(Cut cut);
    // Answers lost so far.
    int cuts() const;

private:
    struct Link {
        int client = -1;
        int server = -1;
        std::thread thread;
        bool finished = false;
    };

    void acceptLoop();
    void serve(Link& link);
    bool takeCut(const std::string& requestLine, bool reused, Ending& ending);

    int m_serverPort;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::list<Link> m_links;
    std::optional<Cut> m_armed;
    int m_cuts = 0;
};

} // namespace nuvelo::testsupport
