/*
 * Wraps one PGconn: open expands the connection string and adds the application name and user,
 * query and command run statements with text parameters, and the three COPY calls drive libpq's
 * copy protocol. Each failure goes through fail, which records a one-line message in error_ and
 * returns false, so callers can return it directly. Every COPY call reads results until libpq
 * returns none, so the next statement starts on an idle connection.
 */
#include "central/database_session.h"

#include <algorithm>

namespace tervin::central {
namespace {

// 256 << 10 is 262144 bytes, the most handed to one PQputCopyData call.
constexpr std::size_t kCopyChunk = 256u << 10;

}  // namespace

// Null gives an empty string; otherwise the text up to the first newline, or all of it when there
// is none.
std::string first_line(const char *text) {
    std::string line = text != nullptr ? text : "";
    const auto newline = line.find('\n');
    return newline == std::string::npos ? line : line.substr(0, newline);
}

// libpq returns an empty string for a SQL NULL, which std::stoll rejects by throwing, as it does
// for any text that does not start with a number.
std::int64_t integer_of(PGresult *result, int row, int column) { return std::stoll(PQgetvalue(result, row, column)); }

DatabaseSession::~DatabaseSession() { close(); }

std::optional<std::string> DatabaseSession::open(const std::string &conninfo, const std::string &application,
                                                 const std::string &user) {
    // Closing first means a second open releases the earlier connection.
    close();
    // The connection string is expanded first; what follows overrides it.
    const char *keywords[] = {"dbname", "fallback_application_name", user.empty() ? nullptr : "user", nullptr};
    const char *values[] = {conninfo.c_str(), application.c_str(), user.empty() ? nullptr : user.c_str(), nullptr};
    // The final 1 makes libpq read the dbname value as a whole connection string; when user is
    // empty, the null in the third slot ends both lists early, so the connection string's own user
    // stands.
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn_) == CONNECTION_OK) return std::nullopt;
    // The message is copied before close, because PQfinish frees the PGconn that owns it; a failed
    // PGconn still has to be finished.
    std::string error = first_line(PQerrorMessage(conn_));
    close();
    return error;
}

void DatabaseSession::close() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
}

bool DatabaseSession::fail(const std::string &what) {
    // An empty what falls back to libpq's latest connection message, which is how a failed
    // PQputCopyEnd is reported.
    error_ = what.empty() ? first_line(PQerrorMessage(conn_)) : what;
    return false;
}

PgResult DatabaseSession::query(const char *sql, const std::vector<std::string> &params) {
    // The pointers stay valid because params outlives the call; null types, lengths and formats
    // send every parameter as text for the server to type, and the final 0 asks for text results.
    std::vector<const char *> values;
    for (const auto &param : params) values.push_back(param.c_str());
    PgResult result(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0));
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    // Returning null destroys result, which frees the failed PGresult.
    fail(first_line(PQresultErrorMessage(result.get())));
    return nullptr;
}

bool DatabaseSession::command(const char *sql, const std::vector<std::string> &params) {
    return query(sql, params) != nullptr;
}

bool DatabaseSession::copy_in(const char *sql, std::string_view rows, const std::function<void()> &between_chunks) {
    PgResult started(PQexec(conn_, sql));
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) return fail(first_line(PQresultErrorMessage(started.get())));
    // For example, 600 KiB of rows goes as 256, 256 and 88 KiB, with between_chunks run after
    // each; empty rows sends nothing and only ends the copy.
    for (std::size_t at = 0; at < rows.size(); at += kCopyChunk) {
        const std::size_t length = std::min(kCopyChunk, rows.size() - at);
        // A refused chunk stops the sending, but the copy is still ended below, so its result
        // carries the error.
        if (PQputCopyData(conn_, rows.data() + at, static_cast<int>(length)) != 1) break;
        if (between_chunks) between_chunks();
    }
    if (PQputCopyEnd(conn_, nullptr) != 1) return fail({});
    PgResult finished(PQgetResult(conn_));
    const bool ok = PQresultStatus(finished.get()) == PGRES_COMMAND_OK;
    if (!ok) fail(first_line(PQresultErrorMessage(finished.get())));
    while (PGresult *more = PQgetResult(conn_)) PQclear(more);
    return ok;
}

bool DatabaseSession::copy_out(const char *sql, const std::function<bool(std::string_view)> &sink) {
    PgResult started(PQexec(conn_, sql));
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT) return fail(first_line(PQresultErrorMessage(started.get())));
    bool wanted = true;
    for (;;) {
        char *data = nullptr;
        // Blocking read: the length of a row's data, -1 at the end of the copy, -2 on error; both
        // negatives end the loop.
        const int length = PQgetCopyData(conn_, &data, 0);
        if (length < 0) break;
        // Once sink declines, the rest is still read and freed so the stream reaches its end and
        // its final result; ok then comes out false with "the copy was given up".
        if (wanted) wanted = sink(std::string_view(data, static_cast<std::size_t>(length)));
        PQfreemem(data);
    }
    PgResult finished(PQgetResult(conn_));
    const bool ok = PQresultStatus(finished.get()) == PGRES_COMMAND_OK && wanted;
    if (!ok) fail(wanted ? first_line(PQresultErrorMessage(finished.get())) : "the copy was given up");
    while (PGresult *more = PQgetResult(conn_)) PQclear(more);
    return ok;
}

bool DatabaseSession::copy_from(DatabaseSession &source, const char *out_sql, const char *in_sql) {
    // This side's COPY is started before the source is read, so a refusal here costs no read of
    // the source.
    PgResult started(PQexec(conn_, in_sql));
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) return fail(first_line(PQresultErrorMessage(started.get())));
    bool sent = true;
    const bool read = source.copy_out(out_sql, [&](std::string_view data) {
        // A failed send makes the sink decline, which stops copy_out from forwarding more.
        sent = PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) == 1;
        return sent;
    });
    // Ending the COPY with an error message rolls back what it took.
    if (PQputCopyEnd(conn_, read && sent ? nullptr : "the source of the copy failed") != 1) return fail({});
    PgResult finished(PQgetResult(conn_));
    const bool ok = PQresultStatus(finished.get()) == PGRES_COMMAND_OK;
    while (PGresult *more = PQgetResult(conn_)) PQclear(more);
    // The source's error goes ahead of this session's, since the source failing is why the copy
    // was ended with an error.
    if (!read) return fail(source.error());
    if (!ok) return fail(first_line(PQresultErrorMessage(finished.get())));
    return true;
}

}  // namespace tervin::central
