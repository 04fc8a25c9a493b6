// SPDX-License-Identifier: Apache-2.0
// The "review:" settings of config.yaml, the endpoint's URL and the request body.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "model/error.h"
#include "model/text.h"
#include "review/quillon.h"

namespace vorlane::quillon {
namespace {

std::string line_of(const YAML::Node& node) {
    const auto mark = node.Mark();
    return mark.line >= 0 ? ":" + std::to_string(mark.line + 1) : std::string();
}

struct UrlCloser {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port of an http or https URL; ConfigError otherwise.
struct UrlParts {
    std::string scheme, host, port;
};

UrlParts url_parts(const std::string& url) {
    const std::string shown = "\"" + text::utf8_lossy(url) + "\"";
    std::unique_ptr<CURLU, UrlCloser> u(curl_url());
    if (!u)
        throw ConfigError("out of memory while reading the review URL");
    if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        throw ConfigError("review URL " + shown + " rejected: " + curl_url_strerror(rc));
    auto part = [&](CURLUPart which) {
        char* raw = nullptr;
        if (curl_url_get(u.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr)
            return std::string();
        std::string s = raw;
        curl_free(raw);
        return s;
    };
    // The URL is printed in failures and dry runs: a password in it would be shown too.
    if (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty())
        throw ConfigError(
            "review URL rejected: it holds a user name or password, which would "
            "be shown wherever the URL is; give the key through the environment "
            "variable that review: api_key_env names");
    UrlParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT)};
    if (parts.scheme != "http" && parts.scheme != "https")
        throw ConfigError("review URL " + shown + " rejected: only http and https are used");
    if (parts.host.empty())
        throw ConfigError("review URL " + shown + " rejected: no host");
    return parts;
}

}  // namespace

Settings load_settings(const std::string& config_path) {
    Settings settings;
    std::error_code ec;
    if (!std::filesystem::exists(config_path, ec))
        return settings;
    std::ifstream in(config_path, std::ios::binary);
    if (!in)
        throw ConfigError(config_path + ": cannot open");
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    YAML::Node doc;
    try {
        doc = YAML::Load(content);
    } catch (const YAML::Exception& e) {
        throw ConfigError(config_path + ":" + std::to_string(e.mark.line + 1) +
                          ": not valid YAML: " + e.msg);
    }
    if (!doc.IsMap())
        return settings;
    const YAML::Node review = doc["review"];
    if (!review || review.IsNull())
        return settings;
    if (!review.IsMap())
        throw ConfigError(config_path + line_of(review) + ": \"review\" is not a mapping");
    try {
        for (const auto& item : review) {
            const std::string name = item.first.as<std::string>();
            const YAML::Node& value = item.second;
            const std::string where = config_path + line_of(value) + ": review: " + name;
            if (name == "api_key")
                throw ConfigError(where +
                                  ": the key is not read from a file; set the environment "
                                  "variable that review: api_key_env names (default " +
                                  std::string(default_api_key_env) + ")");
            if (value.IsNull())
                continue;
            if (!value.IsScalar())
                throw ConfigError(where + ": not a single value");
            try {
                if (name == "base_url") {
                    settings.base_url = value.as<std::string>();
                    if (!settings.base_url.empty())
                        endpoint_url(settings.base_url);
                } else if (name == "model") {
                    settings.model = value.as<std::string>();
                } else if (name == "temperature") {
                    const double t = value.as<double>();
                    if (!std::isfinite(t) || t < 0)
                        throw ConfigError(where + ": needs a number of at least 0");
                    settings.temperature = t;
                } else if (name == "max_tokens") {
                    const long n = value.as<long>();
                    if (n < 1)
                        throw ConfigError(where + ": needs a whole number of at least 1");
                    settings.max_tokens = n;
                } else if (name == "api_key_env") {
                    settings.api_key_env = value.as<std::string>();
                    if (settings.api_key_env.empty())
                        throw ConfigError(where + ": needs the name of a variable");
                } else if (name == "stream") {
                    settings.stream = value.as<bool>();
                } else {
                    throw ConfigError(where +
                                      ": unknown setting (known: base_url, model, temperature, "
                                      "max_tokens, api_key_env, stream)");
                }
            } catch (const YAML::BadConversion&) {
                throw ConfigError(where + ": \"" + value.Scalar() + "\" is not of the right kind");
            } catch (const ConfigError& e) {
                const std::string message = e.what();
                if (message.starts_with(config_path))
                    throw;
                throw ConfigError(where + ": " + message);
            }
        }
    } catch (const YAML::Exception& e) {
        throw ConfigError(config_path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    return settings;
}

std::string off_message() {
    return "the language-model review is off: no endpoint is set. Set review: base_url in "
           "config.yaml (for example http://127.0.0.1:8080 for llama-server) or give "
           "--endpoint URL";
}

std::string endpoint_url(const std::string& base_url) {
    url_parts(base_url);
    std::string url = base_url;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.ends_with("/chat/completions"))
        return url;
    if (url.ends_with("/v1"))
        return url + "/chat/completions";
    return url + "/v1/chat/completions";
}

std::string endpoint_host(const std::string& base_url) {
    const UrlParts parts = url_parts(base_url);
    return parts.port.empty() ? parts.host : parts.host + ":" + parts.port;
}

std::string request_body(const Settings& settings, const std::string& prompt) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (!settings.model.empty())
        body["model"] = settings.model;
    body["messages"] = nlohmann::ordered_json::array(
        {nlohmann::ordered_json{{"role", "user"}, {"content", text::utf8_lossy(prompt)}}});
    body["stream"] = settings.stream;
    if (settings.temperature)
        body["temperature"] = *settings.temperature;
    if (settings.max_tokens)
        body["max_tokens"] = *settings.max_tokens;
    return body.dump();
}

std::string redact(std::string_view text, std::string_view secret) {
    if (secret.empty())
        return std::string(text);
    return text::replace_all(text, secret, redaction);
}

}  // namespace vorlane::quillon
