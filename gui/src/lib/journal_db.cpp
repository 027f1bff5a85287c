/*
 * Opens a SQLite database ready for use and moves optional values in and out of its statements. A
 * connection passes through open, busy wait, WAL and schema in that order, and the caller must
 * close the one it gets. The helpers keep no state; bind positions count from 1, columns from 0.
 */
#include "lib/journal_db.hpp"

#include <fmt/format.h>

#include <system_error>

namespace velmora::gui::journal {

std::expected<sqlite3*, std::string> open_db(const std::filesystem::path& path,
                                             std::initializer_list<const char*> schema, std::string_view what) {
    // A bare name such as orders.db has no parent, so there is no directory to make.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("Failed to create DB directory: {}", ec.message()));
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still yield a handle, which holds the message and must be closed.
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        return std::unexpected(fmt::format("Failed to open orders DB: {}", why));
    }
    // Set before the first statement, so the WAL switch waits for locks too.
    sqlite3_busy_timeout(db, 5000);
    // On failure this closes db, so callers must return at once; the message is copied first.
    auto run = [&](const char* sql) -> std::expected<void, std::string> {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return {};
        std::string why = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return std::unexpected(fmt::format("Failed to prepare the {}: {}", what, why));
    };
    if (auto r = run("PRAGMA journal_mode=WAL;"); !r) return std::unexpected(r.error());
    for (const char* sql : schema)
        if (auto r = run(sql); !r) return std::unexpected(r.error());
    return db;
}

void bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call.
    if (v)
        sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(s, i);
}

void bind_real(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v)
        sqlite3_bind_double(s, i, *v);
    else
        sqlite3_bind_null(s, i);
}

std::optional<std::string> column_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    const auto* t = sqlite3_column_text(s, i);
    return std::string(t ? reinterpret_cast<const char*>(t) : "");
}

std::optional<double> column_real(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, i);
}

}  // namespace velmora::gui::journal
