// SPDX-License-Identifier: Apache-2.0
#pragma once
// quillon: sends review prompts to a language model behind an OpenAI-compatible chat endpoint
// (llama.cpp's llama-server, Ollama, a hosted service) and hands back its answers.
//
// Every failure of an exchange comes back as text, with the endpoint's own message where it
// sent one. The API key is read from the environment only, and no text this library returns
// (answers, failures, deltas) holds it: every occurrence is replaced by "[redacted]".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::quillon {

// The environment variable that holds the API key unless the settings name another.
inline constexpr std::string_view default_api_key_env = "VORLANE_LLM_API_KEY";
// What stands in every returned text where the key was.
inline constexpr std::string_view redaction = "[redacted]";

// The "review:" key of config.yaml.
struct Settings {
    // Where the endpoint lives: "http://127.0.0.1:8080" (".../v1" and a full
    // ".../v1/chat/completions" are read too). Empty: the review is off.
    std::string base_url;
    std::string model;                  // sent as "model"; may be empty for a one-model server
    std::optional<double> temperature;  // not sent when unset: the server's default applies
    std::optional<long> max_tokens;     // likewise
    std::string api_key_env{default_api_key_env};
    bool stream = true;  // ask for server-sent events; a plain JSON answer is read as well
};

// Reads the "review:" key of the YAML file at `config_path`. A missing file or a file without
// the key gives the defaults (the review off). Throws ConfigError naming the file, the line and
// the field for a value of the wrong type, an unknown field, or an "api_key" field (the key is
// never kept in a file).
[[gnu::visibility("default")]] Settings load_settings(const std::string& config_path);

// The text that says the review is off and how to turn it on.
[[gnu::visibility("default")]] std::string off_message();

// The chat completions URL of a base URL; throws ConfigError when it is not http or https with
// a host.
[[gnu::visibility("default")]] std::string endpoint_url(const std::string& base_url);

// The host (and port, when the URL names one) that endpoint_url sends to.
[[gnu::visibility("default")]] std::string endpoint_host(const std::string& base_url);

// The JSON body of one chat request for `prompt`: model, one user message, stream and the
// optional sampling fields.
[[gnu::visibility("default")]] std::string request_body(const Settings& settings,
                                                        const std::string& prompt);

// URL scheme ("http", "https") -> proxy URL, as a replay takes it. A scheme missing here (or
// mapped to the empty text) uses the environment's proxy settings (http_proxy, https_proxy,
// all_proxy, no_proxy) as libcurl reads them.
using ProxyMap = std::map<std::string, std::string>;

// Limits, trust and pacing of the exchanges. Durations below 1 ms read as 1 ms.
struct Options {
    std::chrono::milliseconds connect_timeout{10'000};  // TCP and TLS set-up
    // From the request to the first byte of the answer's content (streamed: the first delta
    // with content; plain: the first byte of the body). A model that reads a long prompt may
    // need a while here.
    std::chrono::milliseconds first_token_timeout{120'000};
    std::chrono::milliseconds total_timeout{600'000};  // one attempt, start to end
    // The most bytes of answer content kept; past it the answer is cut there (at a character
    // boundary), marked `cut`, and the transfer stopped.
    std::size_t max_answer_bytes = 1u << 20;
    unsigned concurrency = 2;  // prompts in flight at once in ask_all; 0 reads as 1
    // Further attempts after a 429 or 5xx answer (or a connection that failed to open).
    unsigned max_retries = 3;
    // Back-off before retry n (from 0): retry_delay * 2^n, unless the answer's Retry-After
    // names another wait; either is bounded by max_retry_delay.
    std::chrono::milliseconds retry_delay{1'000};
    std::chrono::milliseconds max_retry_delay{60'000};
    // PEM file of the trusted certificate authorities; unset: VORLANE_CA_BUNDLE when that
    // environment variable is set, otherwise the system's store. Verification is always on.
    std::optional<std::string> ca_file;
    ProxyMap proxies;
    // Set from any thread to stop every exchange (and back-off wait) soon; may stay null.
    const std::atomic<bool>* cancel = nullptr;
};

// The result of one prompt.
struct Answer {
    std::string text;     // the answer, or the failure's message
    bool failed = false;  // `text` is a failure message
    bool cut = false;     // the answer was longer than max_answer_bytes and was cut there
    long status = 0;      // the last HTTP status received; 0 when none arrived
    unsigned attempts = 0;
    std::chrono::milliseconds elapsed{0};  // from the first attempt to the end, back-offs in
};

// Receives the content of a streamed answer piece by piece (already redacted), as it arrives;
// a plain answer comes as one piece. `index` is the prompt's position in ask_all (0 for ask).
// Called on the thread doing the exchange; it must not throw (a throw fails that prompt).
using DeltaCallback = std::function<void(std::size_t index, std::string_view delta)>;

// Sends one prompt, with retries. Never throws for a failed exchange.
[[gnu::visibility("default")]] Answer ask(const Settings& settings, const std::string& prompt,
                                          const Options& options = {},
                                          const DeltaCallback& on_delta = {});

// Sends every prompt, up to options.concurrency at once on threads of its own (joined before it
// returns); the answers come back in the order of `prompts`. The callback may be called from
// several threads at once. A caller on a pool thread that outlives the call (the window's) frees
// the TLS library's state of that thread as a replay task does (kestrix::release_thread_state).
[[gnu::visibility("default")]] std::vector<Answer> ask_all(const Settings& settings,
                                                           const std::vector<std::string>& prompts,
                                                           const Options& options = {},
                                                           const DeltaCallback& on_delta = {});

// The characters of UTF-8 `text` (bytes that do not continue a sequence).
[[gnu::visibility("default")]] std::size_t characters(std::string_view text);

// One JSON line (no newline) of the answer to prompt `index`: index, prompt_characters, answer
// (null when it failed), error (null when it did not), cut, status, attempts, ms. The form
// vorlane-cli review prints and the window saves.
[[gnu::visibility("default")]] std::string answer_line(std::size_t index, std::string_view prompt,
                                                       const Answer& answer);

// `text` with every occurrence of `secret` replaced by the redaction mark (unchanged for an
// empty secret).
[[gnu::visibility("default")]] std::string redact(std::string_view text, std::string_view secret);

// The wait that a Retry-After value asks for: delay-seconds or an HTTP date (from now).
[[gnu::visibility("default")]] std::optional<std::chrono::milliseconds> retry_after(
    std::string_view value);

}  // namespace vorlane::quillon
