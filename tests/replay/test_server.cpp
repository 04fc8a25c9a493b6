// SPDX-License-Identifier: Apache-2.0
#include "test_server.h"

#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorlane::testing {
namespace {

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A socket bound to 127.0.0.1 on a port the kernel picks.
int bound_socket(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

std::string openssl_error() {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

// Plain or TLS reads and writes on one accepted connection.
class Connection {
public:
    Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx != nullptr) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd);
            ok_ = SSL_accept(ssl_) == 1;  // fails when the client rejects the certificate
        }
    }
    ~Connection() {
        if (ssl_ != nullptr) {
            if (ok_)
                SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    long read(char* buf, std::size_t n) {
        if (ssl_ != nullptr)
            return SSL_read(ssl_, buf, static_cast<int>(n));
        return ::recv(fd_, buf, n, 0);
    }
    void write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const long n =
                ssl_ != nullptr
                    ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                    : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool ok_ = true;
};

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name))
            return v;
    return "\x01"
           "absent";
}

bool ReceivedRequest::has_header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name))
            return true;
    return false;
}

std::string http_response(int status, const std::string& reason,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [n, v] : fields)
        out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

Certificate make_certificate(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (key == nullptr || x == nullptr)
        throw std::runtime_error("certificate: " + openssl_error());
    X509_set_version(x, 2);
    std::random_device rd;
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(rd() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    const std::string cn = dns_names.empty() ? "vorlane test" : dns_names.front();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    std::string san;
    for (const auto& d : dns_names)
        san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : ip_addresses)
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                                     {NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_subject_key_identifier, "hash"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        if (ext == nullptr)
            throw std::runtime_error("certificate: " + openssl_error());
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(x, key, EVP_sha256()) == 0)
        throw std::runtime_error("certificate: " + openssl_error());
    auto to_pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return pem;
    };
    Certificate c;
    c.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    c.key_pem = to_pem(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

TestServer::TestServer(Handler handler, const Certificate* tls) : handler_(std::move(handler)) {
    std::signal(SIGPIPE, SIG_IGN);
    if (tls != nullptr) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        const bool ok = cert != nullptr && key != nullptr &&
                        SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx_, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok)
            throw std::runtime_error("TLS server: " + openssl_error());
    }
    listen_fd_ = bound_socket(&port_);
    if (::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("listen failed");
    thread_ = std::thread([this] { serve(); });
}

TestServer::~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    if (ctx_ != nullptr)
        SSL_CTX_free(ctx_);
}

std::string TestServer::url(const std::string& path) const {
    return std::string(ctx_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        timeval tv{5, 0};  // a client that stops talking cannot hang the test
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        handle(fd);
    }
}

void TestServer::handle(int fd) {
    Connection conn(fd, ctx_);
    if (!conn.ok())
        return;
    std::string data;
    char buf[8192];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const long n = conn.read(buf, sizeof buf);
        if (n <= 0 || data.size() > (1 << 20))
            return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ReceivedRequest req;
    const std::string head = data.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    req.request_line = head.substr(0, pos);
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    if (req.has_header("Content-Length"))
        length = std::stoul(req.header("Content-Length"));
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
        const long n = conn.read(buf, sizeof buf);
        if (n <= 0)
            break;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    conn.write(handler_(req));
}

SilentPort::SilentPort() {
    fd_ = bound_socket(&port_);
    ::listen(fd_, 16);
}
SilentPort::~SilentPort() {
    ::close(fd_);
}

RefusedPort::RefusedPort() {
    fd_ = bound_socket(&port_);
}
RefusedPort::~RefusedPort() {
    ::close(fd_);
}

}  // namespace vorlane::testing
