// The reference workload's starting state (bench/data/state.json), read back
// into an AppState. Accounts and quotes are never read from broker JSON in
// the product, so they are read here by hand. Shared by the fold benchmark
// and the real-window benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "state.hpp"
#include "types.hpp"

namespace velmora::bench {

// Returns the file byte for byte. A file that can't be opened ends the process with status 1, so
// callers have no error to handle.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Unwraps a Result by moving the value out. On an error it prints `what` with the error's text and
// exits with status 1, so broken reference data stops the run before anything is measured.
template <class T>
T must(Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

inline std::optional<std::string> opt_text(const nlohmann::json& j, const char* k) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A missing key is handed on as a null pointer, so nan_as_none decides both that case and which
// values count as a number.
inline std::optional<double> opt_num(const nlohmann::json& j, const char* k) {
    return nan_as_none(j.contains(k) ? &j[k] : nullptr);
}

// Takes only values that JSON stores as integers: 5 is read, while 5.0, a string, null or a
// missing key gives nullopt.
inline std::optional<std::int64_t> opt_int(const nlohmann::json& j, const char* k) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// Only "id" is required, and at() throws without it. Other fields that are missing or of the wrong
// type keep the defaults of Account or become nullopt.
inline Account account_of(const nlohmann::json& j) {
    Account a;
    a.id = j.at("id").get<std::string>();
    a.accountCode = opt_text(j, "accountCode");
    if (j.contains("paperMoney") && j["paperMoney"].is_boolean()) a.paperMoney = j["paperMoney"].get<bool>();
    a.cashType = opt_text(j, "cashType");
    if (j.contains("tradeAssetTypes") && j["tradeAssetTypes"].is_array())
        a.tradeAssetTypes = j["tradeAssetTypes"].get<std::vector<std::string>>();
    a.currency = opt_text(j, "currency");
    return a;
}

// The keys read with [] must be present, because operator[] on a const json does not insert a
// missing one. "current_account" and "metrics" may be null and then stay unset.
inline AppState state_of(const nlohmann::json& j) {
    AppState s;
    if (!j["current_account"].is_null()) s.current_account = account_of(j["current_account"]);
    for (const auto& a : j["accounts"]) s.accounts.push_back(account_of(a));
    if (!j["metrics"].is_null()) s.metrics = must(account_metrics_from_json(j["metrics"]), "metrics");
    for (const auto& p : j["positions"]) s.positions.push_back(must(position_from_json(p), "position"));
    for (const auto& o : j["orders"]) s.orders.push_back(must(order_from_json(o), "order"));
    for (const auto& i : j["instruments"]) s.instruments.push_back(must(instrument_from_json(i), "instrument"));
    for (const auto& [sym, q] : j["prices"].items()) {
        // The subscript creates the map entry and the reference fills it in place. The symbol
        // comes from the JSON key, not from the quote's body.
        PriceQuote& quote = s.prices[sym];
        quote.symbol = sym;
        quote.bid = opt_num(q, "bid");
        quote.ask = opt_num(q, "ask");
        quote.last = opt_num(q, "last");
        quote.timestamp = opt_int(q, "timestamp");
        quote.volume = opt_int(q, "volume");
    }
    s.connected = j["connected"].get<bool>();
    s.status = j["status"].get<std::string>();
    // The cache is keyed by account id and gets an entry even when metrics is null, then with
    // default values. Without a current account it stays empty.
    if (s.current_account) s.metrics_cache[s.current_account->id] = s.metrics.value_or(AccountMetrics{});
    return s;
}

}  // namespace velmora::bench
