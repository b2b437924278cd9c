// A thin RAII layer over SQLite: connections, prepared statements, transactions.
#ifndef KAVEL_ARRAY_SQLITE_H
#define KAVEL_ARRAY_SQLITE_H

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::array::sql {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    // durable: each commit is synced to disk; otherwise commits are atomic (also when the process is
    // killed) but the newest ones may be lost when the machine loses power.
    explicit Connection(const std::string &path, bool durable = true);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void exec(const char *sql);
    sqlite3 *handle() const { return db_; }

private:
    friend class Statement;
    struct Cached {
        sqlite3_stmt *stmt = nullptr;
        bool inUse = false;
    };
    sqlite3 *db_ = nullptr;
    // Prepared statements kept for the connection's life: preparing costs more than running them.
    std::map<std::string, Cached> cache_;
};

class Statement {
public:
    Statement(Connection &connection, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, std::string_view text);
    Statement &bind(int index, std::int64_t number);
    // Steps once: true when a row is available.
    bool step();
    // Runs to completion (statements without rows).
    void run();
    std::string text(int column) const;
    std::int64_t integer(int column) const;

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    bool *inUse_ = nullptr;  // set: stmt_ belongs to the connection's cache
};

// BEGIN IMMEDIATE (writers) or BEGIN (readers); rolls back unless committed.
class Transaction {
public:
    Transaction(Connection &connection, bool write);
    ~Transaction();
    void commit();

private:
    Connection &connection_;
    bool open_ = true;
};

// A small pool of connections to one database file, one per concurrent request.
class Pool {
public:
    explicit Pool(std::string path, bool durable = true) : path_(std::move(path)), durable_(durable) {}
    ~Pool();

    class Lease {
    public:
        Lease(Pool &pool, Connection *connection) : pool_(pool), connection_(connection) {}
        ~Lease() { pool_.release(connection_); }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Connection &operator*() const { return *connection_; }
        Connection *operator->() const { return connection_; }

    private:
        Pool &pool_;
        Connection *connection_;
    };

    Lease acquire();
    // A connection of its own, outside the pool (the one writer).
    std::unique_ptr<Connection> dedicated() const { return std::make_unique<Connection>(path_, durable_); }
    const std::string &path() const { return path_; }

private:
    void release(Connection *connection);

    std::string path_;
    bool durable_;
    std::mutex mutex_;
    std::vector<Connection *> idle_;
};

}  // namespace kavel::array::sql

#endif
