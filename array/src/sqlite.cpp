#include "sqlite.h"

namespace kavel::array::sql {

namespace {

// Writers wait for each other instead of failing while another request holds the lock.
constexpr int kBusyTimeoutMs = 30000;

std::string describe(sqlite3 *db, const std::string &what) {
    return what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

Connection::Connection(const std::string &path, bool durable) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string message = describe(db_, "cannot open database " + path);
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(message);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("PRAGMA journal_mode=WAL");
    exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
}

Connection::~Connection() {
    for (auto &entry : cache_) sqlite3_finalize(entry.second.stmt);
    sqlite3_close(db_);
}

void Connection::exec(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = std::string("SQL failed (") + sql + "): " + (message ? message : "unknown error");
        sqlite3_free(message);
        throw Error(text);
    }
}

Statement::Statement(Connection &connection, const char *sql) : db_(connection.handle()) {
    Connection::Cached &cached = connection.cache_[sql];
    if (cached.stmt && !cached.inUse) {
        stmt_ = cached.stmt;
        cached.inUse = true;
        inUse_ = &cached.inUse;
        return;
    }
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
        throw Error(describe(db_, std::string("cannot prepare ") + sql));
    if (!cached.stmt) {
        cached.stmt = stmt_;
        cached.inUse = true;
        inUse_ = &cached.inUse;
    }
}

Statement::~Statement() {
    if (inUse_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *inUse_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

Statement &Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        throw Error(describe(db_, "cannot bind a value"));
    return *this;
}

Statement &Statement::bind(int index, std::int64_t number) {
    if (sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) throw Error(describe(db_, "cannot bind a value"));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(describe(db_, "statement failed"));
}

void Statement::run() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    const unsigned char *value = sqlite3_column_text(stmt_, column);
    int length = sqlite3_column_bytes(stmt_, column);
    return value ? std::string(reinterpret_cast<const char *>(value), static_cast<size_t>(length)) : std::string();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Transaction::Transaction(Connection &connection, bool write) : connection_(connection) {
    connection_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (open_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    connection_.exec("COMMIT");
    open_ = false;
}

Pool::~Pool() {
    for (Connection *connection : idle_) delete connection;
}

Pool::Lease Pool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Connection *connection = idle_.back();
            idle_.pop_back();
            return Lease(*this, connection);
        }
    }
    return Lease(*this, new Connection(path_, durable_));
}

void Pool::release(Connection *connection) {
    std::lock_guard lock(mutex_);
    idle_.push_back(connection);
}

}  // namespace kavel::array::sql
