#pragma once
// A tiny HTTP server for tests: answers every request on 127.0.0.1 with one
// canned raw response (status line, headers and body exactly as given), so
// tests can play an outside service that misbehaves.

#include <atomic>
#include <string>
#include <thread>

namespace twtest {

class FakeHttpServer {
public:
    // Port 0 picks a free port.
    FakeHttpServer(unsigned short port, std::string raw_response);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    unsigned short port() const { return port_; }
    int requests() const { return requests_.load(); }

    // A response with a Content-Length header.
    static std::string response(int status, const std::string& body, const std::string& extra_headers = {});
    // A chunked response that declares no length.
    static std::string chunked_response(int status, const std::string& body);

private:
    void serve();
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::string raw_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace twtest
