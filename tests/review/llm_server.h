// SPDX-License-Identifier: Apache-2.0
#pragma once
// A chat endpoint on 127.0.0.1 for the review tests: each connection is served on a thread of
// its own by a handler that writes the answer when and as it likes (all at once, as events over
// time, never, or without end), so that timeouts, streams and concurrency can be shown.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorlane::testing {

struct ChatRequest {
    std::string request_line;  // "POST /v1/chat/completions HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // "" when absent
};

class ChatConnection {
public:
    ChatConnection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    // False once the client has gone or the server stops.
    bool write(std::string_view bytes);
    // Waits, waking early when the server stops; false then.
    bool sleep(std::chrono::milliseconds ms);
    bool stopping() const { return stop_.load(); }

private:
    int fd_;
    const std::atomic<bool>& stop_;
};

class ChatServer {
public:
    using Handler = std::function<void(const ChatRequest&, ChatConnection&)>;
    explicit ChatServer(Handler handler);
    ~ChatServer();
    ChatServer(const ChatServer&) = delete;
    ChatServer& operator=(const ChatServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<ChatRequest> requests() const;
    int most_at_once() const { return most_at_once_.load(); }

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> in_flight_{0};
    std::atomic<int> most_at_once_{0};
    mutable std::mutex mutex_;
    std::vector<ChatRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// A whole HTTP/1.1 answer with Content-Length and Connection: close.
std::string http_answer(int status, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& fields = {
                            {"Content-Type", "application/json"}});
// The head of an event stream (no length: the connection's end ends it).
std::string stream_head();
// One event: "data: <data>\n\n".
std::string event(const std::string& data);
// The event of one content delta, and a plain answer's JSON document.
std::string delta_event(const std::string& content);
std::string plain_completion(const std::string& content);

}  // namespace vorlane::testing
