// The write gate of an SQLite database file: its turn to write, handed from
// connection to connection of this process.
#include <korvantis/sql/detail/sqlite.hpp>

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvantis::sql::detail::sqlite {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

bool WriteGate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

Task<bool> WriteGate::acquire(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto waiter = std::make_shared<korvantis::detail::HandOff>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  // A waiter whose loop is torn down leaves the queue, handing on a turn it was given.
  struct Leave {
    WriteGate* gate;
    std::shared_ptr<korvantis::detail::HandOff> waiter;
    ~Leave() {
      if (gate != nullptr) gate->leave(waiter);
    }
  } leave{this, waiter};
  co_await waiter->async_wait(mutex_, deadline, asio::as_tuple(asio::use_awaitable));
  leave.gate = nullptr;
  std::lock_guard lock(mutex_);
  const bool granted = waiter->given();
  if (!granted) waiters_.remove(waiter);
  co_return granted;
}

bool WriteGate::acquire_blocking(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ++blocked_;
  bool got = free_.wait_for(lock, timeout, [&] { return !held_; });
  --blocked_;
  if (got) held_ = true;
  return got;
}

void WriteGate::release() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->give();  // handed over: the gate stays held
    return;
  }
  held_ = false;
  if (blocked_ != 0) free_.notify_one();
}

std::shared_ptr<WriteGate> WriteGate::of(const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<WriteGate>> gates;
  std::lock_guard lock(mutex);
  for (auto it = gates.begin(); it != gates.end();) it = it->second.expired() ? gates.erase(it) : std::next(it);
  auto& slot = gates[key];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<WriteGate>();
    slot = gate;
  }
  return gate;
}

void WriteGate::leave(const std::shared_ptr<korvantis::detail::HandOff>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->given()) {
      waiters_.remove(waiter);
      return;
    }
  }
  release();
}

std::string gate_key(const Settings& settings) {
  if (settings.uri || settings.filename.empty()) return settings.filename;  // one connector's own database
  std::error_code ec;
  auto path = std::filesystem::absolute(settings.filename, ec);
  if (ec) return settings.filename;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal().string() : real.string();
}

}  // namespace korvantis::sql::detail::sqlite
