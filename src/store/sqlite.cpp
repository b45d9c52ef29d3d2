/*
 * Wraps SQLite's C handles so that their lifetimes follow C++ scope and their failures come back
 * as Results. A Connection compiles each SQL text once and lends the statement out; the
 * Statement's destructor hands it back by clearing a flag in the connection's cache. Transaction
 * sits on top and rolls back unless commit was called. Statements point into the connection's
 * private state, so they must end before it is closed or destroyed.
 */
#include "store/sqlite.hpp"

#include <limits>
#include <map>
#include <utility>

#include <sqlite3.h>

namespace tw::sql {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kClosed = "Database connection is closed";

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// A "file:" URI for `path`, every byte outside the unreserved set escaped.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // Bytes are taken unsigned so that those above 0x7F index kHex correctly: a space (0x20)
    // becomes "%20", 0xC3 becomes "%C3". Left plain, a '?' or '#' in a file name would end the
    // path early.
    for (unsigned char c : std::filesystem::absolute(path).string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    uri += '?';
    uri += query;
    return uri;
}

}  // namespace

// Lives on the heap so that its address survives a move of the Connection: the log hook holds a
// pointer to it, and Statements point at flags in its cache.
struct Connection::Impl {
    sqlite3* db = nullptr;
    struct Cached {
        sqlite3_stmt* statement = nullptr;
        bool in_use = false;
    };
    // A map's nodes stay put as others are added, which keeps the lent `in_use` pointers valid.
    // std::less<> allows lookup by string_view without building a string.
    std::map<std::string, Cached, std::less<>> cache;
    std::function<void(int)> log_observer;

    ~Impl() { close(); }

    // Statements are finalized before their database handle closes. A second call finds an empty
    // cache and a null handle, so the destructor may follow an explicit close.
    void close() noexcept {
        for (auto& [sql, cached] : cache) sqlite3_finalize(cached.statement);
        cache.clear();
        if (db != nullptr) sqlite3_close_v2(std::exchange(db, nullptr));
    }

    Error error() const { return Error(db != nullptr ? sqlite3_errmsg(db) : kClosed); }
};

// ---- Statement ----------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* statement, bool* in_use)
    : db_(db), statement_(statement), in_use_(in_use) {}

// The source's null statement makes its destructor do nothing, so the statement is given back only
// once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)), in_use_(other.in_use_) {}

Statement::~Statement() {
    if (statement_ == nullptr) return;
    // No flag means the cache does not own this statement, so it is finalized here. A cached one
    // is reset and unbound before its flag clears, so the next borrower finds no old values and
    // SQLite keeps no pointer from bind_blob_in_place.
    if (in_use_ == nullptr) {
        sqlite3_finalize(statement_);
        return;
    }
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    *in_use_ = false;
}

Error Statement::error() const { return Error(sqlite3_errmsg(db_)); }

Result<void> Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's view may end
    // right after the call.
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail(error());
    return {};
}

namespace {

int bind_blob_with(sqlite3_stmt* statement, int index, std::span<const std::uint8_t> bytes,
                   sqlite3_destructor_type keep) {
    // A null pointer would bind NULL instead of an empty BLOB.
    static const std::uint8_t empty = 0;
    const void* data = bytes.empty() ? &empty : bytes.data();
    return sqlite3_bind_blob64(statement, index, data, bytes.size(), keep);
}

}  // namespace

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    if (bind_blob_with(statement_, index, bytes, SQLITE_TRANSIENT) != SQLITE_OK) return fail(error());
    return {};
}

Result<void> Statement::bind_blob_in_place(int index, std::span<const std::uint8_t> bytes) {
    if (bind_blob_with(statement_, index, bytes, SQLITE_STATIC) != SQLITE_OK) return fail(error());
    return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return fail(error());
    return {};
}

Result<void> Statement::bind_uint64(int index, std::uint64_t value) {
    // Without this check 2^63 would be stored as -2^63.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("Integer " + std::to_string(value) + " is out of range for an SQLite integer");
    return bind_int64(index, static_cast<std::int64_t>(value));
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Everything else is a failure, including a lock still busy after the timeout.
    return fail(error());
}

// Rows that do appear are stepped over and dropped.
Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
    }
}

// Leaves the statement on its first row for the column readers; further rows are not looked for.
Result<void> Statement::step_one_row() {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail("Query returned no rows");
    return {};
}

// Gives, for example, "Invalid column type Null at index: 2, name: payload".
Error Statement::type_error(int column) const {
    const char* name = sqlite3_column_name(statement_, column);
    return Error(std::string("Invalid column type ") + type_name(sqlite3_column_type(statement_, column)) +
                 " at index: " + std::to_string(column) + ", name: " + (name != nullptr ? name : ""));
}

Result<std::span<const std::uint8_t>> Statement::column_blob(int column) {
    // Tested before reading, because SQLite would otherwise quietly convert a value of another
    // type.
    if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) return fail(type_error(column));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    // SQLite returns a null pointer for an empty BLOB, so null is a failure only when the size is
    // not zero.
    if (data == nullptr && size != 0) return fail(error());
    return std::span<const std::uint8_t>(data, size);
}

Result<std::string_view> Statement::column_text(int column) {
    if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return fail(type_error(column));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    // Unlike a BLOB, empty text has a non-null pointer, so null here means SQLite failed.
    if (data == nullptr) return fail(error());
    return std::string_view(data, size);
}

Result<std::int64_t> Statement::column_int64(int column) {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return fail(type_error(column));
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

// ---- Connection ---------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, Mode mode) {
    int flags = SQLITE_OPEN_READONLY;
    std::string name = path.string();
    if (mode == Mode::read_write) {
        flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    } else if (mode == Mode::read_only_unshared) {
        flags |= SQLITE_OPEN_URI;
        // Only this mode builds a URI, since "immutable" can be passed in no other way; read_write
        // hands the path over as it stands.
        name = file_uri(path, "immutable=1");
    }
    auto impl = std::make_unique<Impl>();
    // The handle goes straight into `impl` because SQLite usually returns one even when opening
    // fails, and it must still be closed; the early returns below do that through ~Impl.
    const int rc = sqlite3_open_v2(name.c_str(), &impl->db, flags, nullptr);
    // Without memory for a handle SQLite returns none.
    if (impl->db == nullptr) return fail(sqlite3_errstr(rc));
    if (rc != SQLITE_OK) return fail(impl->error());
    sqlite3_extended_result_codes(impl->db, 1);
    if (sqlite3_busy_timeout(impl->db, kBusyTimeoutMs) != SQLITE_OK) return fail(impl->error());
    return Connection(std::move(impl));
}

Result<void> Connection::execute_batch(const char* sql) {
    if (impl_->db == nullptr) return fail(kClosed);
    // Stops at the first failing statement; what ran before it stays in effect unless the caller
    // holds a transaction.
    if (sqlite3_exec(impl_->db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(impl_->error());
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (impl_->db == nullptr) return fail(kClosed);
    auto it = impl_->cache.find(sql);
    // An idle cached statement is reused. If the cached one is still lent out, as when a query
    // runs inside a loop over the same SQL, a separate uncached one is compiled, so the two do not
    // disturb each other's rows and bindings.
    if (it != impl_->cache.end() && !it->second.in_use) {
        it->second.in_use = true;
        return Statement(impl_->db, it->second.statement, &it->second.in_use);
    }
    sqlite3_stmt* statement = nullptr;
    const bool cache_it = it == impl_->cache.end();
    const unsigned flags = cache_it ? SQLITE_PREPARE_PERSISTENT : 0;
    // The null tail argument means only the first statement in `sql` is compiled.
    if (sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()), flags, &statement, nullptr) !=
        SQLITE_OK)
        return fail(impl_->error());
    // Blank or comment-only SQL compiles without error but yields no statement.
    if (statement == nullptr) return fail("Empty SQL statement");
    if (!cache_it) return Statement(impl_->db, statement, nullptr);
    auto& cached = impl_->cache.emplace(std::string(sql), Impl::Cached{statement, true}).first->second;
    return Statement(impl_->db, statement, &cached.in_use);
}

// Asks SQLite instead of keeping a flag, because some errors make SQLite roll back by itself.
bool Connection::in_transaction() const { return impl_->db != nullptr && sqlite3_get_autocommit(impl_->db) == 0; }

Result<void> Connection::begin() {
    if (in_transaction()) rollback();
    // Deferred takes no lock yet, so a busy error can first show up at a later statement.
    return execute_batch("BEGIN DEFERRED");
}

Result<void> Connection::commit() {
    if (auto done = execute_batch("COMMIT"); !done) {
        // A COMMIT that fails as busy leaves the transaction open. `done` already holds the error
        // text, which the rollback would replace.
        rollback();
        return done;
    }
    return {};
}

void Connection::rollback() noexcept {
    if (in_transaction()) sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Connection::changes() const { return impl_->db != nullptr ? sqlite3_changes64(impl_->db) : 0; }

std::int64_t Connection::last_insert_rowid() const {
    return impl_->db != nullptr ? sqlite3_last_insert_rowid(impl_->db) : 0;
}

// Call it outside a transaction: BEGIN IMMEDIATE fails inside one, and that comes back as an
// error.
Result<bool> Connection::writable() {
    if (impl_->db == nullptr) return fail(kClosed);
    if (sqlite3_db_readonly(impl_->db, "main") == 1) return false;
    // Only a write transaction opens the log and shared memory for writing.
    if (sqlite3_exec(impl_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The low byte is the primary code: SQLITE_READONLY_DIRECTORY is 1544, and 1544 & 0xff is
        // 8, SQLITE_READONLY.
        if ((sqlite3_extended_errcode(impl_->db) & 0xff) == SQLITE_READONLY) return false;
        return fail(impl_->error());
    }
    rollback();
    return true;
}

Result<void> Connection::checkpoint() {
    if (impl_->db == nullptr) return fail(kClosed);
    if (sqlite3_wal_checkpoint_v2(impl_->db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        return fail(impl_->error());
    return {};
}

Result<std::pair<int, int>> Connection::checkpoint_passive() {
    if (impl_->db == nullptr) return fail(kClosed);
    int in_log = 0;
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(impl_->db, "main", SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied) != SQLITE_OK)
        return fail(impl_->error());
    // With 100 frames in the log and a reader holding back the last 40, this is (100, 60). Both
    // are -1 when the database has no write-ahead log.
    return std::pair(in_log, copied);
}

void Connection::watch_log(std::function<void(int frames)> observer) {
    if (impl_->db == nullptr) return;
    impl_->log_observer = std::move(observer);
    // Captures nothing, so it converts to the C function pointer SQLite wants; the Impl arrives
    // through the void pointer instead.
    auto hook = [](void* impl, sqlite3*, const char*, int frames) {
        // Nothing may unwind through SQLite; a lost notice only delays a
        // checkpoint to the next commit.
        try {
            const auto& observer = static_cast<Impl*>(impl)->log_observer;
            if (observer) observer(frames);
        } catch (...) {
        }
        // Another code would make the statement that committed report an error although its commit
        // stands.
        return SQLITE_OK;
    };
    sqlite3_wal_hook(impl_->db, hook, impl_.get());
}

void Connection::close() noexcept { impl_->close(); }

// ---- Transaction --------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
    if (auto begun = connection.begin(); !begun) return fail(std::move(begun.error()));
    return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    if (connection_ != nullptr) connection_->rollback();
}

Result<void> Transaction::commit() {
    // Cleared first, so the destructor does nothing afterwards; Connection::commit rolls back by
    // itself on failure. Call this once per transaction, as no connection is left for a second
    // call.
    auto* connection = std::exchange(connection_, nullptr);
    return connection->commit();
}

}  // namespace tw::sql
