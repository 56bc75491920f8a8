// One libpq connection and the calls tervin-central makes on it: queries
// with text parameters, and COPY in both directions. A failed call leaves
// the first line of PostgreSQL's error in error(); what to do about it
// (drop the session, try again) is the caller's.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::central {

struct PgResultFree {
    void operator()(PGresult *result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// The first line of a libpq message (they end in newlines and details).
std::string first_line(const char *text);

// Column `column` of row `row` as an integer.
std::int64_t integer_of(PGresult *result, int row, int column);

class DatabaseSession {
public:
    DatabaseSession() = default;
    ~DatabaseSession();
    DatabaseSession(const DatabaseSession &) = delete;
    DatabaseSession &operator=(const DatabaseSession &) = delete;

    // Connects; the error on failure. `user`, when given, overrides the
    // connection string's. The connection string is never part of an error.
    std::optional<std::string> open(const std::string &conninfo, const std::string &application,
                                    const std::string &user = {});
    bool is_open() const { return conn_ != nullptr; }
    void close();

    // Runs `sql`; null on failure.
    PgResult query(const char *sql, const std::vector<std::string> &params = {});
    bool command(const char *sql, const std::vector<std::string> &params = {});
    // COPY ... FROM STDIN of `rows` in COPY's text form, sent in chunks;
    // `between_chunks` runs after each.
    bool copy_in(const char *sql, std::string_view rows, const std::function<void()> &between_chunks = {});
    // COPY ... TO STDOUT; each piece of data goes to `sink`, which returns
    // false to give up.
    bool copy_out(const char *sql, const std::function<bool(std::string_view)> &sink);

    // Streams the rows of `source`'s COPY ... TO STDOUT into this
    // session's COPY ... FROM STDIN.
    bool copy_from(DatabaseSession &source, const char *out_sql, const char *in_sql);

    const std::string &error() const { return error_; }

private:
    bool fail(const std::string &what);

    PGconn *conn_ = nullptr;
    std::string error_;
};

}  // namespace tervin::central
