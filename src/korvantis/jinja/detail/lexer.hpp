#pragma once

#include <korvantis/jinja/jinja.hpp>

#include <string>
#include <vector>

namespace korvantis::jinja::detail {

enum class TokenKind {
  kText, kVarBegin, kVarEnd, kBlockBegin, kBlockEnd,
  kName, kString, kInt, kFloat, kOp, kEnd,
};

struct Token {
  TokenKind kind;
  int line;
  std::string text;  // kText and kString: the (unescaped) content; kName, kOp, numbers: as written
};

/// Line ends read as "\n" (CRLF and lone CR); without keep_trailing_newline a
/// single trailing newline goes.
std::string normalize_source(std::string source, const EnvironmentOptions& options);

/// Splits a normalized source into text and tag tokens, applying the
/// whitespace rules of the options and of "-"/"+" markers. Raw blocks come
/// out as text.
std::vector<Token> lex(const std::string& source, const EnvironmentOptions& options,
                       const std::string& name);

}  // namespace korvantis::jinja::detail
