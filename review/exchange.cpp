// SPDX-License-Identifier: Apache-2.0
// One chat request through libcurl, read as server-sent events or as one JSON document, with
// retries, and several prompts on worker threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "model/error.h"
#include "model/json.h"
#include "model/text.h"
#include "review/quillon.h"

namespace vorlane::quillon {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init is not safe to run twice at once, and ask_all calls from several threads.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw Error(curl_easy_strerror(rc));
    });
}

struct EasyCloser {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCloser {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class HeaderList {
public:
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list_.get(), line.c_str());
        if (next == nullptr)
            throw Error("out of memory while building the header fields");
        (void)list_.release();  // `next` heads the same chain
        list_.reset(next);
    }
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, ListCloser> list_;
};

template <class T>
void set(CURL* curl, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK)
        throw Error(curl_easy_strerror(rc));
}

long at_least_1ms(std::chrono::milliseconds ms) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, LONG_MAX));
}

bool cancelled(const Options& options) {
    return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

// Replaces the secret in a text that arrives in pieces: a piece's end that may begin the
// secret is held back until the next piece shows whether it does.
class Redactor {
public:
    explicit Redactor(std::string secret) : secret_(std::move(secret)) {}

    std::string feed(std::string_view piece) {
        if (secret_.empty())
            return std::string(piece);
        pending_ += piece;
        std::string out;
        for (std::size_t at; (at = pending_.find(secret_)) != std::string::npos;) {
            out.append(pending_, 0, at);
            out += redaction;
            pending_.erase(0, at + secret_.size());
        }
        std::size_t keep = std::min(pending_.size(), secret_.size() - 1);
        while (keep > 0 && !pending_.ends_with(std::string_view(secret_).substr(0, keep)))
            --keep;
        out.append(pending_, 0, pending_.size() - keep);
        pending_.erase(0, pending_.size() - keep);
        return out;
    }
    std::string finish() { return std::exchange(pending_, std::string()); }

private:
    std::string secret_;
    std::string pending_;
};

// The longest start of `s` no longer than `limit` bytes that does not split a UTF-8 sequence.
std::size_t utf8_cut(std::string_view s, std::size_t limit) {
    if (limit >= s.size())
        return s.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// A short, printable sample of what the endpoint sent, for a failure message.
std::string sample(std::string_view bytes) {
    constexpr std::size_t most = 300;
    std::string s = text::utf8_lossy(bytes.substr(0, utf8_cut(bytes, most)));
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    s = text::trim(s);
    if (bytes.size() > most)
        s += "...";
    return s;
}

// The endpoint's own words in an error document: OpenAI's {"error":{"message":...}}, a plain
// {"error":"..."} (llama.cpp, Ollama), or {"message"} / {"detail"}.
std::optional<std::string> error_message(const json::Value& doc) {
    if (!doc.is_object())
        return std::nullopt;
    if (const auto e = doc.find("error"); e != doc.end()) {
        if (e->is_string())
            return e->get<std::string>();
        if (e->is_object()) {
            if (const auto m = e->find("message"); m != e->end() && m->is_string())
                return m->get<std::string>();
            return e->dump();
        }
    }
    for (const char* name : {"message", "detail"})
        if (const auto m = doc.find(name); m != doc.end() && m->is_string())
            return m->get<std::string>();
    return std::nullopt;
}

// The state of one attempt, shared with libcurl's callbacks.
struct Transfer {
    const Options* options = nullptr;
    std::size_t index = 0;
    const DeltaCallback* on_delta = nullptr;
    std::string key;
    CURL* curl = nullptr;
    Clock::time_point start;
    std::size_t raw_limit = 0;

    bool decided = false;  // status and content type seen
    bool sse = false;
    long status = 0;
    std::string raw;    // the plain body (or the error document)
    std::string line;   // an event stream's unfinished line
    std::string event;  // the data lines of the current event
    bool got_first = false;
    bool done = false;  // "[DONE]" or a finish reason arrived
    bool cut = false;   // max_answer_bytes reached
    std::size_t content_bytes = 0;
    Redactor redactor{""};
    std::string answer;
    std::optional<std::string> failure;  // set by a callback that stopped the transfer
    bool timed_out_first = false;
    bool stopped_by_cancel = false;

    // Redacted before it is cut, so that no part of the key survives the cut.
    std::string shown(std::string_view bytes) const { return sample(redact(bytes, key)); }

    void emit(std::string_view piece) {
        if (piece.empty())
            return;
        if (on_delta != nullptr && *on_delta) {
            try {
                (*on_delta)(index, piece);
            } catch (const std::exception& e) {
                failure = std::string("the delta callback failed: ") + e.what();
            } catch (...) {
                failure = "the delta callback failed";
            }
        }
        answer += piece;
    }

    // False once the answer is full and the transfer should stop.
    bool add_content(std::string_view piece) {
        got_first = true;
        const std::size_t room = options->max_answer_bytes - content_bytes;
        if (piece.size() > room) {
            piece = piece.substr(0, utf8_cut(piece, room));
            cut = true;
        }
        content_bytes += piece.size();
        emit(redactor.feed(piece));
        return !cut && !failure;
    }

    void flush() { emit(redactor.finish()); }

    // One complete event of the stream; false to stop the transfer.
    bool dispatch(const std::string& data) {
        if (done)
            return true;
        if (data == "[DONE]") {
            done = true;
            return true;
        }
        json::Value doc;
        try {
            doc = json::parse(data);
        } catch (const std::exception& e) {
            failure =
                "malformed event from the endpoint (" + std::string(e.what()) + "): " + shown(data);
            return false;
        }
        if (auto message = error_message(doc); message && doc.contains("error")) {
            failure = "the endpoint reported an error: " + shown(*message);
            return false;
        }
        try {
            const json::Value& choice = doc.at("choices").at(0);
            if (const auto delta = choice.find("delta"); delta != choice.end()) {
                if (const auto c = delta->find("content"); c != delta->end() && c->is_string())
                    if (!add_content(c->get_ref<const std::string&>()))
                        return false;
            }
            if (const auto f = choice.find("finish_reason"); f != choice.end() && !f->is_null())
                done = true;
        } catch (const json::Value::exception&) {
            // An event without choices (usage, a keep-alive of some servers) carries no text.
            if (!doc.is_object()) {
                failure = "malformed event from the endpoint: " + shown(data);
                return false;
            }
        }
        return true;
    }

    bool take_line(std::string_view l) {
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        if (l.empty()) {
            if (event.empty())
                return true;
            const std::string data = std::exchange(event, std::string());
            return dispatch(data);
        }
        if (l.front() == ':')
            return true;  // a comment
        if (l.starts_with("data:")) {
            l.remove_prefix(5);
            if (!l.empty() && l.front() == ' ')
                l.remove_prefix(1);
            if (!event.empty())
                event += '\n';
            event += l;
            return true;
        }
        return true;  // event:, id:, retry: change nothing here
    }

    bool take_stream(std::string_view bytes) {
        line += bytes;
        std::size_t from = 0;
        for (std::size_t nl; (nl = line.find('\n', from)) != std::string::npos; from = nl + 1)
            if (!take_line(std::string_view(line).substr(from, nl - from))) {
                line.clear();
                return false;
            }
        line.erase(0, from);
        if (line.size() + event.size() > raw_limit) {
            failure =
                "an event from the endpoint is longer than " + std::to_string(raw_limit) + " bytes";
            return false;
        }
        return true;
    }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        if (!t->decided) {
            t->decided = true;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
            const char* type = nullptr;
            curl_easy_getinfo(t->curl, CURLINFO_CONTENT_TYPE, &type);
            t->sse = t->status / 100 == 2 && type != nullptr &&
                     std::string_view(type).find("text/event-stream") != std::string_view::npos;
        }
        if (t->sse)
            return t->take_stream(std::string_view(data, n)) ? n : 0;
        t->got_first = true;
        if (n > t->raw_limit - t->raw.size()) {
            t->failure =
                "the endpoint's answer is longer than " + std::to_string(t->raw_limit) + " bytes";
            return 0;
        }
        t->raw.append(data, n);
    } catch (const std::exception& e) {
        t->failure = e.what();
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (cancelled(*t->options)) {
        t->stopped_by_cancel = true;
        return 1;
    }
    if (!t->got_first && Clock::now() - t->start > t->options->first_token_timeout) {
        t->timed_out_first = true;
        return 1;
    }
    return 0;
}

struct Attempt {
    Answer answer;
    bool retryable = false;
    std::optional<std::chrono::milliseconds> wait;  // what Retry-After asked for
};

Attempt fail(std::string message, long status = 0) {
    Attempt a;
    a.answer.failed = true;
    a.answer.text = std::move(message);
    a.answer.status = status;
    return a;
}

Attempt one_attempt(const Settings& settings, const std::string& url, const std::string& key,
                    const std::string& body, const Options& options, std::size_t index,
                    const DeltaCallback& on_delta) {
    HeaderList fields;
    fields.add("Content-Type: application/json");
    fields.add(settings.stream ? "Accept: text/event-stream, application/json"
                               : "Accept: application/json");
    fields.add("Expect:");
    if (!key.empty())
        fields.add("Authorization: Bearer " + key);

    std::unique_ptr<CURL, EasyCloser> handle(curl_easy_init());
    if (!handle)
        return fail("cannot create an HTTP client handle");
    CURL* curl = handle.get();
    char error[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.options = &options;
    t.index = index;
    t.on_delta = &on_delta;
    t.curl = curl;
    t.key = key;
    t.redactor = Redactor(key);
    // Room for the answer written as JSON escapes, and for the envelope around it.
    t.raw_limit = std::min<std::size_t>(options.max_answer_bytes, SIZE_MAX / 8) * 6 + (1u << 20);

    set(curl, CURLOPT_ERRORBUFFER, error);
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_URL, url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The key goes to the configured host alone: a redirect is an answer, not a way on.
    set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, at_least_1ms(options.connect_timeout));
    set(curl, CURLOPT_TIMEOUT_MS, at_least_1ms(options.total_timeout));
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    std::optional<std::string> ca_file = options.ca_file;
    if (!ca_file) {
        if (const char* env = std::getenv("VORLANE_CA_BUNDLE"); env != nullptr && *env != '\0')
            ca_file = env;
    }
    if (ca_file) {
        set(curl, CURLOPT_CAINFO, ca_file->c_str());
        set(curl, CURLOPT_PROXY_CAINFO, ca_file->c_str());
    }
    const std::string scheme = url.substr(0, url.find(':'));
    if (const auto it = options.proxies.find(scheme);
        it != options.proxies.end() && !it->second.empty())
        set(curl, CURLOPT_PROXY, it->second.c_str());
    set(curl, CURLOPT_USERAGENT, "vorlane-review");
    set(curl, CURLOPT_HTTPHEADER, fields.get());
    set(curl, CURLOPT_POST, 1L);
    set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(curl, CURLOPT_POSTFIELDS, body.data());
    set(curl, CURLOPT_WRITEFUNCTION, on_write);
    set(curl, CURLOPT_WRITEDATA, &t);
    set(curl, CURLOPT_NOPROGRESS, 0L);
    set(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(curl, CURLOPT_XFERINFODATA, &t);

    t.start = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    if (!t.decided)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);

    if (t.stopped_by_cancel)
        return fail("cancelled", t.status);
    if (t.timed_out_first)
        return fail("no answer from " + url + " within " +
                        std::to_string(at_least_1ms(options.first_token_timeout)) +
                        " milliseconds (the first-token time limit)",
                    t.status);
    if (t.failure)
        return fail(*t.failure, t.status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
        Attempt a = fail(error[0] != '\0' ? error : curl_easy_strerror(rc), t.status);
        a.retryable = rc == CURLE_COULDNT_CONNECT;
        return a;
    }

    if (t.status / 100 != 2) {
        std::string message = "HTTP " + std::to_string(t.status) + " from " + url;
        std::optional<std::string> said;
        try {
            said = error_message(json::parse(t.raw));
        } catch (const std::exception&) {
        }
        if (said)
            message += ": " + t.shown(*said);
        else if (!text::trim(t.raw).empty())
            message += ": " + t.shown(t.raw);
        Attempt a = fail(std::move(message), t.status);
        a.retryable = t.status == 429 || t.status / 100 == 5;
        curl_header* h = nullptr;
        if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK &&
            h != nullptr && h->value != nullptr)
            a.wait = retry_after(h->value);
        return a;
    }

    if (t.sse) {
        if (!t.cut && !t.event.empty() && !t.dispatch(std::exchange(t.event, std::string())))
            return fail(*t.failure, t.status);
        if (!t.done && !t.cut)
            return fail("the answer's stream from " + url +
                            " ended before its end mark ([DONE]) "
                            "after " +
                            std::to_string(t.content_bytes) + " bytes of content",
                        t.status);
    } else {
        json::Value doc;
        try {
            doc = json::parse(t.raw);
        } catch (const std::exception& e) {
            return fail("the endpoint's answer is not JSON (" + std::string(e.what()) +
                            "): " + t.shown(t.raw),
                        t.status);
        }
        if (auto message = error_message(doc); message && doc.contains("error"))
            return fail("the endpoint reported an error: " + t.shown(*message), t.status);
        const json::Value* content = nullptr;
        try {
            content = &doc.at("choices").at(0).at("message").at("content");
        } catch (const json::Value::exception&) {
        }
        if (content == nullptr || !content->is_string())
            return fail(
                "the endpoint's answer holds no choices[0].message.content: " + t.shown(t.raw),
                t.status);
        t.add_content(content->get_ref<const std::string&>());
        if (t.failure)
            return fail(*t.failure, t.status);
    }
    t.flush();
    if (t.failure)
        return fail(*t.failure, t.status);
    Attempt a;
    a.answer.text = std::move(t.answer);
    a.answer.cut = t.cut;
    a.answer.status = t.status;
    return a;
}

// Sleeps for `wait`, waking early when the run is cancelled.
void pause(std::chrono::milliseconds wait, const Options& options) {
    const auto until = Clock::now() + wait;
    while (!cancelled(options)) {
        const auto now = Clock::now();
        if (now >= until)
            return;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

Answer ask_one(const Settings& settings, const std::string& prompt, const Options& options,
               std::size_t index, const DeltaCallback& on_delta) {
    const auto t0 = Clock::now();
    const char* env = std::getenv(settings.api_key_env.c_str());
    const std::string key = env == nullptr ? std::string() : std::string(env);
    Answer answer;
    const auto finish = [&](Answer a) {
        a.text = redact(a.text, key);
        a.attempts = answer.attempts;
        a.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        return a;
    };
    try {
        if (settings.base_url.empty())
            throw ConfigError(off_message());
        if (key.find_first_of("\r\n") != std::string::npos)
            throw ConfigError("the API key in " + settings.api_key_env +
                              " holds a line break and cannot be sent");
        const std::string url = endpoint_url(settings.base_url);
        const std::string body = request_body(settings, prompt);
        global_init();
        for (unsigned attempt = 0;; ++attempt) {
            if (cancelled(options)) {
                answer.failed = true;
                answer.text = "cancelled";
                break;
            }
            ++answer.attempts;
            Attempt a = one_attempt(settings, url, key, body, options, index, on_delta);
            const unsigned attempts = answer.attempts;
            answer = std::move(a.answer);
            answer.attempts = attempts;
            if (!a.retryable || attempt >= options.max_retries) {
                if (a.retryable && attempt > 0)
                    answer.text += " (after " + std::to_string(answer.attempts) + " attempts)";
                break;
            }
            const auto doubled = options.retry_delay * (1LL << std::min(attempt, 20u));
            pause(std::min(a.wait.value_or(doubled), options.max_retry_delay), options);
        }
    } catch (const std::exception& e) {
        answer.failed = true;
        answer.text = e.what();
    } catch (...) {
        answer.failed = true;
        answer.text = "the review request failed for an unknown reason";
    }
    if (answer.failed && answer.text != "cancelled" && cancelled(options))
        answer.text = "cancelled";
    return finish(std::move(answer));
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after(std::string_view value) {
    const std::string v = text::trim(value);
    if (v.empty())
        return std::nullopt;
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (v.size() > 9)
            return std::chrono::milliseconds(std::chrono::hours(24 * 365));
        return std::chrono::seconds(std::stol(v));
    }
    const std::time_t when = curl_getdate(v.c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    const std::time_t now = std::time(nullptr);
    return std::chrono::seconds(when > now ? when - now : 0);
}

Answer ask(const Settings& settings, const std::string& prompt, const Options& options,
           const DeltaCallback& on_delta) {
    return ask_one(settings, prompt, options, 0, on_delta);
}

std::vector<Answer> ask_all(const Settings& settings, const std::vector<std::string>& prompts,
                            const Options& options, const DeltaCallback& on_delta) {
    std::vector<Answer> answers(prompts.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < prompts.size();)
            answers[i] = ask_one(settings, prompts[i], options, i, on_delta);
    };
    const std::size_t workers =
        std::min<std::size_t>(std::max(1u, options.concurrency), prompts.size());
    if (workers <= 1) {
        work();
        return answers;
    }
    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back(work);
    } catch (...) {
        // No thread to be had: the ones running, and this one, share the prompts.
        work();
    }
    for (auto& th : threads)
        th.join();
    return answers;
}

}  // namespace vorlane::quillon
