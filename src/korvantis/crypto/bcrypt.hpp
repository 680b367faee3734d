#pragma once

#include <string>
#include <string_view>

#include <korvantis/base/fwd.hpp>
#include <korvantis/base/task.hpp>

namespace korvantis::crypto {

/// bcrypt cost bounds (log2 of the rounds).
inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;
inline constexpr int kBcryptDefaultCost = 12;

/// A "$2b$" bcrypt hash of `password` with a fresh random salt. bcrypt sees at
/// most the first 72 bytes. Throws korvantis::ValueError for a cost outside
/// 4..31 or a password holding a NUL byte (bcrypt would stop there). Blocks
/// for the whole hashing (~240 ms at cost 12): never call it on an event loop.
/// Thread-safe.
std::string bcrypt_hash(std::string_view password, int cost = kBcryptDefaultCost);

/// Whether `password` hashes to `hashed` (compared in constant time). A
/// password holding a NUL byte matches nothing. Throws korvantis::ValueError
/// when `hashed` is no bcrypt hash text ($2a$, $2b$ or $2y$, 60 characters);
/// the message never shows it. Blocks like bcrypt_hash. Thread-safe.
bool bcrypt_verify(std::string_view password, std::string_view hashed);

/// bcrypt_hash on `pool`, a pool of its own: hashing must not hold the threads
/// of blocking SQL work. Resumes on the caller's executor.
Task<std::string> bcrypt_hash_async(WorkerPool& pool, std::string password, int cost = kBcryptDefaultCost);
/// bcrypt_verify on `pool` (as bcrypt_hash_async); resumes on the caller's executor.
Task<bool> bcrypt_verify_async(WorkerPool& pool, std::string password, std::string hashed);

/// Whether `text` has the form of a bcrypt hash text.
bool is_bcrypt_hash(std::string_view text) noexcept;

}  // namespace korvantis::crypto
