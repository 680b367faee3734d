#include <korvantis/redis/pool.hpp>

#include <poll.h>
#include <sys/time.h>

#include <hiredis/hiredis.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/offload.hpp>

namespace korvantis::redis {
namespace {

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

struct ContextDeleter {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Sends `argv` as one command and waits for its reply; null when the connection
// failed (its err and errstr, and errno, tell why).
ReplyPtr command_argv(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<std::size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  errno = 0;
  return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data())));
}

Reply convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(convert(*r.element[i]));
      break;
    default:
      out.kind = Reply::Kind::kNil;
      break;
  }
  return out;
}

struct Connection {
  ContextPtr ctx;
  std::uint64_t generation = 0;
};

}  // namespace

struct Pool::Impl {
  explicit Impl(PoolOptions o) : options(std::move(o)), where(fmt::format("redis {}:{}", options.host, options.port)) {}

  PoolOptions options;
  std::string where;  // names the server in messages (no credentials)
  mutable std::mutex mutex;
  std::condition_variable freed;
  std::vector<Connection> idle;
  std::size_t open = 0;
  std::uint64_t generation = 0;

  // True when an idle connection has nothing to read: a socket that is readable
  // between commands holds either the server's close (restart, idle timeout,
  // CLIENT KILL) or stray data, and is not safe to reuse.
  static bool healthy(const redisContext& c) {
    if (c.err) return false;
    pollfd p{c.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Runs one command on `c` during set-up; an error reply fails the login.
  void setup_command(redisContext* c, std::vector<std::string> argv, const char* what) const {
    ReplyPtr reply = command_argv(c, argv);
    if (!reply) throw ConnectionError(fmt::format("{}: connection lost during {}: {}", where, what, c->errstr));
    if (reply->type == REDIS_REPLY_ERROR) {
      throw ConnectionError(fmt::format("{}: {} refused: {}", where, what, std::string(reply->str, reply->len)));
    }
  }

  ContextPtr connect() const {
    ContextPtr c(redisConnectWithTimeout(options.host.c_str(), options.port,
                                         to_timeval(options.socket_connect_timeout)));
    if (!c) throw ConnectionError(where + ": cannot connect: out of memory");
    if (c->err) throw ConnectionError(fmt::format("{}: cannot connect: {}", where, c->errstr));
    // the connect timeout also bounds the set-up commands
    set_timeout(c.get(), options.socket_connect_timeout);
    if (options.password) {
      if (options.username) {
        setup_command(c.get(), {"AUTH", *options.username, *options.password}, "login");
      } else {
        setup_command(c.get(), {"AUTH", *options.password}, "login");
      }
    }
    if (options.db != 0) setup_command(c.get(), {"SELECT", std::to_string(options.db)}, "database selection");
    if (options.client_name) setup_command(c.get(), {"CLIENT", "SETNAME", *options.client_name}, "client naming");
    set_timeout(c.get(), options.socket_timeout.value_or(std::chrono::milliseconds(0)));
    return c;
  }

  void set_timeout(redisContext* c, std::chrono::milliseconds timeout) const {
    if (redisSetTimeout(c, to_timeval(timeout)) != REDIS_OK) {
      throw ConnectionError(fmt::format("{}: cannot set the socket timeout: {}", where, c->errstr));
    }
  }

  Connection acquire() {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + options.pool_timeout;
    for (;;) {
      while (!idle.empty()) {
        Connection conn = std::move(idle.back());
        idle.pop_back();
        if (healthy(*conn.ctx)) return conn;
        --open;  // dropped; its slot is free for a new one
      }
      if (open < options.max_connections) {
        ++open;
        const auto gen = generation;
        lock.unlock();
        try {
          return Connection{connect(), gen};
        } catch (...) {
          lock.lock();
          --open;
          freed.notify_one();
          throw;
        }
      }
      if (freed.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() &&
          open >= options.max_connections) {
        throw ConnectionError(fmt::format("{}: pool exhausted: no free connection within {} ms ({} open)",
                                          where, options.pool_timeout.count(), open));
      }
    }
  }

  void release(Connection conn, bool broken) {
    std::lock_guard lock(mutex);
    if (broken || conn.ctx->err || conn.generation != generation) {
      conn.ctx.reset();
      --open;
    } else {
      idle.push_back(std::move(conn));
    }
    freed.notify_one();
  }

  Reply run(const std::vector<std::string>& argv) {
    if (argv.empty()) throw ValueError("redis command is empty");
    Connection conn = acquire();
    ReplyPtr reply = command_argv(conn.ctx.get(), argv);
    const int saved_errno = errno;
    if (!reply) {
      const int err = conn.ctx->err;
      const std::string text = conn.ctx->errstr;
      release(std::move(conn), true);
      if (err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
        throw TimeoutError(fmt::format("{}: no reply to {} within {} ms", where, argv.front(),
                                       options.socket_timeout.value_or(std::chrono::milliseconds(0)).count()));
      }
      if (err == REDIS_ERR_EOF) throw ConnectionError(fmt::format("{}: connection closed by the server", where));
      throw ConnectionError(fmt::format("{}: connection lost: {}", where, text));
    }
    release(std::move(conn), false);
    if (reply->type == REDIS_REPLY_ERROR) throw ResponseError(std::string(reply->str, reply->len));
    return convert(*reply);
  }
};

Pool::Pool(PoolOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Pool::~Pool() = default;
Pool::Pool(const Pool&) = default;
Pool& Pool::operator=(const Pool&) = default;

const PoolOptions& Pool::options() const noexcept { return impl_->options; }

Client Pool::client() const { return Client(*this); }

void Pool::disconnect() {
  std::vector<Connection> closing;
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->generation;
    closing.swap(impl_->idle);
    impl_->open -= closing.size();
    impl_->freed.notify_all();
  }
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

Reply Client::command(std::vector<std::string> argv) const { return pool_.impl_->run(argv); }

Task<Reply> Client::async_command(std::vector<std::string> argv) const {
  // the work is a named local: g++ 12 destroys a temporary lambda in a co_await twice
  auto work = [impl = pool_.impl_, argv = std::move(argv)] { return impl->run(argv); };
  Reply reply = co_await offload(std::move(work));
  co_return reply;
}

}  // namespace korvantis::redis
