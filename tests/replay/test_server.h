// SPDX-License-Identifier: Apache-2.0
#pragma once
// Real servers on 127.0.0.1 for the replay tests: plain HTTP, HTTPS and a forward proxy, each
// on a port of its own that the kernel picks, served from a thread of the test.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace vorlane::testing {

// One request as it arrived on the wire.
struct ReceivedRequest {
    std::string request_line;                                  // "GET /a HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;
    // The value of the first field of that name (case-insensitive), or "\x01absent".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// "HTTP/1.1 <status> <reason>" with the fields, Content-Length and Connection: close.
std::string http_response(int status, const std::string& reason,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& body);

// A certificate and key in PEM, self-signed, for the given DNS names and IP addresses.
struct Certificate {
    std::string cert_pem, key_pem;
};
Certificate make_certificate(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses);

// Serves one request per connection: the handler gets the request and returns the raw bytes
// to send back, after which the connection is closed.
class TestServer {
public:
    using Handler = std::function<std::string(const ReceivedRequest&)>;
    explicit TestServer(Handler handler, const Certificate* tls = nullptr);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path (https for a TLS server).
    std::string url(const std::string& path) const;
    std::vector<ReceivedRequest> requests() const;

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

// A port that accepts connections into its backlog but never answers.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port bound but not listening: connecting to it is refused.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// No test may reach a proxy of the machine it runs on, nor trust its CA bundle; the proxy
// tests set their own.
inline void clear_proxy_environment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "VORLANE_CA_BUNDLE"})
        ::unsetenv(name);
}

}  // namespace vorlane::testing
