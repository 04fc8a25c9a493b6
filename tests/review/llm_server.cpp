// SPDX-License-Identifier: Apache-2.0

#include "llm_server.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorlane::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads until `want` bytes are there or the peer stops; false on the server's stop.
bool read_more(int fd, std::string& into, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        if (r < 0)
            return false;
        if (r == 0)
            continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

}  // namespace

std::string ChatRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name))
            return v;
    return "";
}

bool ChatConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (stop_.load())
            return false;
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ChatConnection::sleep(std::chrono::milliseconds ms) {
    const auto until = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < until) {
        if (stop_.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stop_.load();
}

ChatServer::ChatServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ChatServer::~ChatServer() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_)
        w.join();
    ::close(listen_fd_);
}

std::vector<ChatRequest> ChatServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ChatServer::serve() {
    while (!stop_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void ChatServer::handle(int fd) {
    std::string data;
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, data, stop_))
            return;
    ChatRequest req;
    std::string_view head(data.data(), head_end);
    std::size_t eol = head.find("\r\n");
    req.request_line = std::string(head.substr(0, eol));
    std::size_t length = 0;
    while (eol != std::string_view::npos) {
        const std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        const std::string_view line = head.substr(
            start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        value.erase(0, value.find_first_not_of(' '));
        if (iequals(name, "Content-Length"))
            length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    while (data.size() < head_end + 4 + length)
        if (!read_more(fd, data, stop_))
            return;
    req.body = data.substr(head_end + 4, length);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    const int now = ++in_flight_;
    for (int seen = most_at_once_.load();
         now > seen && !most_at_once_.compare_exchange_weak(seen, now);) {
    }
    ChatConnection conn(fd, stop_);
    handler_(req, conn);
    --in_flight_;
    ::shutdown(fd, SHUT_WR);
}

std::string http_answer(int status, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [n, v] : fields)
        out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

std::string stream_head() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
           "Connection: close\r\n\r\n";
}

std::string event(const std::string& data) {
    return "data: " + data + "\n\n";
}

std::string delta_event(const std::string& content) {
    nlohmann::json j = {{"object", "chat.completion.chunk"},
                        {"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}};
    return event(j.dump());
}

std::string plain_completion(const std::string& content) {
    nlohmann::json j = {{"object", "chat.completion"},
                        {"choices",
                         {{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", content}}},
                           {"finish_reason", "stop"}}}}};
    return j.dump();
}

}  // namespace vorlane::testing
