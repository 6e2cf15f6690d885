#include "db/connection_pool.hpp"

#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "log/logging.hpp"

namespace nolva::db {

using Clock = std::chrono::steady_clock;

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), born_);
}

ConnectionPool::ConnectionPool(PoolOptions options) : options_(std::move(options)) {}

ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool> ConnectionPool::build(PoolOptions options,
                                                      std::chrono::milliseconds wait) {
  auto pool = std::make_shared<ConnectionPool>(std::move(options));
  const auto deadline = Clock::now() + wait;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    try {
      auto conn = pool->open_one();
      std::lock_guard lk(pool->mu_);
      const auto now = Clock::now();
      pool->idle_.push_back({std::move(conn), now, now});
      if (pool->idle_.size() >= pool->options_.min_idle) return pool;
      continue;
    } catch (const std::exception& e) {
      std::lock_guard lk(pool->mu_);
      pool->last_error_ = e.what();
    }
    if (Clock::now() + pause >= deadline) {
      std::lock_guard lk(pool->mu_);
      throw PoolTimeoutError(pool->timeout_text(), pool->size_, pool->idle_.size());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

std::unique_ptr<Connection> ConnectionPool::open_one() {
  {
    std::lock_guard lk(mu_);
    ++size_;
  }
  try {
    auto conn = std::make_unique<Connection>(Connection::open(options_.path, options_.open_flags));
    if (options_.on_acquire) options_.on_acquire(*conn);
    return conn;
  } catch (const std::exception& e) {
    {
      std::lock_guard lk(mu_);
      --size_;
      last_error_ = e.what();
    }
    logging::get("db::pool")
        ->error("SQLite connection failed: {} (path={})", e.what(), options_.path);
    cv_.notify_one();
    throw;
  }
}

std::string ConnectionPool::timeout_text() const {
  std::string t = "timed out waiting for connection";
  if (!last_error_.empty()) t += ": " + last_error_;
  return t;
}

PooledConnection ConnectionPool::get(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::unique_lock lk(mu_);
  for (;;) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> to_close;
    if (options_.expire_connections) {
      // Idle connections beyond the minimum that sat too long, and any past
      // their lifetime, are closed before anything is handed out.
      for (auto it = idle_.begin(); it != idle_.end();) {
        const bool too_old = now - it->born >= options_.max_lifetime;
        const bool too_idle =
            idle_.size() > options_.min_idle && now - it->last_used >= options_.idle_timeout;
        if (too_old || too_idle) {
          to_close.push_back(std::move(it->conn));
          it = idle_.erase(it);
          --size_;
        } else {
          ++it;
        }
      }
    }
    if (!idle_.empty()) {
      Idle slot = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      to_close.clear();
      bool healthy = true;
      try {
        slot.conn->exec("SELECT 1;");
      } catch (const std::exception& e) {
        healthy = false;
        logging::get("db::pool")->warn("discarding a broken SQLite connection: {}", e.what());
      }
      if (healthy) return PooledConnection(shared_from_this(), std::move(slot.conn), slot.born);
      slot.conn.reset();
      lk.lock();
      --size_;
      continue;
    }
    if (size_ < options_.max_size) {
      lk.unlock();
      to_close.clear();
      try {
        auto conn = open_one();
        return PooledConnection(shared_from_this(), std::move(conn), Clock::now());
      } catch (const std::exception&) {
        // Recorded by open_one; wait a little and try again until the deadline.
      }
      lk.lock();
      if (cv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          Clock::now() >= deadline) {
        throw PoolTimeoutError(timeout_text(), size_, idle_.size());
      }
      continue;
    }
    if (!to_close.empty()) {
      lk.unlock();
      to_close.clear();
      lk.lock();
      continue;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
        size_ >= options_.max_size) {
      throw PoolTimeoutError(timeout_text(), size_, idle_.size());
    }
  }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn, Clock::time_point born) {
  if (conn->in_transaction()) {
    // A holder that left a transaction open must not hand its locks on.
    try {
      conn->exec("ROLLBACK");
    } catch (...) {
      conn.reset();
    }
  }
  const auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    if (conn && (!options_.expire_connections || now - born < options_.max_lifetime)) {
      idle_.push_back({std::move(conn), born, now});
    } else {
      --size_;
    }
  }
  cv_.notify_one();
  if (conn) {
    conn.reset();
    refill();
  }
}

void ConnectionPool::refill() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() >= options_.min_idle || size_ >= options_.max_size) return;
    }
    try {
      auto conn = open_one();
      const auto now = Clock::now();
      {
        std::lock_guard lk(mu_);
        idle_.push_back({std::move(conn), now, now});
      }
      cv_.notify_one();
    } catch (const std::exception&) {
      return;  // logged by open_one; the next hand-out tries again
    }
  }
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lk(mu_);
  return size_;
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

std::size_t physical_cores() {
  std::set<std::pair<std::string, std::string>> cores;
  for (unsigned cpu = 0;; ++cpu) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::ifstream core(base + "core_id");
    std::ifstream pkg(base + "physical_package_id");
    if (!core || !pkg) break;
    std::string c, p;
    core >> c;
    pkg >> p;
    cores.emplace(p, c);
  }
  if (!cores.empty()) return cores.size();
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

}  // namespace nolva::db
