#pragma once
// A small RAII layer over the SQLite C API. Values reach SQL only as bound
// parameters; transactions are explicit, and a transaction that did not
// commit is always rolled back, so nothing half-written can ride along with
// a later commit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tw::sql {

class Connection;

// A prepared statement borrowed from its connection's cache. Destroying it
// resets the statement and clears its bindings; it must not outlive the
// connection.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in "?1".
    Result<void> bind_text(int index, std::string_view text);
    Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
    // Binds `bytes` where they lie, without SQLite's copy of them: they must
    // stay alive and unchanged while this Statement lives (it lets go of its
    // bindings when it ends). For a large value written once.
    Result<void> bind_blob_in_place(int index, std::span<const std::uint8_t> bytes);
    Result<void> bind_int64(int index, std::int64_t value);
    // SQLite integers are signed: a value above 2^63 - 1 is refused.
    Result<void> bind_uint64(int index, std::uint64_t value);

    // True while a row is available, false once the statement is done.
    Result<bool> step();
    // Steps to the end; for statements that return no rows.
    Result<void> run();
    // The first row, or "Query returned no rows".
    Result<void> step_one_row();

    // Column readers refuse a value stored under another type. The spans and
    // views stay valid until the next step or reset.
    Result<std::span<const std::uint8_t>> column_blob(int column);
    Result<std::string_view> column_text(int column);
    Result<std::int64_t> column_int64(int column);

private:
    friend class Connection;
    // `in_use` is the cache entry's flag, or null for an uncached statement.
    Statement(sqlite3* db, sqlite3_stmt* statement, bool* in_use);
    Error error() const;
    Error type_error(int column) const;

    sqlite3* db_;
    sqlite3_stmt* statement_;
    bool* in_use_;
};

class Connection {
public:
    enum class Mode {
        // Read and write, created when missing, URI file names allowed, no
        // SQLite-internal mutex: one thread uses it at a time.
        read_write,
        read_only,
        // Read only, assuming nobody changes the file meanwhile: SQLite then
        // neither locks it nor creates its log and shared-memory files.
        read_only_unshared,
    };

    // Opens with a busy timeout of 5000 ms and extended result codes.
    static Result<Connection> open(const std::filesystem::path& path, Mode mode);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a batch of statements without parameters (schema, pragmas).
    Result<void> execute_batch(const char* sql);
    // A cached prepared statement for `sql`, ready for new bindings.
    Result<Statement> prepare(std::string_view sql);

    // True while the connection is inside an explicit transaction.
    bool in_transaction() const;
    // "BEGIN DEFERRED". A transaction left open by an earlier failure is
    // rolled back first.
    Result<void> begin();
    // "COMMIT"; when it fails the transaction is rolled back and the
    // commit's error returned.
    Result<void> commit();
    // "ROLLBACK" when a transaction is open; its own failure is ignored.
    void rollback() noexcept;

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // The rowid of the last row this connection inserted.
    std::int64_t last_insert_rowid() const;

    // False when SQLite would refuse every write: it opens a database file
    // it may not write read-only without saying so, and a write-ahead log or
    // shared-memory file it may not write (or create) fails only the first
    // write. Takes the write lock and lets it go; other failures, a damaged
    // file for one, are errors.
    Result<bool> writable();
    // Copies the write-ahead log into the database file and truncates the
    // log. Fails when a reader kept it from finishing within the busy
    // timeout.
    Result<void> checkpoint();
    // Copies what the log holds into the database file without waiting for
    // anyone and without holding up writers; what a writer adds meanwhile
    // stays for the next one. Returns the frames in the log and how many of
    // them are now in the database file.
    Result<std::pair<int, int>> checkpoint_passive();
    // After each commit, `observer` gets the number of frames in the
    // write-ahead log. Replaces SQLite's automatic checkpoint, which would
    // run inside the committing call: the observer decides when one runs.
    void watch_log(std::function<void(int frames)> observer);
    // Closes the connection at once; every later call fails with
    // "Database connection is closed", or reports no transaction and no
    // changes. No statement may be in use.
    void close() noexcept;

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Begins a deferred transaction and rolls it back on destruction unless
// `commit` succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Connection& connection);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    explicit Transaction(Connection* connection) : connection_(connection) {}
    Connection* connection_;
};

}  // namespace tw::sql
