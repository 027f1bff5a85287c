#pragma once
// What the journals kept in orders.db beside the order log share: opening the
// file as they all do, and the few statement helpers their rows need.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace velmora::gui::journal {

// Opens (creating it and its directory) the database at `path` with the order
// log's settings: WAL, five seconds' wait on a busy file. Then runs `schema`
// (CREATE TABLE IF NOT EXISTS ...). A schema failure is reported as "Failed
// to prepare the <what>: <why>"; nothing stays open after a failure.
std::expected<sqlite3*, std::string> open_db(const std::filesystem::path& path,
                                             std::initializer_list<const char*> schema, std::string_view what);

// A prepared statement, finalized when it goes out of scope.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
};

// A missing value binds as NULL, and a NULL column reads as a missing value.
void bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v);
void bind_real(sqlite3_stmt* s, int i, const std::optional<double>& v);
std::optional<std::string> column_text(sqlite3_stmt* s, int i);
std::optional<double> column_real(sqlite3_stmt* s, int i);

}  // namespace velmora::gui::journal
