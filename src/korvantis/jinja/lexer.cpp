/*
 * Turns normalized template source into a flat token list: text runs, begin and end markers for
 * variable and block tags with the expression tokens between them, and a closing kEnd. Comments
 * produce no tokens, and a raw block is reduced to one text token, so the parser never sees
 * either. Whitespace control happens here, by trimming the text on either side of a tag according
 * to its "-" or "+" markers and the trim_blocks and lstrip_blocks options. Line numbers come from
 * one forward scan shared by all token kinds.
 */
#include <korvantis/jinja/detail/lexer.hpp>

#include <cstring>
#include <utility>

#include <korvantis/base/utf8.hpp>

namespace korvantis::jinja::detail {

std::string normalize_source(std::string source, const EnvironmentOptions& options) {
  // The copy is made only when a CR exists; "a\r\nb\rc" becomes "a\nb\nc", so later code checks
  // for '\n' alone.
  if (source.find('\r') != std::string::npos) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] != '\r') {
        out += source[i];
      } else {
        out += '\n';
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      }
    }
    source = std::move(out);
  }
  // Only one newline is dropped: "x\n\n" becomes "x\n".
  if (!options.keep_trailing_newline && !source.empty() && source.back() == '\n') source.pop_back();
  return source;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  Lexer(const std::string& src, const EnvironmentOptions& options, const std::string& name)
      : src_(src), options_(options), name_(name) {}

  std::vector<Token> run() {
    std::size_t pos = 0;
    std::size_t text_start = 0;
    const std::size_t n = src_.size();
    for (;;) {
      std::size_t p = find_opener(pos);
      if (p == std::string::npos) {
        add_text(src_.substr(text_start), text_start);
        break;
      }
      // kind is '{', '%' or '#', and find_opener guarantees p + 1 is inside the source.
      const char kind = src_[p + 1];
      char marker = p + 2 < n ? src_[p + 2] : '\0';
      // A "+" counts only after "{%" or "{#"; in "{{+x}}" it stays in the tag and is lexed as a
      // unary plus.
      if (marker != '-' && !(marker == '+' && kind != '{')) marker = '\0';
      std::string text = src_.substr(text_start, p - text_start);
      // Block tags and comments are block-like for lstrip_blocks; variable tags are not.
      strip_before(text, text_start, kind != '{', marker);
      add_text(std::move(text), text_start);
      const std::size_t body = p + 2 + (marker ? 1 : 0);
      if (kind == '#') {
        std::size_t e = src_.find("#}", body);
        if (e == std::string::npos) fail(line_of(p), "unclosed comment");
        // Requiring e > body keeps the opening marker of an empty comment like "{#-#}" from also
        // being read as its closing marker.
        const char close = e > body && (src_[e - 1] == '-' || src_[e - 1] == '+') ? src_[e - 1] : '\0';
        pos = text_start = strip_after(e + 2, true, close);
        continue;
      }
      const bool block = kind == '%';
      const std::size_t first = tokens_.size();
      tokens_.push_back({block ? TokenKind::kBlockBegin : TokenKind::kVarBegin, line_of(p), {}});
      char close = '\0';
      std::size_t after = lex_tag(body, block, p, close);
      tokens_.push_back({block ? TokenKind::kBlockEnd : TokenKind::kVarEnd, line_of(after), {}});
      // A tag holding exactly the name raw leaves three tokens; they are removed and the text up
      // to endraw becomes plain text.
      if (block && tokens_.size() == first + 3 && tokens_[first + 1].kind == TokenKind::kName &&
          tokens_[first + 1].text == "raw") {
        tokens_.resize(first);
        // trim_blocks is not applied after the raw opening tag; only a "-" strips the whitespace
        // that starts the raw text.
        after = close == '-' ? skip_space(after) : after;
        after = lex_raw(after, p);
      } else {
        after = strip_after(after, block, close);
      }
      pos = text_start = after;
    }
    tokens_.push_back({TokenKind::kEnd, line_of(n), {}});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail(int line, const std::string& what) { throw TemplateSyntaxError(name_, line, what); }

  // Lines are counted forward only: positions asked for never decrease.
  int line_of(std::size_t pos) {
    // counted_ and line_ carry over between calls, so a position smaller than one already asked
    // for gets the later line.
    for (; counted_ < pos && counted_ < src_.size(); ++counted_)
      if (src_[counted_] == '\n') ++line_;
    return line_;
  }

  std::size_t find_opener(std::size_t from) const {
    for (std::size_t p = src_.find('{', from); p != std::string::npos; p = src_.find('{', p + 1)) {
      // A '{' followed by anything else, as in "{ x }" or a final '{', stays part of the text.
      if (p + 1 < src_.size() && (src_[p + 1] == '{' || src_[p + 1] == '%' || src_[p + 1] == '#'))
        return p;
    }
    return std::string::npos;
  }

  void add_text(std::string text, std::size_t at) {
    // Text trimmed down to nothing leaves no token at all.
    if (!text.empty()) tokens_.push_back({TokenKind::kText, line_of(at), std::move(text)});
  }

  // "-" strips all whitespace before the tag; lstrip_blocks strips blanks
  // between the start of the line and a block tag or comment.
  void strip_before(std::string& text, std::size_t text_start, bool block_like, char marker) const {
    if (marker == '-') {
      while (!text.empty() && is_space(text.back())) text.pop_back();
      return;
    }
    // "+" turns lstrip_blocks off for this tag only.
    if (marker == '+' || !block_like || !options_.lstrip_blocks) return;
    std::size_t nl = text.rfind('\n');
    std::size_t from = nl == std::string::npos ? 0 : nl + 1;
    // With no newline in the text, stripping happens only if the text itself starts a line: "a {%
    // if %}" keeps its space, while "\n  {% if %}" keeps just the "\n".
    if (nl == std::string::npos && !(text_start == 0 || src_[text_start - 1] == '\n')) return;
    for (std::size_t i = from; i < text.size(); ++i)
      if (!is_blank(text[i])) return;
    text.resize(from);
  }

  std::size_t skip_space(std::size_t pos) const {
    while (pos < src_.size() && is_space(src_[pos])) ++pos;
    return pos;
  }

  // "-" strips all whitespace after the tag; trim_blocks drops the first
  // newline after a block tag or comment.
  std::size_t strip_after(std::size_t pos, bool block_like, char close) const {
    if (close == '-') return skip_space(pos);
    // Only a single '\n' is dropped, which is enough because normalize_source has already turned
    // CRLF into LF.
    if (close != '+' && block_like && options_.trim_blocks && pos < src_.size() && src_[pos] == '\n')
      return pos + 1;
    return pos;
  }

  // Reads expression tokens up to the end of the tag; returns the position
  // after it and sets `close` to its "-" or "+" marker.
  std::size_t lex_tag(std::size_t i, bool block, std::size_t tag_pos, char& close) {
    const std::size_t n = src_.size();
    int depth = 0;
    for (;;) {
      i = skip_space(i);
      if (i >= n) fail(line_of(tag_pos), block ? "unclosed block tag" : "unclosed variable tag");
      // Inside a variable tag, brackets open a nesting level, so in "{{ {'a': {'b': 1}} }}" the
      // first "}}" at depth 2 is read as two braces and the final one closes the tag.
      if (depth == 0 || block) {  // "}}" may close a mapping; "%}" never belongs to an expression
        const char* end = block ? "%}" : "}}";
        // Markers are tried before the plain end; variable tags skip "+", so "+}}" lexes "+" as an
        // operator and then closes.
        for (char m : {'-', '+', '\0'}) {
          if (m == '+' && !block) continue;
          std::size_t at = i + (m ? 1 : 0);
          if ((!m || src_[i] == m) && src_.compare(at, 2, end) == 0) {
            close = m;
            return at + 2;
          }
        }
      }
      const char c = src_[i];
      const int line = line_of(i);
      if (is_name_start(c)) {
        std::size_t b = i;
        while (i < n && (is_name_start(src_[i]) || is_digit(src_[i]))) ++i;
        tokens_.push_back({TokenKind::kName, line, src_.substr(b, i - b)});
      } else if (is_digit(c)) {
        i = lex_number(i, line);
      } else if (c == '\'' || c == '"') {
        i = lex_string(i, line);
      } else {
        // Two-character operators go first so that "//" or "<=" is not split into two
        // one-character tokens.
        static const char* const two[] = {"//", "**", "==", "!=", "<=", ">="};
        bool done = false;
        for (const char* op : two) {
          if (src_.compare(i, 2, op) == 0) {
            tokens_.push_back({TokenKind::kOp, line, op});
            i += 2;
            done = true;
            break;
          }
        }
        if (done) continue;
        if (!std::strchr("+-*/%~()[]{},.:|=<>", c)) fail(line, std::string("unexpected character '") + c + "'");
        if (c == '(' || c == '[' || c == '{') ++depth;
        if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        tokens_.push_back({TokenKind::kOp, line, std::string(1, c)});
        ++i;
      }
    }
  }

  std::size_t lex_number(std::size_t i, int line) {
    const std::size_t n = src_.size();
    std::size_t b = i;
    bool is_float = false;
    while (i < n && is_digit(src_[i])) ++i;
    // A '.' joins the number only when a digit follows: "3.14" is a float, while in "3.x" the '.'
    // becomes an attribute operator.
    if (i + 1 < n && src_[i] == '.' && is_digit(src_[i + 1])) {
      is_float = true;
      ++i;
      while (i < n && is_digit(src_[i])) ++i;
    }
    // The exponent is taken only with digits after it: "1e5" is a float, while "1e" gives the
    // integer 1 and then the name e.
    if (i < n && (src_[i] == 'e' || src_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < n && (src_[j] == '+' || src_[j] == '-')) ++j;
      if (j < n && is_digit(src_[j])) {
        is_float = true;
        i = j;
        while (i < n && is_digit(src_[i])) ++i;
      }
    }
    tokens_.push_back({is_float ? TokenKind::kFloat : TokenKind::kInt, line, src_.substr(b, i - b)});
    return i;
  }

  std::size_t lex_string(std::size_t i, int line) {
    const std::size_t n = src_.size();
    // Either quote may open a string; the other kind inside it is kept literally.
    const char quote = src_[i++];
    std::string out;
    for (;;) {
      if (i >= n) fail(line, "unclosed string literal");
      char c = src_[i++];
      if (c == quote) break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= n) fail(line, "unclosed string literal");
      char e = src_[i++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '\n': break;  // a backslash at the end of a line joins the lines
        case 'x': case 'u': case 'U': {
          // Exactly 2, 4 or 8 hex digits must follow; fewer, as in "\x4", fail.
          const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          unsigned long cp = 0;
          for (int d = 0; d < digits; ++d) {
            int v = i < n ? hex_value(src_[i]) : -1;
            if (v < 0) fail(line, std::string("bad \\") + e + " escape in string literal");
            cp = cp * 16 + static_cast<unsigned long>(v);
            ++i;
          }
          // Values above U+10FFFF are refused before being appended to out through utf8::encode.
          if (cp > 0x10FFFF) fail(line, "bad \\U escape in string literal");
          utf8::encode(out, static_cast<char32_t>(cp));
          break;
        }
        default:  // unknown escapes stay as written
          // "\q" stays as the two characters backslash and q.
          out += '\\';
          out += e;
      }
    }
    tokens_.push_back({TokenKind::kString, line, std::move(out)});
    return i;
  }

  // The text of a raw block runs to its endraw tag, which follows the usual
  // whitespace rules of a block tag.
  std::size_t lex_raw(std::size_t start, std::size_t tag_pos) {
    const std::size_t n = src_.size();
    // Every "{%" is tried, but only one naming endraw closes the block; other tags such as "{% if
    // %}" stay inside the raw text.
    for (std::size_t p = src_.find("{%", start); p != std::string::npos; p = src_.find("{%", p + 2)) {
      std::size_t i = p + 2;
      char marker = i < n && (src_[i] == '-' || src_[i] == '+') ? src_[i] : '\0';
      if (marker) ++i;
      i = skip_space(i);
      // "endrawx" still matches these six characters, but the "%}" check below then rejects it.
      if (src_.compare(i, 6, "endraw") != 0) continue;
      i = skip_space(i + 6);
      char close = i < n && (src_[i] == '-' || src_[i] == '+') ? src_[i] : '\0';
      if (close) ++i;
      if (src_.compare(i, 2, "%}") != 0) continue;
      std::string text = src_.substr(start, p - start);
      // The endraw tag counts as a block tag, so both its markers and lstrip_blocks and
      // trim_blocks apply to it.
      strip_before(text, start, true, marker);
      add_text(std::move(text), start);
      return strip_after(i + 2, true, close);
    }
    fail(line_of(tag_pos), "unclosed 'raw' block (expected 'endraw')");
  }

  // References only: the lexer must not outlive the source, options or name, which lex guarantees
  // by running it in one expression.
  const std::string& src_;
  const EnvironmentOptions& options_;
  const std::string& name_;
  std::vector<Token> tokens_;
  // Progress of line_of: the position up to which newlines have been counted and the line reached
  // there.
  std::size_t counted_ = 0;
  int line_ = 1;
};

}  // namespace

std::vector<Token> lex(const std::string& source, const EnvironmentOptions& options, const std::string& name) {
  return Lexer(source, options, name).run();
}

}  // namespace korvantis::jinja::detail
