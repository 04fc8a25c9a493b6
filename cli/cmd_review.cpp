// SPDX-License-Identifier: Apache-2.0
// vorlane-cli review: sends the prompts of the prompts command to a language model and prints
// its answers, one JSON line per prompt.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "cli/command.h"
#include "cli/prompt_input.h"
#include "log_parsing/lumeno.h"
#include "model/json.h"
#include "review/quillon.h"

namespace vorlane::cli {
namespace {

unsigned retries_option(const Args& args, unsigned fallback) {
    const auto value = args.option("--retries");
    if (!value)
        return fallback;
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size() || n > 100)
        throw UsageError{"--retries needs a whole number from 0 to 100, not '" + *value + "'"};
    return n;
}

int run_review(const std::vector<std::string>& raw) {
    const Args args(raw, {"--url", "--headers", "--body", "--dry-run"},
                    {"--log-uris", "--endpoint", "--model", "--jobs", "--cacert", "--config",
                     "--proxy-http", "--proxy-https", "--connect-timeout", "--first-token-timeout",
                     "--timeout", "--retries", "-o"});
    const auto log_uris = args.option("--log-uris");
    refuse_overwriting(
        {log_uris, args.positional().empty() ? std::nullopt : std::optional(args.positional()[0]),
         args.option("--cacert"), args.option("--config")},
        {args.option("-o").value_or("-")});

    quillon::Options options;
    options.concurrency = jobs_option(args, 64).value_or(options.concurrency);
    options.ca_file = args.option("--cacert");
    if (auto p = args.option("--proxy-http"))
        options.proxies["http"] = *p;
    if (auto p = args.option("--proxy-https"))
        options.proxies["https"] = *p;
    options.connect_timeout = seconds_option(args, "--connect-timeout", options.connect_timeout);
    options.first_token_timeout =
        seconds_option(args, "--first-token-timeout", options.first_token_timeout);
    options.total_timeout = seconds_option(args, "--timeout", options.total_timeout);
    options.max_retries = retries_option(args, options.max_retries);

    quillon::Settings settings =
        quillon::load_settings(args.option("--config").value_or(lumeno::default_config_path()));
    if (auto endpoint = args.option("--endpoint"))
        settings.base_url = *endpoint;
    if (auto model = args.option("--model"))
        settings.model = *model;

    const std::vector<std::string> prompts = review_prompts(args);
    if (settings.base_url.empty()) {
        std::cerr << "vorlane-cli review: " << quillon::off_message() << '\n';
        return exit_failure;
    }
    const std::string url = quillon::endpoint_url(settings.base_url);

    Output out(args.option("-o"));
    std::ostream& os = out.stream();
    if (args.flag("--dry-run")) {
        std::size_t total = 0;
        for (const auto& p : prompts)
            total += quillon::characters(p);
        const char* key = std::getenv(settings.api_key_env.c_str());
        json::Value v = json::Value::object();
        v["dry_run"] = true;
        v["host"] = quillon::endpoint_host(settings.base_url);
        v["endpoint"] = url;
        v["model"] = settings.model;
        v["prompts"] = prompts.size();
        v["characters"] = total;
        v["jobs"] = std::max(1u, options.concurrency);
        v["api_key_env"] = settings.api_key_env;
        v["api_key_set"] = key != nullptr && *key != '\0';
        os << json::dump(v) << '\n';
        out.close();
        return exit_ok;
    }

    const std::vector<quillon::Answer> answers = quillon::ask_all(settings, prompts, options);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const quillon::Answer& a = answers[i];
        os << quillon::answer_line(i, prompts[i], a) << '\n';
        failed += a.failed ? 1 : 0;
    }
    out.close();
    if (failed > 0) {
        std::cerr << "vorlane-cli review: " << failed << " of " << answers.size()
                  << " prompts failed (see their \"error\")\n";
        return exit_failure;
    }
    return exit_ok;
}

const Registration registration({
    "review",
    "review RECORDS.jsonl [--url] [--headers] [--body] | --log-uris FILE  [--endpoint URL] "
    "[--model NAME] [--jobs N] [--cacert FILE] [--proxy-http URL] [--proxy-https URL] "
    "[--connect-timeout S] [--first-token-timeout S] [--timeout S] [--retries N] "
    "[--config config.yaml] [--dry-run] [-o OUT]",
    "Send the review prompts (as the prompts command builds them) to an OpenAI-compatible "
    "language model and print one JSON line per prompt: index, prompt_characters, answer or "
    "error, ms. The endpoint comes from review: base_url in config.yaml or --endpoint; the key "
    "from the environment variable review: api_key_env names (VORLANE_LLM_API_KEY).",
    run_review,
});

}  // namespace
}  // namespace vorlane::cli
