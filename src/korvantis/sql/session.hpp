#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <korvantis/base/task.hpp>
#include <korvantis/model/field.hpp>
#include <korvantis/model/value.hpp>
#include <korvantis/sql/driver.hpp>
#include <korvantis/sql/fwd.hpp>
#include <korvantis/sql/statement.hpp>

namespace korvantis::sql {

/// The rows of one select as the database gave them, kept out of the
/// session's identity map: a large result is turned into what its caller
/// needs a slice at a time, each slice let go once used (AsyncSession::fetch_rows).
/// Used by one coroutine at a time; object() needs its session open.
class FetchedRows {
 public:
  FetchedRows();
  ~FetchedRows();
  FetchedRows(FetchedRows&& other) noexcept;
  FetchedRows& operator=(FetchedRows&& other) noexcept;

  std::size_t size() const noexcept;
  /// Bytes the rows still hold: their values and texts, and the list of rows.
  std::size_t bytes() const noexcept;
  /// Row `i` of a select of whole rows of T's table as an object: the one the
  /// session holds for that row (as scalars() gives it), else `scratch`
  /// filled from the row.
  template <class T>
  const T& object(std::size_t i, T& scratch) const {
    return *static_cast<const T*>(object_of(i, &scratch));
  }
  /// Row `i` converted by column type, as rows() gives it.
  std::vector<model::Value> values(std::size_t i) const;
  /// Lets go of rows [from, to); returns the bytes they held.
  std::size_t release(std::size_t from, std::size_t to) noexcept;

 private:
  friend class AsyncSession;
  const void* object_of(std::size_t i, void* scratch) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A unit of work on one asynchronous engine, used by one coroutine at a time.
///
/// Objects are held by shared_ptr; the identity map gives one object per
/// table row. add() stages an object; flush() sends the staged inserts, the
/// changed columns of loaded objects and the deletions (parents inserted
/// before children, children deleted before parents); commit() flushes and
/// commits. The first statement that writes begins a transaction on a pooled
/// connection; commit() and rollback() give the connection back. Outside a
/// transaction a read takes a connection only while it runs, and a heavy one
/// (Compiled::heavy) first a place in the engine's lane of long statements,
/// waiting for it without a connection. A statement that fails
/// rolls the transaction back and leaves the session needing rollback():
/// every other call then throws PendingRollbackError. close() (and the
/// destructor) roll back what was not committed. Queries flush first.
class AsyncSession {
 public:
  explicit AsyncSession(AsyncEngine& engine);
  ~AsyncSession();
  AsyncSession(const AsyncSession&) = delete;
  AsyncSession& operator=(const AsyncSession&) = delete;

  AsyncEngine& engine() const noexcept;
  const Dialect& dialect() const noexcept;
  /// The session's statements stop once `token` is stopped (its caller has
  /// gone): a running one is interrupted or cancelled and throws
  /// OperationalError, later ones throw at once (AsyncEngineConnection::set_stop_token).
  void set_stop_token(std::stop_token token);
  /// Whose the session's connections and places in the lane of long
  /// statements are (AsyncEngine::connect, EngineOptions::long_statements):
  /// the text `caller` holds as each is taken, so it may be named after the
  /// session was opened (a request's user, once the request's token was read).
  void set_caller(std::shared_ptr<const std::string> caller);

  /// Stages `object` for insertion (or keeps it, when the session holds it already).
  template <class T>
  void add(std::shared_ptr<T> object) {
    add_object(T::korvantis_meta(), std::static_pointer_cast<void>(std::move(object)));
  }
  /// The object of that primary key: from the identity map, else loaded; none
  /// when there is no such row. Several key columns: one value each, in key order.
  template <class T>
  Task<std::shared_ptr<T>> get(model::Value primary_key) {
    auto found = co_await get_object(T::korvantis_meta(), &make<T>, std::span<const model::Value>(&primary_key, 1));
    co_return std::static_pointer_cast<T>(std::move(found));
  }
  template <class T>
  Task<std::shared_ptr<T>> get(std::vector<model::Value> primary_key) {
    auto found = co_await get_object(T::korvantis_meta(), &make<T>, std::span<const model::Value>(primary_key));
    co_return std::static_pointer_cast<T>(std::move(found));
  }
  /// Marks `object` for deletion at the next flush (a staged object is just dropped).
  template <class T>
  Task<void> delete_(std::shared_ptr<T> object) {
    co_await delete_object(T::korvantis_meta(), std::static_pointer_cast<void>(std::move(object)));
  }
  /// Reloads every field of `object` from its row. Throws InvalidRequestError
  /// when the session does not hold it as a stored row, or the row is gone.
  template <class T>
  Task<void> refresh(std::shared_ptr<T> object) {
    co_await refresh_object(T::korvantis_meta(), std::static_pointer_cast<void>(std::move(object)));
  }
  /// Runs a select of whole rows of T's table; the rows come back as objects
  /// through the identity map (objects already held keep their state).
  template <class T>
  Task<std::vector<std::shared_ptr<T>>> scalars(Select statement) {
    auto rows = co_await select_objects(T::korvantis_meta(), &make<T>, std::move(statement));
    std::vector<std::shared_ptr<T>> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::static_pointer_cast<T>(std::move(r)));
    co_return out;
  }
  /// Runs a select and converts each column by its type into model values.
  Task<std::vector<std::vector<model::Value>>> rows(Select statement);
  /// Runs a select of whole rows of T's table like scalars(), keeping the
  /// rows out of the identity map: they become objects one at a time when
  /// asked (FetchedRows::object), so a large result need not be held as rows
  /// and objects at once.
  template <class T>
  Task<FetchedRows> fetch_rows(Select statement) {
    return fetch_of(&T::korvantis_meta(), std::move(statement));
  }
  /// Runs any select like rows(), keeping the rows as they came (FetchedRows::values).
  Task<FetchedRows> fetch_rows(Select statement) { return fetch_of(nullptr, std::move(statement)); }
  /// What the session's statements stop on (set_stop_token).
  const std::stop_token& stop_token() const noexcept;
  /// Whom the session works for (set_caller): the name its cell holds now,
  /// empty without one.
  std::string caller() const;
  /// SELECT count(*) (or any single-value select): the value as an integer.
  Task<std::int64_t> scalar_int(Select statement);
  /// Runs any statement in the session's transaction.
  Task<Result> execute(Compiled statement);
  Task<Result> execute(std::string sql, Params params = {});

  Task<void> flush();
  Task<void> commit();
  Task<void> rollback();
  /// Rolls back what was not committed and forgets every object.
  Task<void> close();

  /// True after a failed statement, until rollback() or close().
  bool needs_rollback() const noexcept;
  /// True when `object` is staged or loaded in this session.
  template <class T>
  bool contains(const std::shared_ptr<T>& object) const {
    return contains_object(object.get());
  }
  /// True when a loaded object has changed fields not yet flushed.
  template <class T>
  bool is_modified(const std::shared_ptr<T>& object) const {
    return modified_object(object.get());
  }

 private:
  template <class T>
  static std::shared_ptr<void> make() {
    return std::make_shared<T>();
  }
  using Factory = std::shared_ptr<void> (*)();

  void add_object(const model::ModelMeta& meta, std::shared_ptr<void> object);
  // `key` lives in the caller's frame until the task ends.
  Task<std::shared_ptr<void>> get_object(const model::ModelMeta& meta, Factory factory,
                                         std::span<const model::Value> key);
  Task<void> delete_object(const model::ModelMeta& meta, std::shared_ptr<void> object);
  Task<void> refresh_object(const model::ModelMeta& meta, std::shared_ptr<void> object);
  Task<std::vector<std::shared_ptr<void>>> select_objects(const model::ModelMeta& meta, Factory factory,
                                                          Select statement);
  Task<FetchedRows> fetch_of(const model::ModelMeta* meta, Select statement);
  bool contains_object(const void* object) const;
  bool modified_object(const void* object) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvantis::sql
